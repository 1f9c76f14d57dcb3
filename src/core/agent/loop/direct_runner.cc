// The plain runner: each call straight on the loop's executor, no guards, gate or hooks.
#include <variant>

#include <fmt/format.h>

#include "core/agent/loop/agent_loop.h"
#include "core/tools/executor.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;

// Runs the calls one after another in the order given and appends one tool message per finished
// call to the history. A failing tool does not fail the turn: its error text becomes the message,
// marked as an error. Only cancellation returns an error, and then the interrupted call and those
// after it leave no message or end event.
rt::Task<Result<void>> DirectToolTurnRunner::execute_tool_turn(AgentLoop& loop,
                                                               const std::vector<llm::ToolCall>& calls,
                                                               ExecutionLoopState& state,
                                                               const OptionalEventSender& event_tx,
                                                               const std::string& prompt,
                                                               const std::optional<std::string>& session_id,
                                                               rt::CancellationToken cancel_token) {
    for (const auto& call : calls) {
        // Counted before the cancel check, so a call stopped by cancellation is in the total too.
        ++state.tool_calls_count;
        // The execution races the run's token; a cancelled run ends like a cancelled model call.
        if (cancel_token.is_cancelled()) co_return Error::cancelled(std::string(kCancelledByUser));
        auto executing = loop.tool_executor->execute_with_context(call.name, call.args, loop.tool_context);
        std::optional<Result<tools::ToolResult>> raced = co_await rt::unless_cancelled(std::move(executing), cancel_token);
        if (!raced) co_return Error::cancelled(std::string(kCancelledByUser));
        Result<tools::ToolResult> executed = std::move(*raced);
        std::string output;
        // Stays 1 when the executor returns an error, which marks the message and the signature as
        // failed below.
        std::int32_t exit_code = 1;
        std::optional<nlohmann::json> metadata;
        std::vector<llm::Attachment> images;
        if (executed) {
            output = std::move(executed->output);
            exit_code = executed->exit_code;
            metadata = std::move(executed->metadata);
            images = std::move(executed->images);
        } else {
            output = fmt::format("Tool execution error: {}", executed.error().message());
        }
        loop.track_tool_result(call.name, call.args, exit_code);
        // Sanitized once, before both uses, so the event and the history carry the same text.
        output = loop.sanitize_final_text(output);
        // output is copied here, since it is moved into the message afterwards.
        AgentEvent ended = ToolEndEvent{call.id, call.name, output, exit_code, metadata};
        co_await send_event(event_tx, std::move(ended));
        const bool is_error = exit_code != 0;
        if (images.empty()) {
            state.messages.push_back(llm::Message::tool_result(call.id, std::move(output), is_error));
        } else {
            state.messages.push_back(llm::Message::tool_result_with_images(call.id, std::move(output), images, is_error));
        }
        // Recorded on success and failure alike; duplicate_tool_call counts these entries.
        state.remember_tool_signature(call.name, call.args, is_error);
    }
    co_return Result<void>();
}

}  // namespace zelvor::core::agent
