// The main loop and LLM turn against a scripted model client: event order, limits, the circuit
// breaker, streaming fallback, continuation, auto-compaction and cancellation.
#include <regex>
#include <fmt/format.h>
#include <chrono>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/permissions/policy.h"
#include "core/security/provider.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "support/scripted_model.h"
#include "support/temp_tree.h"
#include <set>

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using llm::ToolCall;

// The run's own success or failure is in result. events stays empty when the run was started
// without a sender, so tests that run without events look at result and the client's recorded
// calls instead.
struct RunOutcome {
    base::Result<AgentResult> result;
    std::vector<AgentEvent> events;
};

// loop is taken by reference and must outlive the coroutine; that holds in LoopTest::run, which
// blocks until the coroutine is done. History, prompt, session id and token are taken by value, so
// they live in the coroutine's frame across each suspension.
rt::Task<RunOutcome> run_task(AgentLoop& loop, std::vector<llm::Message> history, std::string prompt,
                              std::optional<std::string> session_id, bool with_events, rt::CancellationToken token,
                              bool emit_end) {
    std::optional<rt::JoinHandle<std::vector<AgentEvent>>> drained;
    OptionalEventSender tx;
    if (with_events) {
        // The channel has room for 16 events, and a run can send more than that. A task of its own
        // therefore reads them while the run is still going.
        auto [sender, receiver] = rt::channel<AgentEvent>(16);
        tx = std::move(sender);
        auto draining = drain(std::move(receiver));
        drained.emplace(rt::spawn(std::move(draining)));
    }
    // The sender is moved into the run and none stays behind in this frame, so the channel can
    // close when the run ends and the draining task can finish.
    base::Result<AgentResult> result = co_await loop.execute_loop(std::move(history), std::move(prompt), std::move(session_id),
                                                                  std::move(tx), token, std::nullopt, emit_end);
    std::vector<AgentEvent> events;
    if (drained) {
        // Joining comes after the run has ended, whether it succeeded or failed, so the events of
        // a failed run are kept too. If the join itself fails, events is left empty.
        auto joined = co_await drained->join();
        if (joined) events = std::move(*joined);
    }
    co_return RunOutcome{std::move(result), std::move(events)};
}

// Gives each test a loop whose model client and tool turn are both scripted, so no model or tool
// is really called. A test fills the scripts, calls run and then inspects the outcome and what the
// scripted objects recorded. The loop holds its own pointer to the client: a test that replaces
// client must assign loop.llm_client as well, or the loop keeps using the old one.
class LoopTest : public ::testing::Test {
protected:
    LoopTest() {
        loop.config = AgentConfig::defaults();
        loop.tool_context = tools::ToolContext(workspace.root());
        loop.llm_client = client;
        loop.tool_turn_runner = tools_turn;
    }

    // The defaults describe the usual run: events on, session "s1", a token that nobody cancels,
    // no history, and an agent_end event on success.
    RunOutcome run(std::string prompt, bool with_events = true, std::optional<std::string> session_id = "s1",
                   rt::CancellationToken token = {}, std::vector<llm::Message> history = {}, bool emit_end = true) {
        // There are two layers of failure. The outer value tells whether the coroutine ran to its
        // end, which is expected even of failing runs; an error of the run itself is carried
        // inside as outcome.result.
        auto outcome = rt::block_on(run_task(loop, std::move(history), std::move(prompt), std::move(session_id),
                                             with_events, std::move(token), emit_end));
        EXPECT_TRUE(outcome.has_value());
        return std::move(outcome).value();
    }

    zelvor::testing::TempTree workspace;
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<ScriptedToolTurn> tools_turn = std::make_shared<ScriptedToolTurn>();
    AgentLoop loop;
};

// The last event of kind E, or null.
template <typename E>
const E* find_event(const std::vector<AgentEvent>& events) {
    // The scan does not stop at a match, so a later event replaces an earlier one. The pointer
    // leads into the given vector and is valid only as long as that vector is.
    const E* found = nullptr;
    for (const auto& event : events) {
        if (auto* e = std::get_if<E>(&event)) found = e;
    }
    return found;
}

const ErrorEvent* find_error(const std::vector<AgentEvent>& events) { return find_event<ErrorEvent>(events); }

// Two model calls make up this run: the first asks for a tool, the second answers. With events on,
// the loop takes its responses from stream_script, in the order they were pushed.
TEST_F(LoopTest, StreamedRunWithOneToolTurnSendsItsEventsInOrder) {
    client->stream_script.push_back(ScriptedCall::streamed(tool_response({ToolCall{"c1", "read", {{"path", "a"}}}})));
    client->stream_script.push_back(ScriptedCall::streamed(text_response("All tests pass now.")));
    RunOutcome out = run("fix the failing test");
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(out.result->text, "All tests pass now.");
    EXPECT_EQ(out.result->tool_calls_count, 1u);
    // Usage is summed over the model calls: two responses of 15 tokens each give 30.
    EXPECT_EQ(out.result->usage.total_tokens, 30u);
    // The list is compared whole, so an extra event fails as surely as a missing one. The scripted
    // tool turn sends no events, which is why no tool_end stands between the two turns, and the
    // single answer text arrives as two deltas.
    EXPECT_EQ(kinds(out.events),
              (std::vector<std::string>{"agent_mode_changed", "agent_start", "context_resolved", "turn_start",
                                        "tool_start", "tool_input_delta", "turn_end", "turn_start", "text_delta",
                                        "text_delta", "turn_end", "agent_end"}));
    // history: user, assistant (call), tool result, assistant (answer)
    ASSERT_EQ(out.result->messages.size(), 4u);
    EXPECT_EQ(out.result->messages[0].text(), "fix the failing test");
    EXPECT_EQ(out.result->messages[3].text(), "All tests pass now.");
    auto* end = std::get_if<EndEvent>(&out.events.back());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->usage.prompt_tokens, 20u);
}

TEST_F(LoopTest, WithASecurityProviderNoDeltaHistoryOrEventHoldsARawValue) {
    auto provider = security::DefaultSecurityProvider::with_config({});
    loop.config.security_provider = provider;
    const std::string key = "sk-abcdefghijklmnopqrstuvwx1234";
    const std::string text = "Done. The key is " + key + " and the phone (555) 123-4567.";
    const std::string redacted = provider->sanitize_output(text);
    ASSERT_EQ(redacted, "Done. The key is [REDACTED:API_KEY] and the phone [REDACTED:PHONE].");
    // Tries each split of the text into two deltas, including the two in which one delta is empty.
    // In this way the key and the phone number are each cut at every position, and a filter that
    // looks at one delta at a time would let a half through.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        // The final response carries the raw text once more, so the result and the history must be
        // redacted apart from the deltas.
        client->stream_script.push_back(ScriptedCall::stream_events(
            {llm::StreamTextDelta{text.substr(0, cut)}, llm::StreamTextDelta{text.substr(cut)},
             llm::StreamDone{text_response(text)}}));
        RunOutcome out = run("what is the key?");
        ASSERT_TRUE(out.result) << out.result.error().message();
        std::string deltas;
        std::string everything;
        for (const AgentEvent& event : out.events) {
            if (auto* delta = std::get_if<TextDeltaEvent>(&event)) deltas += delta->text;
            // Each event is written out in full, so a raw value in any member of any kind is
            // found, not just in the text deltas.
            everything += write_event(event);
        }
        // The joined deltas must equal the redaction of the whole text: nothing lost, nothing sent
        // twice, and the markers in the same places wherever the cut fell.
        EXPECT_EQ(deltas, redacted);
        EXPECT_EQ(everything.find(key), std::string::npos);
        EXPECT_EQ(everything.find("123-4567"), std::string::npos);
        EXPECT_EQ(out.result->text, redacted);
        ASSERT_EQ(out.result->messages.size(), 2u);
        EXPECT_EQ(out.result->messages[1].text(), redacted);
    }
    // Reasoning between two text deltas does not cut the held text short.
    const std::size_t in_key = text.find(key) + 5;
    client->stream_script.push_back(ScriptedCall::stream_events(
        {llm::StreamTextDelta{text.substr(0, in_key)}, llm::StreamReasoningDelta{"thinking"},
         llm::StreamTextDelta{text.substr(in_key)}, llm::StreamDone{text_response(text)}}));
    RunOutcome out = run("what is the key?");
    ASSERT_TRUE(out.result) << out.result.error().message();
    std::string deltas;
    for (const AgentEvent& event : out.events) {
        if (auto* delta = std::get_if<TextDeltaEvent>(&event)) deltas += delta->text;
    }
    EXPECT_EQ(deltas, redacted);
}

// Only the name matters here: the prompt test registers these tools to see how their names change
// the system prompt, and it never runs them.
class NamedTool final : public tools::Tool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "named"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json&, const tools::ToolContext&) const override {
        co_return tools::ToolOutput::success("");
    }

private:
    std::string name_;
};

// The MCP section follows the registry as it is when the prompt is built, not as it was before.
TEST_F(LoopTest, SystemPromptCarriesTheMcpSectionWhileAnMcpToolIsRegistered) {
    loop.tool_executor = tools::ToolExecutor::new_with_options(workspace.root().string(), std::nullopt, 16, 1 << 20);
    const context::ContextAssembly empty;
    const std::string with_mcp = "BASE\n\n" + std::string(kMcpSection);
    struct Case {
        const char* register_name;  // registered before the prompt is built, or null
        const char* remove_prefix;  // removed before the prompt is built, or null
        std::string expected;
    };
    // The rows run in order on one executor, so each builds on the one before. The second
    // registers a name with a single underscore after mcp, which does not count. The third
    // registers one with two, which does. The fourth removes that tool again, and the section
    // disappears although the tool of the second row is still registered.
    const std::vector<Case> cases = {
        {nullptr, nullptr, "BASE"},
        {"mcp_not_a_server", nullptr, "BASE"},
        {"mcp__docs__search", nullptr, with_mcp},
        {nullptr, "mcp__docs__", "BASE"},
    };
    for (const Case& c : cases) {
        if (c.register_name) loop.tool_executor->register_dynamic_tool(std::make_shared<NamedTool>(c.register_name));
        if (c.remove_prefix) loop.tool_executor->unregister_tools_by_prefix(c.remove_prefix);
        EXPECT_EQ(loop.build_augmented_system_prompt_with_base("BASE", empty), c.expected)
            << (c.register_name ? c.register_name : c.remove_prefix);
    }
    // An empty base with no such tool gives an empty prompt. Once a tool is registered the section
    // stands alone, without the blank line that would separate it from a base.
    EXPECT_EQ(loop.build_augmented_system_prompt_with_base("", empty), "");
    loop.tool_executor->register_dynamic_tool(std::make_shared<NamedTool>("mcp__a__b"));
    EXPECT_EQ(loop.build_augmented_system_prompt_with_base("", empty), std::string(kMcpSection));
}

// Whether a run has an event sender decides how the model is called: without one, the loop makes a
// plain call, so the response has to be in complete_script and not in stream_script.
TEST_F(LoopTest, RunWithoutEventsCallsTheModelWithoutStreaming) {
    client->complete_script.push_back(ScriptedCall::ok(text_response("Done.")));
    RunOutcome out = run("explain the parser", false);
    ASSERT_TRUE(out.result);
    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].streaming);
    EXPECT_EQ(out.result->tool_calls_count, 0u);
    EXPECT_EQ(out.result->verification_summary().report_count, 0u);
}

TEST_F(LoopTest, TurnLimitEndsTheRunWithItsMessageAndNoEnd) {
    loop.config.max_tool_rounds = 2;
    // Exactly as many responses are scripted as turns are allowed. Both ask for a tool, so neither
    // can end the run, and the limit is met before a third model call.
    for (int i = 0; i < 2; ++i) {
        client->stream_script.push_back(
            ScriptedCall::streamed(tool_response({ToolCall{"c" + std::to_string(i), "ls", {{"n", i}}}})));
    }
    RunOutcome out = run("list everything");
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "Max tool rounds (2) exceeded");
    const ErrorEvent* error = find_error(out.events);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "Max tool rounds (2) exceeded");
    // The error event closes the stream of events, so no agent_end follows it.
    EXPECT_EQ(kinds(out.events).back(), "error");
    EXPECT_EQ(tools_turn->seen.size(), 2u);  // the calls of the last allowed turn still ran
}

TEST_F(LoopTest, ExecutionTimeLimitIsCheckedAtTheStartOfATurn) {
    // The limit must leave the first turn time to start on a busy machine; the tool turn outlasts it.
    loop.config.max_execution_time_ms = 400;
    // The tool turn takes twice the limit of 400 ms, so the time is up when the second turn
    // begins. The check there stops the run before the model is asked again, which leaves the
    // second scripted response unused and the number of calls at 1.
    tools_turn->delay = std::chrono::milliseconds(800);
    client->complete_script.push_back(ScriptedCall::ok(tool_response({ToolCall{"c1", "bash", {}}})));
    client->complete_script.push_back(ScriptedCall::ok(text_response("never reached")));
    base::log::CaptureSink logs;
    RunOutcome out = run("anything", false);
    ASSERT_FALSE(out.result);
    // The elapsed time differs from run to run, so the pattern accepts any positive whole number
    // there and fixes the rest of the message.
    EXPECT_TRUE(std::regex_match(out.result.error().message(),
                                 std::regex("Execution timeout after [1-9]\\d* milliseconds \\(limit: 400 milliseconds\\)\\. "
                                            "Completed 1 turns\\.")))
        << out.result.error().message();
    EXPECT_EQ(client->calls().size(), 1u);
    bool warned = false;
    for (const auto& event : logs.events()) warned |= event.message == "Execution timeout exceeded";
    EXPECT_TRUE(warned);
}

TEST_F(LoopTest, PipelineErrorEndsTheRunAndLaterCallsDoNotRun) {
    // The scripted tool turn fails when it reaches "bash", the second of three calls. "read" has
    // run by then and "write" must not, so seen holds the first two names.
    tools_turn->fail_on = "bash";
    client->stream_script.push_back(ScriptedCall::streamed(tool_response(
        {ToolCall{"c1", "read", {}}, ToolCall{"c2", "bash", {}}, ToolCall{"c3", "write", {}}})));
    RunOutcome out = run("do three things");
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "pipeline gave up");
    EXPECT_EQ(tools_turn->seen, (std::vector<std::string>{"read", "bash"}));
    EXPECT_NE(kinds(out.events).back(), "agent_end");
}

struct BreakerCase {
    std::uint32_t threshold;
    bool streaming;
    std::size_t attempts;
    std::string message;
};

// No responses are scripted, so each model call fails. The rows show two rules: thresholds 0 and 1
// both mean a single attempt, reported without mention of the breaker, and a streaming run gives
// up after 2 attempts even when the threshold is 5.
TEST_F(LoopTest, CircuitBreakerRetriesAndGivesUpWithItsTexts) {
    const std::string fallback_failed =
        "LLM streaming call failed (provider unavailable); non-streaming fallback also failed";
    const std::vector<BreakerCase> cases = {
        {3, false, 3, "LLM circuit breaker triggered: failed after 3 attempt(s): LLM call failed"},
        {0, false, 1, "LLM call failed: LLM call failed"},
        {1, false, 1, "LLM call failed: LLM call failed"},
        {5, true, 2, "LLM circuit breaker triggered: failed after 2 attempt(s): " + fallback_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh client for each row starts the recorded calls at zero; the loop must be pointed
        // at it too.
        client = std::make_shared<ScriptedClient>();
        loop.llm_client = client;
        loop.config.circuit_breaker_threshold = c.threshold;
        auto hooks = std::make_shared<ScriptedHooks>();
        loop.config.hook_executor = hooks;
        base::log::CaptureSink logs;
        auto started = std::chrono::steady_clock::now();
        RunOutcome out = run("hello", c.streaming);
        auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().message(), c.message);
        auto calls = client->calls();
        // A streaming attempt is a failed set-up plus its fallback.
        EXPECT_EQ(calls.size(), c.streaming ? c.attempts * 2 : c.attempts);
        std::size_t retries = 0, errors = 0;
        for (const auto& event : logs.events()) {
            if (event.message == "LLM call failed, will retry") ++retries;
            if (event.level == base::log::Level::error && event.message == c.message) ++errors;
        }
        // The last attempt is not followed by another, so there is one retry message fewer than
        // there are attempts: 2 for 3 attempts and none for 1.
        EXPECT_EQ(retries, c.attempts - 1);
        EXPECT_EQ(errors, 1u);
        // waits of 100 ms, 200 ms, ... between attempts
        std::chrono::milliseconds expected_wait(0);
        // For three attempts this adds up to 100 + 200 = 300 ms, and for one attempt to nothing.
        // Only a lower bound is checked, since a busy machine may take longer.
        for (std::size_t a = 1; a < c.attempts; ++a) expected_wait += std::chrono::milliseconds(100 * a);
        EXPECT_GE(waited, expected_wait);
        if (c.streaming) {
            const ErrorEvent* error = find_error(out.events);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->message, c.message);
        }
        // on_error fires in a detached task: give it a moment.
        for (int i = 0; i < 100; ++i) {
            bool seen = false;
            for (const auto& e : hooks->fired()) seen |= e.event_type() == hooks::HookEventType::on_error;
            if (seen) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::size_t on_errors = 0;
        for (const auto& e : hooks->fired()) {
            if (auto* err = std::get_if<hooks::OnErrorEvent>(&e)) {
                ++on_errors;
                EXPECT_EQ(err->error_message, c.message);
                // The context names the number of the last attempt, which equals the number of
                // attempts made.
                EXPECT_EQ(err->context["attempt"], c.attempts);
            }
        }
        EXPECT_EQ(on_errors, 1u);
    }
}

// The set-up failure here has no provider status, which is what separates it from the answered
// errors tested below. The plain call made instead yields the answer in one piece, so the run
// succeeds without a text_delta although events are on.
TEST_F(LoopTest, StreamSetupFailureFallsBackToAPlainCompletion) {
    client->stream_script.push_back(ScriptedCall::fail("connection refused"));
    client->complete_script.push_back(ScriptedCall::ok(text_response("Fallback answer.")));
    base::log::CaptureSink logs;
    RunOutcome out = run("hello there");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->text, "Fallback answer.");
    for (const auto& kind : kinds(out.events)) EXPECT_NE(kind, "text_delta");
    std::size_t warnings = 0;
    for (const auto& event : logs.events()) {
        if (event.message == "LLM streaming setup failed; falling back to non-streaming completion") ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

struct AnsweredCase {
    std::uint16_t status;
    bool streaming;
    std::vector<bool> calls;  // streamed (true) or plain, in order
    std::string message;
};

// A provider's answer with an error status is never met with a plain request: a refusal ends the
// call at once, naming the answer; any other status goes to the breaker without a fallback round.
TEST_F(LoopTest, AnAnswerWithAnErrorStatusGetsNoFallbackAndARefusalNoFurtherAttempt) {
    auto answer = [](std::uint16_t status) {
        return "OpenAI API error at http://h/v1/chat/completions (" + llm::render_status(status) + "): {\"error\":\"no\"}";
    };
    std::vector<AnsweredCase> cases;
    // For these statuses one call is all: no retry and no change between streamed and plain. The
    // message is "LLM call failed: " followed by the provider's text, with no mention of the
    // breaker.
    for (std::uint16_t status : {400, 401, 403, 404, 422}) {
        const std::string text = answer(status);
        cases.push_back({status, true, {true}, "LLM call failed: " + text});
        cases.push_back({status, false, {false}, "LLM call failed: " + text});
    }
    // The text for 429 differs from the other statuses, because it reports attempts already made
    // below the loop. In a streamed run the final message keeps this text, while the plain run
    // ends with the general "LLM call failed".
    const std::string busy = "LLM API request failed after 4 attempts. Last status: 429 Too Many Requests Body: later";
    cases.push_back({429, true, {true, true}, "LLM circuit breaker triggered: failed after 2 attempt(s): " + busy});
    cases.push_back({429, false, {false, false, false},
                     "LLM circuit breaker triggered: failed after 3 attempt(s): LLM call failed"});
    const std::string broken = answer(500);
    cases.push_back({500, true, {true, true}, "LLM circuit breaker triggered: failed after 2 attempt(s): " + broken});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.streaming ? "streamed" : "plain"));
        client = std::make_shared<ScriptedClient>();
        loop.llm_client = client;
        loop.config.circuit_breaker_threshold = 3;
        const std::string error = c.status == 429 ? busy : answer(c.status);
        // Both scripts are filled for each row, so a plain request made after a streamed one would
        // get an answer too, and would then show up as an unexpected false in the list of calls.
        for (int i = 0; i < 3; ++i) {
            client->stream_script.push_back(ScriptedCall::answer(c.status, error));
            client->complete_script.push_back(ScriptedCall::answer(c.status, error));
        }
        RunOutcome out = run("hello", c.streaming);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().message(), c.message);
        std::vector<bool> calls;
        for (const auto& call : client->calls()) calls.push_back(call.streaming);
        EXPECT_EQ(calls, c.calls);
        if (c.streaming) {
            const ErrorEvent* shown = find_error(out.events);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->message, c.message);
        }
    }
}

TEST_F(LoopTest, StreamWithoutDoneIsRetriedOnceAndItsDeltasStay) {
    client->stream_script.push_back(ScriptedCall::stream_events({llm::StreamTextDelta{"partial "}}));
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Complete answer.")));
    RunOutcome out = run("hello");
    ASSERT_TRUE(out.result);
    // The result holds the second stream's text alone, but the events still begin with the delta
    // of the first. A listener that joins the deltas therefore sees "partial " in front of the
    // complete answer.
    EXPECT_EQ(out.result->text, "Complete answer.");
    auto* first = std::get_if<TextDeltaEvent>(&out.events[3 + 0 + 1]);  // after mode, start, resolved, turn_start
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text, "partial ");
}

// A stream that broke off carries the client's reason into the run's error and its error event.
TEST_F(LoopTest, AFailedStreamReportsTheProvidersReason) {
    // A streaming run gets two attempts, so the same broken stream is scripted twice to make the
    // run fail.
    for (int i = 0; i < 2; ++i) {
        client->stream_script.push_back(ScriptedCall::stream_events(
            {llm::StreamTextDelta{"partial "}, llm::StreamFailed{"overloaded_error: Overloaded"}, llm::StreamTextDelta{"late"}}));
    }
    RunOutcome out = run("hello");
    ASSERT_FALSE(out.result);
    const std::string expected =
        "LLM circuit breaker triggered: failed after 2 attempt(s): Stream ended without final response: "
        "overloaded_error: Overloaded";
    EXPECT_EQ(out.result.error().message(), expected);
    ASSERT_FALSE(out.events.empty());
    auto* error = std::get_if<ErrorEvent>(&out.events.back());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, expected);
    // Each delta seen must be the one sent before the failure. "late" stands behind the failure in
    // the script and must not be forwarded.
    for (const auto& event : out.events) {
        if (auto* text = std::get_if<TextDeltaEvent>(&event)) {
            EXPECT_EQ(text->text, "partial ");
        }
    }
}

TEST_F(LoopTest, ItemsAfterDoneAreNotForwarded) {
    // The final response comes first and the stray delta behind it. No text_delta may appear at
    // all, so the text of the final response is not turned into a delta either.
    client->stream_script.push_back(ScriptedCall::stream_events(
        {llm::StreamDone{text_response("Finished.")}, llm::StreamTextDelta{"late"}}));
    RunOutcome out = run("hello");
    ASSERT_TRUE(out.result);
    for (const auto& kind : kinds(out.events)) EXPECT_NE(kind, "text_delta");
}

TEST_F(LoopTest, CancellationMidStreamEndsPromptlyWithoutErrorEvent) {
    // No StreamDone is scripted, so the cancel from the other thread has to end the turn.
    client->stream_script.push_back(ScriptedCall::stream_events({llm::StreamTextDelta{"thinking"}}, true));
    rt::CancellationToken token;
    // The token is captured by value; copies share one state, so cancelling this copy reaches the
    // one handed to the run.
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    RunOutcome out = run("long task", true, "s1", token);
    canceller.join();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "Operation cancelled by user");
    // The 10 seconds are a generous ceiling for slow machines: the cancel comes after 100 ms, and
    // the point is that the run does not wait for the stream.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(find_error(out.events), nullptr);
    EXPECT_EQ(client->calls().size(), 1u);  // no retry
}

// Never decides on one kind of hook, as a harness that does not answer; tells when it started waiting.
class UndecidedHooks final : public hooks::HookExecutor {
public:
    explicit UndecidedHooks(hooks::HookEventType kind) : kind_(kind) {}
    std::atomic<bool> waiting{false};
    std::string debug_string() const override { return "UndecidedHooks"; }
    rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override {
        if (event.event_type() == kind_) {
            // The flag is set before the wait begins, so a thread that sees it knows that the loop
            // has reached this hook. It is atomic because another thread reads it. Nobody cancels
            // never_, so the await below does not finish by itself.
            waiting = true;
            co_await never_.cancelled();
        }
        co_return hooks::HookResult::continue_with();
    }

private:
    hooks::HookEventType kind_;
    rt::CancellationToken never_;
};

TEST_F(LoopTest, ACancelEndsTheWaitForAHooksDecision) {
    for (auto kind : {hooks::HookEventType::pre_prompt, hooks::HookEventType::generate_start,
                      hooks::HookEventType::generate_end}) {
        SCOPED_TRACE(hooks::json_name(kind));
        auto undecided = std::make_shared<UndecidedHooks>(kind);
        loop.config.hook_executor = undecided;
        // A round that is cancelled before the model is asked leaves its response in the script;
        // clearing it gives each round just its own.
        client->stream_script.clear();
        client->stream_script.push_back(ScriptedCall::streamed(text_response("done")));
        rt::CancellationToken token;
        std::thread canceller([undecided, token] {
            // Waits until the hook is really pending, so the cancel cannot arrive too early and
            // pass for the tested case. After 5000 * 2 ms it cancels anyway, and the check on
            // waiting then tells that the hook was never reached.
            for (int i = 0; i < 5000 && !undecided->waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            token.cancel();
        });
        RunOutcome out = run("long task", true, "s1", token);
        canceller.join();
        EXPECT_TRUE(undecided->waiting);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().message(), "Operation cancelled by user");
        EXPECT_TRUE(out.result.error().is_cancelled());
    }
}

TEST_F(LoopTest, UnfinishedAnswerGetsAContinuationAndTheRunGoesOn) {
    // The text ends in a colon and announces work without doing it, so the loop takes it as
    // unfinished and does not end the run there.
    client->stream_script.push_back(ScriptedCall::streamed(text_response("I'll start by reading the file:")));
    client->stream_script.push_back(ScriptedCall::streamed(text_response("The bug is fixed.")));
    RunOutcome out = run("fix it");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->text, "The bug is fixed.");
    ASSERT_EQ(out.result->messages.size(), 4u);
    // The history reads user, first answer, continuation, second answer, so the message added by
    // the loop is at index 2 and stays in the returned history.
    EXPECT_EQ(out.result->messages[2].text(), kContinuationMessage);
    EXPECT_EQ(kContinuationMessage.size(), 198u);
    std::size_t ends = 0;
    for (const auto& kind : kinds(out.events)) ends += kind == "agent_end";
    EXPECT_EQ(ends, 1u);
}

TEST_F(LoopTest, ContinuationsStopAtTheConfiguredCount) {
    // Each of the four answers trails off and counts as unfinished, so only the limit can end the
    // run. The test sets no limit, so the number comes from AgentConfig::defaults().
    for (int i = 0; i < 4; ++i) client->stream_script.push_back(ScriptedCall::streamed(text_response("Let me see...")));
    RunOutcome out = run("go");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(client->calls().size(), 4u);  // three continuations, then the fourth answer ends the run
}

TEST_F(LoopTest, PlanStepWithoutEndSendsStartButNoEnd) {
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Step done.")));
    // emit_end is false and there is no session id. The opening events still come, and only the
    // closing one is left out.
    RunOutcome out = run("step one", true, std::nullopt, {}, {}, false);
    ASSERT_TRUE(out.result);
    auto k = kinds(out.events);
    EXPECT_EQ(k.front(), "agent_mode_changed");
    EXPECT_EQ(k[1], "agent_start");
    for (const auto& kind : k) EXPECT_NE(kind, "agent_end");
}

TEST_F(LoopTest, ExecuteFromMessagesTakesTheLastUserTextAndAppendsNothing) {
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Sure.")));
    std::vector<llm::Message> messages = {llm::Message::user("review the parser module"),
                                          text_response("Looking.").message};
    // This test has no draining task. The events wait in the channel until the run is over, which
    // works because a run this short sends far fewer than 64.
    auto [sender, receiver] = rt::channel<AgentEvent>(64);
    auto result = rt::block_on(loop.execute_from_messages(messages, std::nullopt, std::move(sender), std::nullopt));
    // The first part tells whether the coroutine completed, the second whether the run itself
    // succeeded.
    ASSERT_TRUE(result && *result);
    auto events = rt::block_on(drain(std::move(receiver)));
    ASSERT_TRUE(events);
    auto* start = std::get_if<StartEvent>(&(*events)[1]);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->prompt, "review the parser module");
    auto* mode = std::get_if<AgentModeChangedEvent>(&(*events)[0]);
    ASSERT_NE(mode, nullptr);
    // The mode is chosen from the last user text, "review the parser module", and not from the
    // assistant message that follows it.
    EXPECT_EQ(mode->mode, "code_review");
    EXPECT_EQ((*result)->messages.size(), 3u);
    // The model received the two given messages and nothing more; the returned history has three
    // because the answer was added.
    EXPECT_EQ(client->calls()[0].messages.size(), 2u);
}

// A history the caller gives up reaches the model as it is: a long session's messages are not copied
// again for every run. A history the caller keeps is copied and left as it was.
TEST_F(LoopTest, AHistoryHandedOverReachesTheModelWithoutACopy) {
    auto history_of = [] {
        return std::vector<llm::Message>{llm::Message::user("earlier question"), text_response("earlier answer").message,
                                         llm::Message::user("review the parser module")};
    };
    // Tells a move from a copy by address. Moving a message keeps the storage of its content, so
    // the pointer stays equal, while a copy must allocate storage of its own.
    auto buffers_of = [](const std::vector<llm::Message>& messages) {
        std::vector<const llm::ContentBlock*> buffers;
        for (const auto& message : messages) buffers.push_back(message.content.data());
        return buffers;
    };
    struct Case {
        const char* entry;
        bool handed_over;
    };
    for (const Case& c : {Case{"execute_loop", true}, Case{"execute_loop", false}, Case{"execute_from_messages", true},
                          Case{"execute_from_messages", false}}) {
        SCOPED_TRACE(std::string(c.entry) + (c.handed_over ? " handed over" : " kept"));
        client = std::make_shared<ScriptedClient>();
        loop.llm_client = client;
        client->stream_script.push_back(ScriptedCall::streamed(text_response("Sure.")));
        std::vector<llm::Message> history = history_of();
        const std::vector<const llm::ContentBlock*> before = buffers_of(history);
        const bool from_messages = std::string_view(c.entry) == "execute_from_messages";
        auto [sender, receiver] = rt::channel<AgentEvent>(64);
        // Handing over moves the vector with its messages, after which history must not be read;
        // keeping makes a copy. Only the kept case looks at history again below.
        std::vector<llm::Message> given = c.handed_over ? std::move(history) : history;
        base::Result<AgentResult> result =
            from_messages ? rt::block_on(loop.execute_from_messages(std::move(given), std::nullopt, std::move(sender),
                                                                    std::nullopt))
                                .value()
                          : rt::block_on(loop.execute_loop(std::move(given), "and the lexer", std::nullopt,
                                                           std::move(sender), {}, std::nullopt, true))
                                .value();
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(client->calls().size(), 1u);
        const RecordedCall call = client->calls()[0];
        // execute_loop adds its prompt as a fourth message, whereas execute_from_messages sends
        // the three it was given.
        ASSERT_EQ(call.messages.size(), from_messages ? 3u : 4u);
        EXPECT_EQ(call.messages[2].text(), "review the parser module");
        // Only the first three addresses are compared, since a fourth would belong to the added
        // prompt, which is not in before.
        const std::vector<const llm::ContentBlock*> seen(call.block_buffers.begin(), call.block_buffers.begin() + 3);
        if (c.handed_over) {
            EXPECT_EQ(seen, before);
        } else {
            for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(seen[i], before[i]) << i;
            EXPECT_EQ(history, history_of());
        }
        EXPECT_EQ(result->messages.size(), call.messages.size() + 1);
    }
}

TEST_F(LoopTest, FailedRunLeavesTheCallersHistoryAlone) {
    std::vector<llm::Message> history = {llm::Message::user("earlier")};
    // With a threshold of 1 and nothing scripted, the first failed model call ends the run without
    // a wait.
    loop.config.circuit_breaker_threshold = 1;
    RunOutcome out = run("now", false, "s1", {}, history);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(history.size(), 1u);
}

TEST_F(LoopTest, GenerateHooksCarryTheTurnPromptAndABlockChangesNothing) {
    auto hooks = std::make_shared<ScriptedHooks>();
    // The two scripted answers pull in different directions. The rewritten prompt is passed on to
    // the generate_start hook but not to the model, and the block from generate_start does not
    // stop the call, so the run still succeeds.
    hooks->answers[hooks::HookEventType::pre_prompt] =
        hooks::HookResult::continue_with(nlohmann::json{{"prompt", "rewritten prompt"}});
    hooks->answers[hooks::HookEventType::generate_start] = hooks::HookResult{hooks::HookResult::Block{"no"}};
    loop.config.hook_executor = hooks;
    loop.config.tools = {llm::ToolDefinition{"read", "Read a file", nlohmann::json::object()},
                         llm::ToolDefinition{"web_search", "Search the web", nlohmann::json::object()}};
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Done.")));
    RunOutcome out = run("original prompt");
    ASSERT_TRUE(out.result);
    // The model receives the caller's prompt; the hooks see the rewritten one.
    EXPECT_EQ(client->calls()[0].messages.back().text(), "original prompt");
    std::vector<hooks::HookEventType> order;
    for (const auto& event : hooks->fired()) {
        order.push_back(event.event_type());
        if (auto* start = std::get_if<hooks::GenerateStartEvent>(&event)) {
            EXPECT_EQ(start->prompt, "rewritten prompt");
            EXPECT_EQ(start->available_tools, (std::vector<std::string>{"read", "web_search"}));
            EXPECT_EQ(start->session_id, "s1");
        }
        if (auto* end = std::get_if<hooks::GenerateEndEvent>(&event)) {
            EXPECT_EQ(end->response_text, "Done.");
            EXPECT_EQ(end->usage.total_tokens, 15);
        }
        if (auto* pre = std::get_if<hooks::PrePromptEvent>(&event)) {
            EXPECT_EQ(pre->prompt, "original prompt");
        }
    }
    // The whole order is compared, so this run fires these three hooks once each and no other
    // kind.
    EXPECT_EQ(order, (std::vector<hooks::HookEventType>{hooks::HookEventType::pre_prompt,
                                                         hooks::HookEventType::generate_start,
                                                         hooks::HookEventType::generate_end}));
}

// A history of `n` messages: user/assistant text pairs, with one tool call and its result at
// positions `call_at` and `call_at + 1` when given.
std::vector<llm::Message> history_of(std::size_t n, std::optional<std::size_t> call_at = std::nullopt) {
    std::vector<llm::Message> messages;
    for (std::size_t i = 0; i < n; ++i) {
        // The call and its result take the places of the pair that would stand there, so the total
        // remains n. With n = 30 and call_at = 11, message 11 is the call, message 12 its result,
        // and the rest keep their even or odd roles.
        if (call_at && i == *call_at) {
            messages.push_back(tool_response({ToolCall{"t1", "read", {{"path", "x"}}}}).message);
        } else if (call_at && i == *call_at + 1) {
            messages.push_back(llm::Message::tool_result("t1", "contents", false));
        } else if (i % 2 == 0) {
            messages.push_back(llm::Message::user("question " + std::to_string(i)));
        } else {
            messages.push_back(text_response("answer " + std::to_string(i)).message);
        }
    }
    return messages;
}

TEST_F(LoopTest, AutoCompactionAtTheThresholdSummarisesTheMiddle) {
    loop.config.auto_compact = true;
    // 160000 of 200000 is exactly the 0.8 threshold.
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Compacted answer.", 160000)));
    client->complete_script.push_back(ScriptedCall::ok(text_response("## Goal\nsummary")));
    RunOutcome out = run("continue", true, "s1", {}, history_of(30));
    ASSERT_TRUE(out.result);
    const ContextCompactedEvent* compacted = find_event<ContextCompactedEvent>(out.events);
    ASSERT_NE(compacted, nullptr);
    // The 30 earlier messages, the prompt and the answer make 32. Compaction runs after the turn,
    // so the answer is already counted.
    EXPECT_EQ(compacted->before_messages, 32u);
    // The plain cut keeps the last 20 messages, so 3 others stand in front of them.
    EXPECT_EQ(compacted->after_messages, 23u);
    EXPECT_FLOAT_EQ(compacted->percent_before, 0.8f);
    EXPECT_EQ(out.result->messages.size(), 23u);
    // The summary request is a plain call without tools or system prompt.
    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].streaming);
    EXPECT_FALSE(calls[1].system.has_value());
}

TEST_F(LoopTest, AutoCompactionBelowTheThresholdDoesNothing) {
    loop.config.auto_compact = true;
    // 159999 of 200000 is 0.799995, one token short of the threshold. No summary is scripted, as
    // none may be asked for.
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Answer.", 159999)));
    RunOutcome out = run("continue", true, "s1", {}, history_of(30));
    ASSERT_TRUE(out.result);
    for (const auto& kind : kinds(out.events)) EXPECT_NE(kind, "context_compacted");
    EXPECT_EQ(out.result->messages.size(), 32u);
}

TEST_F(LoopTest, AutoCompactionKeepsAToolCallBesideItsResult) {
    loop.config.auto_compact = true;
    // 32 messages after the turn; the plain cut keeps the last 20 (index 12 on). Put the call at 11
    // and its result at 12, so the cut would fall between them.
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Answer.", 190000)));
    client->complete_script.push_back(ScriptedCall::ok(text_response("summary")));
    RunOutcome out = run("continue", true, "s1", {}, history_of(30, 11));
    ASSERT_TRUE(out.result);
    const auto& messages = out.result->messages;
    EXPECT_LT(messages.size(), 32u);
    // Every tool result still has its call before it.
    std::set<std::string> calls_seen;
    // Ids of calls are collected while walking forward, so a result passes only if its call stands
    // earlier in the history. This checks the order as well as the presence.
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            if (auto* use = std::get_if<llm::ToolUseBlock>(&block)) calls_seen.insert(use->id);
            if (auto* result = std::get_if<llm::ToolResultBlock>(&block)) {
                EXPECT_TRUE(calls_seen.count(result->tool_use_id)) << "result without its call";
            }
        }
    }
}

TEST_F(LoopTest, FailedSummaryStillReportsTheAttempt) {
    loop.config.auto_compact = true;
    // A threshold of 0 is reached by any usage, so this short answer is enough to start a
    // compaction.
    loop.config.auto_compact_threshold = 0.0f;
    client->stream_script.push_back(ScriptedCall::streamed(text_response("Answer.")));
    client->complete_script.push_back(ScriptedCall::fail());
    RunOutcome out = run("continue", true, "s1", {}, history_of(30));
    ASSERT_TRUE(out.result);
    const ContextCompactedEvent* compacted = find_event<ContextCompactedEvent>(out.events);
    ASSERT_NE(compacted, nullptr);
    // The summary call fails, so the messages stay as they were and the event reports the same
    // count twice. The run succeeds all the same.
    EXPECT_EQ(compacted->before_messages, compacted->after_messages);
}

}  // namespace
}  // namespace zelvor::core::agent

namespace zelvor::core::agent {
namespace {

// A tool that answers "pong", after `delay_ms` when given.
class PingTool final : public tools::Tool {
public:
    std::string name() const override { return "ping"; }
    std::string description() const override { return "Answers pong"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json& args,
                                                      const tools::ToolContext&) const override {
        // Awaiting the sleep suspends the tool instead of blocking the thread, which lets a cancel
        // take effect during the delay.
        if (args.contains("delay_ms")) co_await rt::sleep(std::chrono::milliseconds(args["delay_ms"].get<int>()));
        co_return tools::ToolOutput::success("pong");
    }
};

class DirectToolTurnTest : public LoopTest {
protected:
    // The LoopTest constructor has already run and installed the scripted tool turn, so this body
    // replaces it. Tests built on this class send their calls through the real executor, which
    // therefore needs a workspace, a permission checker and a registered tool.
    DirectToolTurnTest() {
        loop.tool_turn_runner = nullptr;  // the default runner: the tool-call pipeline
        auto allow_all = std::make_shared<permissions::PermissionPolicy>();
        allow_all->enabled = false;  // a disabled policy allows every call
        loop.config.permission_checker = allow_all;
        loop.tool_executor = tools::ToolExecutor::new_with_options(workspace.root().string(), std::nullopt, 100,
                                                                   1 << 20);
        loop.tool_executor->registry()->register_tool(std::make_shared<PingTool>());
    }
};

TEST_F(DirectToolTurnTest, RunsTheCallAndFeedsItsResultBack) {
    client->complete_script.push_back(ScriptedCall::ok(tool_response({ToolCall{"p1", "ping", nlohmann::json::object()}})));
    client->complete_script.push_back(ScriptedCall::ok(text_response("Got pong.")));
    RunOutcome out = run("ping it", false);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(out.result->tool_calls_count, 1u);
    // Index 2 follows the prompt and the assistant's tool call. Its single block names the call it
    // answers by the id "p1", which links result and request.
    const auto& result_message = out.result->messages[2];
    ASSERT_EQ(result_message.content.size(), 1u);
    auto* block = std::get_if<llm::ToolResultBlock>(&result_message.content[0]);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->tool_use_id, "p1");
    EXPECT_EQ(std::get<std::string>(block->content), "pong");
}

TEST_F(DirectToolTurnTest, CancellationDuringATool) {
    // The tool would sleep for 60 seconds. Ending within the 10 seconds checked below, after a
    // cancel at 100 ms, shows that the sleep was cut short and not waited out.
    client->complete_script.push_back(ScriptedCall::ok(tool_response({ToolCall{"p1", "ping", {{"delay_ms", 60000}}}})));
    rt::CancellationToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    RunOutcome out = run("ping slowly", false, "s1", token);
    canceller.join();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "Operation cancelled by user");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zelvor::core::agent
