// A whole run with the pipeline as the loop's default runner: the model's call runs, its result
// goes back to the model, and a malformed call beyond the limit ends the run.
#include <thread>

#include "core/confirmation/manager.h"
#include "core_agent_pipeline/fixture.h"

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using llm::ToolCall;

// Runs the complete agent loop against a scripted model client and checks the final result
// together with the events sent on the way. A test first queues the model's answers in
// client->stream_script, then calls run(), which blocks on run_task; that coroutine collects
// events in a spawned task while execute_loop works and returns both. The loop is passed by
// reference and stays valid because run() does not return before the coroutine has finished.
class RunTest : public PipelineTest {
protected:
    // client is set by its default member initialiser, which runs before this body, so the loop
    // gets a usable client.
    RunTest() { loop.llm_client = client; }

    static rt::Task<std::pair<base::Result<AgentResult>, std::vector<AgentEvent>>> run_task(AgentLoop& loop,
                                                                                           rt::CancellationToken token) {
        auto [sender, receiver] = rt::channel<AgentEvent>(64);
        auto draining = drain(std::move(receiver));
        // The receiver is drained from the start, so a run may send more events than the 64 the
        // channel holds.
        rt::JoinHandle<std::vector<AgentEvent>> drained = rt::spawn(std::move(draining));
        // The sender is moved into the loop and no copy is kept here, so the channel can close
        // when the run is over and the join below can finish.
        base::Result<AgentResult> result = co_await loop.execute_loop({}, "fix it", "s1", std::move(sender),
                                                                      token, std::nullopt, true);
        auto events = co_await drained.join();
        co_return std::make_pair(std::move(result), events ? std::move(*events) : std::vector<AgentEvent>());
    }

    std::pair<base::Result<AgentResult>, std::vector<AgentEvent>> run(rt::CancellationToken token = {}) {
        auto out = rt::block_on(run_task(loop, std::move(token)));
        EXPECT_TRUE(out.has_value());
        return std::move(out).value();
    }

    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
};

TEST_F(RunTest, ToolResultReachesTheNextTurn) {
    // Each model call takes one scripted answer in order: the first asks for the tool, the second
    // is plain text and ends the run.
    client->stream_script.push_back(ScriptedCall::streamed(tool_response({ToolCall{"c1", "probe", {{"reply", "42"}}}})));
    client->stream_script.push_back(ScriptedCall::streamed(text_response("The answer is 42.")));
    auto [result, events] = run();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, "The answer is 42.");
    EXPECT_EQ(result->tool_calls_count, 1u);
    EXPECT_EQ(probe->runs, 1);
    // The second model call saw the tool's result.
    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(result_text(calls[1].messages.back()), "42");
    std::vector<std::string> tool_events;
    for (const auto& kind : kinds(events)) {
        if (kind.starts_with("tool_")) tool_events.push_back(kind);
    }
    EXPECT_EQ(tool_events, (std::vector<std::string>{"tool_start", "tool_input_delta", "tool_end"}));
}

TEST_F(RunTest, MalformedCallBeyondTheLimitEndsTheRun) {
    loop.config.max_parse_retries = 0;
    client->stream_script.push_back(
        ScriptedCall::streamed(tool_response({ToolCall{"m", "probe", {{"__parse_error", "bad json"}}}})));
    auto [result, events] = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "LLM produced malformed tool arguments 1 time(s) in a row (max_parse_retries=0); giving up");
    // The model is not asked again: the error ends the run instead of going back as a tool result.
    EXPECT_EQ(client->calls().size(), 1u);
    EXPECT_EQ(probe->runs, 0);
}

TEST_F(RunTest, CancellingTheRunEndsAConfirmationWait) {
    loop.config.permission_checker = nullptr;
    loop.config.confirmation_manager = std::make_shared<confirmation::ConfirmationManager>(
        confirmation::ConfirmationPolicy::enabled_policy(), rt::Broadcast<AgentEvent>(4));
    client->stream_script.push_back(ScriptedCall::streamed(tool_response({ToolCall{"c1", "probe", {{"reply", "x"}}}})));
    rt::CancellationToken token;
    // The token is copied into the thread and into run(); the copies share one state, so
    // cancelling here reaches the run. The 200 ms let it get as far as the confirmation, which
    // nobody answers.
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto [result, events] = run(token);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Operation cancelled by user");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // not the 30 s wait
    EXPECT_EQ(probe->runs, 0);
}

}  // namespace
}  // namespace zelvor::core::agent
