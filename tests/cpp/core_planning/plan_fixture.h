// A model client, tool runner and delegation tools for planned runs, safe to use from the parallel
// runs of a wave, and helpers that run a plan or a request and collect its events.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/agent/loop/agent_loop.h"
#include "core/llm/client.h"
#include "core/planning/execution.h"
#include "core/planning/plan_execution.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "support/scripted_model.h"
#include "support/temp_tree.h"

namespace zelvor::core::planning::testing {

using agent::AgentEvent;

using agent::testing::drain;
using agent::testing::kinds;
using agent::testing::text_response;

// The arguments are an empty object, since the turn runner below chooses what to do from the tool
// name alone.
inline llm::LlmResponse tool_answer(std::string id, std::string name) {
    return agent::testing::tool_response({llm::ToolCall{std::move(id), std::move(name), nlohmann::json::object()}});
}

// The step number of "Execute step N: ..." in the latest such user text, or 0.
inline std::uint64_t current_step(const std::vector<llm::Message>& messages) {
    // Searches from the newest message back, because a history may still hold the prompts of
    // earlier steps. Tool results and other texts that follow the prompt are passed over, so a
    // step's second turn resolves to the same number as its first.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const std::string text = it->text();
        if (it->role == "user" && text.rfind("Execute step ", 0) == 0) {
            // 13 is the length of "Execute step ", and stoull stops at the first non-digit, so
            // "Execute step 12: build" gives 12. It throws if no number follows the prefix.
            return std::stoull(text.substr(13));
        }
    }
    return 0;
}

// Planner calls (complete) answer from a queue; step turns (streamed, so runs need an event sender)
// from the step they belong to:
// a step listed in `step_tools` first calls that tool, a step listed in `failing_steps` calls
// "broken_tool" (whose turn fails the run), any other turn answers "step N done".
class PlanClient final : public llm::LlmClient {
public:
    struct Call {
        std::optional<std::string> system;
        std::vector<llm::Message> messages;
        // Only for comparing addresses, as the storage may be gone when a test reads this. The
        // copy in `messages` has blocks of its own, so the original address can't be recovered
        // from it.
        const llm::ContentBlock* first_blocks = nullptr;  // where the first message's blocks were held
    };

    // Each planner call takes one reply from the front, so replies are given out in the order they
    // were scripted. Fill the queue before the run starts, since `reply` and `fail` don't take the
    // mutex.
    std::deque<base::Result<llm::LlmResponse>> planner_replies;
    std::map<std::uint64_t, std::string> step_tools;
    // Checked before `step_tools`, so a step listed in both calls "broken_tool".
    std::set<std::uint64_t> failing_steps;
    std::map<std::uint64_t, std::chrono::milliseconds> step_delays;
    std::chrono::milliseconds planner_delay{0};  // how long each planner call takes

    void reply(std::string text) { planner_replies.emplace_back(text_response(std::move(text))); }
    void fail(std::string message = "provider unavailable") { planner_replies.emplace_back(base::Error(message)); }

    std::vector<Call> planner_calls() const {
        std::lock_guard lock(mutex_);
        return planner_calls_;
    }
    std::vector<Call> turns() const {
        std::lock_guard lock(mutex_);
        return turns_;
    }

    rt::Task<base::Result<llm::LlmResponse>> complete(const std::vector<llm::Message>& messages,
                                                      std::optional<std::string> system,
                                                      const llm::ToolList&) override {
        // Stays in place when the queue is empty, so a planner call the test didn't expect ends in
        // an error of its own.
        base::Result<llm::LlmResponse> out = base::Error("no planner reply scripted");
        {
            // The lock covers the record and the pop, and is released before the sleep. Held
            // across co_await, it would block the other runs and might be released on a different
            // thread from the one that took it.
            std::lock_guard lock(mutex_);
            planner_calls_.push_back(Call{system, messages});
            if (!planner_replies.empty()) {
                out = std::move(planner_replies.front());
                planner_replies.pop_front();
            }
        }
        if (planner_delay.count() > 0) co_await rt::sleep(planner_delay);
        co_return out;
    }

    rt::Task<base::Result<llm::StreamReceiver>> complete_streaming(const std::vector<llm::Message>& messages,
                                                                   std::optional<std::string> system,
                                                                   const llm::ToolList&,
                                                                   rt::CancellationToken) override {
        const std::uint64_t step = current_step(messages);
        // True when the conversation ends in a tool result, meaning the step has already made its
        // call. Without this check a step in `step_tools` would ask for its tool on every turn and
        // never finish.
        const bool after_tool = !messages.empty() && !messages.back().content.empty() &&
                                std::holds_alternative<llm::ToolResultBlock>(messages.back().content.back());
        std::optional<llm::LlmResponse> answer;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            turns_.push_back(Call{system, messages, messages.empty() ? nullptr : messages.front().content.data()});
            // Turns with no step prompt count as step 0, so an entry under key 0 in these maps
            // applies to them.
            if (auto it = step_delays.find(step); it != step_delays.end()) delay = it->second;
            auto tool = step_tools.find(step);
            // With step_tools[2] = "read", step 2 first asks for "read" as "call-2"; once
            // "ok:read" is in the messages its next turn answers "step 2 done". A failing step
            // needs no such second turn, because the runner ends the run at "broken_tool".
            if (failing_steps.count(step) != 0) {
                answer = tool_answer("call-" + std::to_string(step), "broken_tool");
            } else if (tool != step_tools.end() && !after_tool) {
                answer = tool_answer("call-" + std::to_string(step), tool->second);
            } else {
                answer = text_response("step " + std::to_string(step) + " done");
            }
        }
        if (delay.count() > 0) co_await rt::sleep(delay);
        // The whole reply goes into the channel before the receiver is returned. The done event
        // has to come last, because it moves out the answer that the earlier events are read from.
        auto [sender, receiver] = llm::make_stream_channel();
        (void)sender.try_send(llm::StreamTextDelta{answer->text()});
        // Each call is sent as a start followed by its arguments in a single piece, "{}" for the
        // calls scripted here.
        for (const auto& call : answer->tool_calls()) {
            (void)sender.try_send(llm::StreamToolUseStart{call.id, call.name});
            (void)sender.try_send(llm::StreamToolUseInputDelta{call.args.dump()});
        }
        (void)sender.try_send(llm::StreamDone{std::move(*answer)});
        co_return std::move(receiver);
    }

private:
    // Guards both lists; mutable so that the const accessors can lock it. They return copies,
    // which stay valid while parallel runs go on recording.
    mutable std::mutex mutex_;
    std::vector<Call> planner_calls_;
    std::vector<Call> turns_;
};

// Runs every tool call of a turn: records its name, takes `delay` (cut short by the run's token)
// and answers "ok:{name}"; "broken_tool" fails the run with "broken tool".
class RecordingToolTurn final : public agent::ToolTurnRunner {
public:
    // Applies to each call in turn, so three calls with a delay of 10 ms take about 30 ms.
    std::chrono::milliseconds delay{0};

    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Handles the calls one after another and stops at the first that fails or is cancelled. For
    // "read", "broken_tool", "write" the count rises by 2, two names are recorded and one result
    // message is added.
    rt::Task<base::Result<void>> execute_tool_turn(agent::AgentLoop&, const std::vector<llm::ToolCall>& calls,
                                                   agent::ExecutionLoopState& state,
                                                   const agent::OptionalEventSender&, const std::string&,
                                                   const std::optional<std::string>&,
                                                   rt::CancellationToken cancel_token) override {
        for (const auto& call : calls) {
            // Counted before the call is carried out, so a failed or cancelled call is included.
            ++state.tool_calls_count;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(call.name);
            }
            if (call.name == "broken_tool") co_return base::Error("broken tool");
            // The sleep yields false when the token cuts it short. With no delay the token isn't
            // looked at here, so a test that cancels during a tool call has to set one.
            if (delay.count() > 0 && !co_await rt::sleep(delay, cancel_token)) {
                co_return base::Error::cancelled(std::string(agent::kCancelledByUser));
            }
            // The result carries the id of its call, and as the last message it makes the client's
            // next turn give the step's final answer.
            state.messages.push_back(llm::Message::tool_result(call.id, "ok:" + call.name, false));
        }
        co_return base::Result<void>();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Stands in for a delegation tool ("task" or "parallel_task"): records its arguments and answers
// with `output` (and `metadata`), or fails with it.
class FakeDelegationTool final : public tools::Tool {
public:
    explicit FakeDelegationTool(std::string name) : name_(std::move(name)) {}
    // Also serves as the error text when `fails` is set.
    std::string output = "delegated result";
    std::optional<nlohmann::json> metadata;
    bool fails = false;
    // This sleep takes no token, so unlike the turn runner's delay it isn't cut short by a cancel.
    std::chrono::milliseconds delay{0};  // how long the child work takes

    std::vector<nlohmann::json> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::optional<std::string>> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

    std::string name() const override { return name_; }
    std::string description() const override { return "delegates"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json& args,
                                                      const tools::ToolContext& context) const override {
        {
            // Both lists grow under one lock, so the entries at the same index belong to the same
            // call even when steps run in parallel.
            std::lock_guard lock(mutex_);
            calls_.push_back(args);
            sessions_.push_back(context.session_id);
        }
        if (delay.count() > 0) co_await rt::sleep(delay);
        tools::ToolOutput out = fails ? tools::ToolOutput::error(output) : tools::ToolOutput::success(output);
        // Attached to failures as well as successes.
        if (metadata) out = std::move(out).with_metadata(*metadata);
        co_return out;
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    // Mutable because `execute` is const in the tool interface but has to record.
    mutable std::vector<nlohmann::json> calls_;
    mutable std::vector<std::optional<std::string>> sessions_;
};

// Cancels the token from another thread after `delay`; joined when the handle goes.
inline std::jthread cancel_after(rt::CancellationToken token, std::chrono::milliseconds delay) {
    return std::jthread([token, delay] {
        std::this_thread::sleep_for(delay);
        token.cancel();
    });
}

struct Outcome {
    // Starts as an error, so an outcome that was never filled in can't pass for a successful run.
    base::Result<agent::AgentResult> result = base::Error("not run");
    std::vector<AgentEvent> events;
};

// Runs `start(sender)` with a drained event channel when `with_events`, else with no sender.
inline Outcome run_collecting(bool with_events,
                              std::function<rt::Task<base::Result<agent::AgentResult>>(agent::OptionalEventSender)> start) {
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // named variable that outlives the blocking call below.
    auto body = [&]() -> rt::Task<Outcome> {
        Outcome out;
        std::optional<rt::JoinHandle<std::vector<AgentEvent>>> drained;
        agent::OptionalEventSender tx;
        if (with_events) {
            auto [sender, receiver] = rt::channel<AgentEvent>(64);
            tx = std::move(sender);
            auto draining = drain(std::move(receiver));
            // Draining is spawned so that it goes on beside the run; the channel holds 64 events,
            // and a longer run needs them taken out as it goes.
            drained.emplace(rt::spawn(std::move(draining)));
        }
        // The sender is moved into the run, because one kept here would hold the channel open
        // while the join below waits for the drain.
        auto running = start(std::move(tx));
        out.result = co_await std::move(running);
        if (drained) {
            auto joined = co_await drained->join();
            // If the drain itself fails, the events stay empty and the run's result is still
            // reported.
            if (joined) out.events = std::move(*joined);
        }
        co_return out;
    };
    auto task = body();
    auto outcome = rt::block_on(std::move(task));
    // EXPECT rather than ASSERT, which returns without a value and so can't be used in a function
    // that returns one. On failure the caller gets an outcome whose result is "not run".
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : Outcome{};
}

// Picks out the events of one type in the order they were sent. E has to be one of the
// alternatives of the event variant.
template <typename E>
std::vector<E> events_of(const std::vector<AgentEvent>& events) {
    std::vector<E> out;
    for (const auto& event : events) {
        if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
}

// A loop over the fake client and tool runner, with "task" and "parallel_task" registered and a
// permission checker that allows everything.
class PlanLoopTest : public ::testing::Test {
protected:
    PlanLoopTest();

    agent::ExecutionPlan plan_of(std::vector<agent::Task> steps, std::string goal = "ship it") {
        agent::ExecutionPlan plan = agent::ExecutionPlan::make(std::move(goal), agent::Complexity::medium);
        for (auto& step : steps) plan.add_step(std::move(step));
        return plan;
    }

    Outcome run_plan(const agent::ExecutionPlan& plan, bool with_events = true,
                     rt::CancellationToken token = rt::CancellationToken(),
                     std::vector<llm::Message> history = {}, std::optional<std::string> session_id = "s1") {
        // Capturing the parameters by reference works because run_collecting blocks until the run
        // is over.
        return run_collecting(with_events, [&](agent::OptionalEventSender tx) {
            return execute_plan(loop, history, plan, std::move(tx), session_id, token);
        });
    }

    // Declared before the loop, so it is destroyed after it: the executor's working directory
    // outlasts the executor.
    zelvor::testing::TempTree workspace;
    std::shared_ptr<PlanClient> client = std::make_shared<PlanClient>();
    std::shared_ptr<RecordingToolTurn> tool_turn = std::make_shared<RecordingToolTurn>();
    std::shared_ptr<FakeDelegationTool> task_tool = std::make_shared<FakeDelegationTool>("task");
    std::shared_ptr<FakeDelegationTool> parallel_tool = std::make_shared<FakeDelegationTool>("parallel_task");
    agent::AgentLoop loop;
};

agent::Task step(std::string id, std::string content, std::vector<std::string> dependencies = {},
                 std::optional<std::string> tool = std::nullopt);

}  // namespace zelvor::core::planning::testing
