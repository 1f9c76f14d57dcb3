// A model stand-in that follows its prompt, so concurrent child runs get the answers meant for them:
//   "SLEEP <ms> ..."           waits that long before each answer;
//   "CALL <tool> <json args>"  first asks for that one tool call, then answers "Done [<tool output>]";
//   anything else              answers "Answer [<prompt>]".
// Every request is recorded (system prompt, tool names, messages).
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_model.h"

namespace zelvor::core::delegation::testing {

// Scans the blocks of one message and stops at the first tool result. answer() applies it to the
// last message to tell a follow-up turn from a first request.
inline bool has_tool_result(const llm::Message& message) {
    for (const auto& block : message.content) {
        if (std::holds_alternative<llm::ContentBlock::ToolResult>(block)) return true;
    }
    return false;
}

// Works on the JSON form of the message, where a tool result's content may be a plain string or an
// array of parts; the parts' texts are joined without a separator. Only the first tool result
// counts, and a message with none gives an empty string.
inline std::string tool_result_text(const llm::Message& message) {
    nlohmann::json value = llm::message_to_value(message);
    for (const auto& block : value["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        const auto& content = block["content"];
        if (content.is_string()) return content.get<std::string>();
        std::string out;
        for (const auto& part : content) out += part.value("text", "");
        return out;
    }
    return {};
}

class DirectiveClient final : public llm::LlmClient {
public:
    // Returns a copy made under the lock, so a test can inspect it while other runs are still
    // recording.
    std::vector<agent::testing::RecordedCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    rt::Task<base::Result<llm::LlmResponse>> complete(const std::vector<llm::Message>& messages,
                                                      std::optional<std::string> system,
                                                      const llm::ToolList& tools) override {
        // Recording comes before the wait, so a request still sleeping already shows up in
        // calls(). The messages are read again after the sleep, so the caller's vector must
        // outlive the suspension.
        std::chrono::milliseconds wait = record(false, messages, system, tools);
        if (wait.count() > 0) co_await rt::sleep(wait);
        co_return answer(messages);
    }

    rt::Task<base::Result<llm::StreamReceiver>> complete_streaming(const std::vector<llm::Message>& messages,
                                                                   std::optional<std::string> system,
                                                                   const llm::ToolList& tools,
                                                                   rt::CancellationToken) override {
        std::chrono::milliseconds wait = record(true, messages, system, tools);
        if (wait.count() > 0) co_await rt::sleep(wait);
        auto [sender, receiver] = llm::make_stream_channel();
        agent::testing::ScriptedCall streamed = agent::testing::ScriptedCall::streamed(answer(messages));
        // Events are queued before the receiver is handed over, so any delay comes from the sleep
        // above and not from between events.
        for (auto& event : *streamed.stream) {
            (void)sender.try_send(std::move(event));
        }
        co_return std::move(receiver);
    }

private:
    // Takes the first user message, not the latest, so a directive stays in force on later turns
    // of the same conversation.
    static std::string prompt_of(const std::vector<llm::Message>& messages) {
        for (const auto& m : messages) {
            if (m.role == "user") return m.text();
        }
        return {};
    }

    static llm::LlmResponse answer(const std::vector<llm::Message>& messages) {
        std::string prompt = prompt_of(messages);
        // Must be tested before CALL: the first prompt still contains the directive on the second
        // turn, and the tool would otherwise be requested again without end.
        if (!messages.empty() && has_tool_result(messages.back())) {
            return agent::testing::text_response("Done [" + tool_result_text(messages.back()) + "]");
        }
        // The directive may sit anywhere in the prompt, so it combines with a wait: "SLEEP 50 CALL
        // echo {"a":1}" sleeps 50 ms, then yields tool "echo" with arguments {"a":1}.
        if (auto at = prompt.find("CALL "); at != std::string::npos) {
            std::string rest = prompt.substr(at + 5);
            std::string tool = rest.substr(0, rest.find(' '));
            // Everything after the space that ends the tool name must be one JSON value, since
            // parse throws on trailing text. A SLEEP therefore has to precede the CALL.
            nlohmann::json args = nlohmann::json::parse(rest.substr(tool.size() + 1));
            return agent::testing::tool_response({llm::ToolCall{"call_1", tool, args}});
        }
        return agent::testing::text_response("Answer [" + prompt + "]");
    }

    std::chrono::milliseconds record(bool streaming, const std::vector<llm::Message>& messages,
                                     const std::optional<std::string>& system,
                                     const std::vector<llm::ToolDefinition>& tools) {
        agent::testing::RecordedCall call{streaming, system, messages, {}};
        for (const auto& tool : tools) call.tools.push_back(tool.name);
        {
            // The lock covers only the append and is released before the caller suspends in its
            // sleep.
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        std::string prompt = prompt_of(messages);
        if (auto at = prompt.find("SLEEP "); at != std::string::npos) {
            // stoi stops at the first non-digit, so text may follow the number, but it throws if
            // no number comes after the keyword.
            return std::chrono::milliseconds(std::stoi(prompt.substr(at + 6)));
        }
        return std::chrono::milliseconds(0);
    }

    // Mutable so that the const calls() can lock it; guards calls_.
    mutable std::mutex mutex_;
    std::vector<agent::testing::RecordedCall> calls_;
};

}  // namespace zelvor::core::delegation::testing
