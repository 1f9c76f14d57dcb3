// Scripted model client, hook executor and tool runner, and event helpers, for the tests that drive an
// agent loop (loop, pipeline, delegation, planning and session-run tests).
#pragma once
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "core/agent/loop/agent_loop.h"
#include "core/hooks/engine.h"
#include "core/llm/client.h"
#include "core/llm/retry.h"

namespace zelvor::core::agent::testing {

// The completion count is fixed at 5, so the total is prompt_tokens plus 5, or 15 by default.
// Raise prompt_tokens to imitate a long conversation. An empty text still adds a text block.
inline llm::LlmResponse text_response(std::string text, std::uint64_t prompt_tokens = 10) {
    llm::LlmResponse response;
    response.message.role = "assistant";
    response.message.content.push_back(llm::ContentBlock::Text{std::move(text)});
    response.usage.prompt_tokens = prompt_tokens;
    response.usage.completion_tokens = 5;
    response.usage.total_tokens = prompt_tokens + 5;
    response.stop_reason = "end_turn";
    return response;
}

// Calls become blocks in the order given and keep their ids, which the tool results refer to
// later. Unlike text_response, this leaves stop_reason at its default.
inline llm::LlmResponse tool_response(std::vector<llm::ToolCall> calls, std::uint64_t prompt_tokens = 10) {
    llm::LlmResponse response;
    response.message.role = "assistant";
    for (auto& call : calls) {
        response.message.content.push_back(llm::ContentBlock::ToolUse{call.id, call.name, call.args});
    }
    response.usage.prompt_tokens = prompt_tokens;
    response.usage.completion_tokens = 5;
    response.usage.total_tokens = prompt_tokens + 5;
    return response;
}

// One scripted answer. For complete(): `response`, or the error `error`. For complete_streaming():
// `stream` (events sent, then the stream closes unless `hold_open`), or a set-up failure. A failure
// with `answered` is the provider's answer with that status, as the provider clients report it.
struct ScriptedCall {
    // When this is set, complete() succeeds and the error fields are ignored.
    std::optional<llm::LlmResponse> response;
    std::string error = "provider unavailable";
    std::optional<std::vector<llm::StreamEvent>> stream;
    bool hold_open = false;
    // Set only when the provider did answer, but with a failing status. Left empty, the failure
    // carries no status.
    std::optional<std::uint16_t> answered;

    // The factories fill the struct by position, so reordering or inserting fields means changing
    // all of them.
    static ScriptedCall answer(std::uint16_t status, std::string e) {
        return ScriptedCall{std::nullopt, std::move(e), std::nullopt, false, status};
    }
    // With `answered` set, the status travels as a typed payload beside the message, so a caller
    // can tell a provider's refusal from a call that got no answer without reading the text.
    base::Error failure() const {
        if (answered) return base::Error::with_payload(llm::AnsweredStatus{*answered}, error);
        return base::Error(error);
    }

    static ScriptedCall ok(llm::LlmResponse r) { return ScriptedCall{std::move(r), {}, std::nullopt, false}; }
    static ScriptedCall fail(std::string e = "provider unavailable") {
        return ScriptedCall{std::nullopt, std::move(e), std::nullopt, false};
    }
    // A stream that sends the response's text as two deltas, then Done.
    static ScriptedCall streamed(llm::LlmResponse r) {
        std::vector<llm::StreamEvent> events;
        // The text and the tool calls are read first because the response is moved into the Done
        // event at the end.
        std::string text = r.text();
        if (!text.empty()) {
            // The text is halved by bytes: "hello" is sent as "he" and "llo", and a single byte as
            // an empty delta followed by that byte.
            events.push_back(llm::StreamTextDelta{text.substr(0, text.size() / 2)});
            events.push_back(llm::StreamTextDelta{text.substr(text.size() / 2)});
        }
        // Each tool call is a start event followed by one delta holding its complete arguments as
        // JSON.
        for (const auto& call : r.tool_calls()) {
            events.push_back(llm::StreamToolUseStart{call.id, call.name});
            events.push_back(llm::StreamToolUseInputDelta{call.args.dump()});
        }
        events.push_back(llm::StreamDone{std::move(r)});
        return ScriptedCall{std::nullopt, {}, std::move(events), false};
    }
    // The events are sent exactly as given and no Done is added, so a test can script a stream
    // that breaks off early or, with hold_open, one that stalls.
    static ScriptedCall stream_events(std::vector<llm::StreamEvent> events, bool hold_open = false) {
        return ScriptedCall{std::nullopt, {}, std::move(events), hold_open};
    }
};

// A snapshot of one request. Messages are copied, so later changes to the conversation don't alter
// it, while tools are kept by name only.
struct RecordedCall {
    bool streaming = false;
    std::optional<std::string> system;
    std::vector<llm::Message> messages;
    std::vector<std::string> tools;
    // Where each message's blocks were held when the call was made: a message handed on without a
    // copy keeps its buffer.
    std::vector<const llm::ContentBlock*> block_buffers;
};

class ScriptedClient final : public llm::LlmClient {
public:
    // Each kind of call uses up its own queue from the front. The queues are filled from outside
    // without the lock, so fill them before the run starts.
    std::deque<ScriptedCall> complete_script;
    std::deque<ScriptedCall> stream_script;

    // Returns a copy made under the lock, so the caller's list stays unchanged while further calls
    // are recorded.
    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    rt::Task<base::Result<llm::LlmResponse>> complete(const std::vector<llm::Message>& messages,
                                                      std::optional<std::string> system,
                                                      const llm::ToolList& tools) override {
        ScriptedCall step = take(complete_script, false, messages, system, tools);
        // A step without a response fails, so a streaming step queued here by mistake shows up as
        // an error with empty text.
        if (step.response) co_return *step.response;
        co_return step.failure();
    }

    rt::Task<base::Result<llm::StreamReceiver>> complete_streaming(const std::vector<llm::Message>& messages,
                                                                   std::optional<std::string> system,
                                                                   const llm::ToolList& tools,
                                                                   rt::CancellationToken cancel) override {
        // The cancellation token is not consulted, so a caller that cancels has to stop reading by
        // itself.
        ScriptedCall step = take(stream_script, true, messages, system, tools);
        if (!step.stream) co_return step.failure();
        auto [sender, receiver] = llm::make_stream_channel();
        // All events are queued before the caller gets the receiver, so the stream does not depend
        // on timing.
        for (auto& event : *step.stream) (void)sender.try_send(std::move(event));
        if (step.hold_open) {
            std::lock_guard lock(mutex_);
            // The stream closes when its last sender goes. Keeping a copy in the client leaves the
            // reader waiting after the last event for as long as the client lives.
            held_.push_back(sender);
        }
        co_return std::move(receiver);
    }

private:
    ScriptedCall take(std::deque<ScriptedCall>& script, bool streaming, const std::vector<llm::Message>& messages,
                      const std::optional<std::string>& system, const std::vector<llm::ToolDefinition>& tools) {
        std::lock_guard lock(mutex_);
        // The call is recorded before the script is looked at, so calls that find the script empty
        // show up in calls() too.
        RecordedCall record{streaming, system, messages, {}, {}};
        // Addresses are taken from the caller's messages, because the copies in the record have
        // buffers of their own. Use them only for comparison: the buffers may be gone by the time
        // a test looks.
        for (const auto& message : messages) record.block_buffers.push_back(message.content.data());
        for (const auto& tool : tools) record.tools.push_back(tool.name);
        calls_.push_back(std::move(record));
        // An exhausted script gives the default "provider unavailable" failure instead of blocking
        // or crashing, so a loop that makes an extra call sees an error.
        if (script.empty()) return ScriptedCall::fail();
        ScriptedCall step = std::move(script.front());
        script.pop_front();
        return step;
    }

    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
    std::vector<llm::StreamSender> held_;
};

// Answers each hook kind with a fixed result and records every fired event.
class ScriptedHooks final : public hooks::HookExecutor {
public:
    // Kinds without an entry here get the plain continue result.
    std::map<hooks::HookEventType, hooks::HookResult> answers;
    std::set<hooks::HookEventType> unhandled;  // kinds handles() says nobody handles

    std::vector<hooks::HookEvent> fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }
    std::string debug_string() const override { return "ScriptedHooks"; }
    // Only this answer depends on `unhandled`. fire() does not check it, so an event fired in
    // spite of a false answer is still recorded and the test can notice it.
    bool handles(hooks::HookEventType type) const override { return !unhandled.contains(type); }
    rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override {
        hooks::HookResult result = hooks::HookResult::continue_with();
        {
            // The lock covers both the record and the lookup and is released before the coroutine
            // returns.
            std::lock_guard lock(mutex_);
            fired_.push_back(event);
            auto it = answers.find(event.event_type());
            if (it != answers.end()) result = it->second;
        }
        co_return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<hooks::HookEvent> fired_;
};

// Stands in for the tool-call pipeline: answers every call with "ok:{name}" (or fails on `fail_on`).
class ScriptedToolTurn final : public ToolTurnRunner {
public:
    // Names the tool whose call ends the turn with an error. Unset, every call succeeds.
    std::optional<std::string> fail_on;
    std::chrono::milliseconds delay{0};  // how long each call takes
    std::vector<std::string> seen;

    rt::Task<base::Result<void>> execute_tool_turn(AgentLoop& loop, const std::vector<llm::ToolCall>& calls,
                                                   ExecutionLoopState& state, const OptionalEventSender& event_tx,
                                                   const std::string& prompt,
                                                   const std::optional<std::string>& session_id,
                                                   rt::CancellationToken cancel_token) override {
        // Calls run one after another. With calls a, b, c and fail_on set to b, the counter rises
        // by 2, `seen` holds a and b, the only new message is "ok:a", and c is never reached.
        for (const auto& call : calls) {
            ++state.tool_calls_count;
            seen.push_back(call.name);
            // With no delay the coroutine does not suspend here, so the turn runs straight
            // through.
            if (delay.count() > 0) co_await rt::sleep(delay);
            if (fail_on && call.name == *fail_on) co_return base::Error("pipeline gave up");
            state.messages.push_back(llm::Message::tool_result(call.id, "ok:" + call.name, false));
        }
        co_return base::Result<void>();
    }
};

// Collects every event of a run until the channel closes.
inline rt::Task<std::vector<AgentEvent>> drain(rt::Receiver<AgentEvent> receiver) {
    // The loop ends only when the channel closes, so a sender that is still held somewhere keeps
    // this waiting.
    std::vector<AgentEvent> events;
    while (auto event = co_await receiver.recv()) events.push_back(std::move(*event));
    co_return events;
}

// Keeps order and repeats, so a test can compare a run's whole event sequence with a list of
// names.
inline std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.emplace_back(event_type_name(event));
    return out;
}

}  // namespace zelvor::core::agent::testing
