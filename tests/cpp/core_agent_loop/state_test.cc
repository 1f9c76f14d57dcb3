// The loop state's guards and the completion helpers.
#include <functional>
#include <regex>
#include <gtest/gtest.h>

#include "core/agent/loop/agent_loop.h"
#include "core/agent/loop/execution_state.h"

namespace zelvor::core::agent {
namespace {

// The limit itself is still allowed: turn 50 of 50 passes and turn 51 is the first to be refused.
TEST(ExecutionLoopStateTest, TurnLimitComparesByGreaterThan) {
    ExecutionLoopState state({});
    state.turn = 50;
    EXPECT_FALSE(state.turn_limit_error(50));
    state.turn = 51;
    EXPECT_EQ(state.turn_limit_error(50), "Max tool rounds (50) exceeded");
}

TEST(ExecutionLoopStateTest, TimeoutMessageNamesSecondsAndCompletedTurns) {
    ExecutionLoopState state({});
    // The turn under way is not counted as completed, so turn 3 reports 2.
    state.turn = 3;
    EXPECT_FALSE(state.check_execution_timeout(std::nullopt));
    // Moving the start back avoids sleeping. Both figures are cut to whole seconds: 1600 ms and
    // the limit of 1500 ms each read as 1. The test has 400 ms to spare before the elapsed time
    // would read 2.
    state.set_started_at(std::chrono::steady_clock::now() - std::chrono::milliseconds(1600));
    EXPECT_EQ(state.check_execution_timeout(1500),
              "Execution timeout after 1 seconds (limit: 1 seconds). Completed 2 turns.");
    EXPECT_FALSE(state.check_execution_timeout(60000));
    // Before the first turn the count has to stay at 0; taking one away from zero must not wrap
    // round.
    state.turn = 0;
    EXPECT_TRUE(state.check_execution_timeout(1500)->ends_with("Completed 0 turns."));
}

TEST(ExecutionLoopStateTest, SubSecondLimitsAreToldInMilliseconds) {
    ExecutionLoopState state({});
    state.turn = 2;
    state.set_started_at(std::chrono::steady_clock::now() - std::chrono::milliseconds(900));
    std::optional<std::string> message = state.check_execution_timeout(700);
    ASSERT_TRUE(message);
    // The clock runs on between setting the start and the check, so the elapsed part may be 900 to
    // 999 or have four digits and more. The limit is fixed and is matched exactly.
    EXPECT_TRUE(std::regex_match(*message, std::regex("Execution timeout after (9\\d\\d|\\d{4,}) milliseconds \\(limit: "
                                                      "700 milliseconds\\)\\. Completed 1 turns\\.")))
        << *message;
    // A whole second and more keeps the seconds.
    state.set_started_at(std::chrono::steady_clock::now() - std::chrono::milliseconds(2100));
    EXPECT_EQ(state.check_execution_timeout(1000),
              "Execution timeout after 2 seconds (limit: 1 seconds). Completed 1 turns.");
}

// A prompt sent in other words than the user's is put back in what the run leaves, wherever compaction
// moved it (a kept head stays, a kept tail shifts); summarised away, nothing is put back.
TEST(ExecutionLoopStateTest, APromptSentInOtherWordsIsRecordedInTheUsersOwn) {
    // Messages are compared by their text alone, which keeps the tables below readable.
    auto texts = [](const std::vector<llm::Message>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.text());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> before;  // the history before the prompt
        // Stands in for compaction: takes the texts before it and returns those after it. Null
        // means that the run was not compacted.
        std::function<std::vector<std::string>(std::vector<std::string>)> compact;
        std::vector<std::string> recorded;
    };
    // In the kept tail the list before is h1, h2, h3, polished, a1 and after it h1, summary,
    // polished, a1. The prompt moves from index 3 to index 2 but stays second from the end. In the
    // kept head it is at index 0 both times.
    const std::vector<Case> cases = {
        {"not compacted", {"h1"}, nullptr, {"h1", "mine", "a1"}},
        {"in the kept head", {}, [](std::vector<std::string> m) { return std::vector<std::string>{m[0], "summary", m[2]}; },
         {"mine", "summary", "a2"}},
        {"in the kept tail", {"h1", "h2", "h3"},
         [](std::vector<std::string> m) { return std::vector<std::string>{m[0], "summary", m[3], m[4]}; },
         {"h1", "summary", "mine", "a1"}},
        {"summarised away", {"h1"}, [](std::vector<std::string> m) { return std::vector<std::string>{m[0], "summary"}; },
         {"h1", "summary"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<llm::Message> history;
        for (const auto& t : c.before) history.push_back(llm::Message::user(t));
        ExecutionLoopState state(history);
        // From here on the messages hold "polished", while "mine" is kept aside for the record.
        state.send_prompt_as(llm::Message::user("mine"), "polished");
        state.messages.push_back(llm::Message::user("a1"));
        // This case needs a message between the prompt and the tail, so that the summary has
        // something to replace.
        if (c.name == std::string("in the kept head")) state.messages.push_back(llm::Message::user("a2"));
        if (c.compact) {
            // The length has to be taken before the list is replaced: relocate_prompt is called
            // afterwards and needs the old size to tell how far a kept tail has shifted.
            const std::size_t before = state.messages.size();
            std::vector<llm::Message> compacted;
            // The messages are built anew from their texts, so the prompt has to be found again
            // without relying on the old objects.
            for (const auto& t : c.compact(texts(state.messages))) compacted.push_back(llm::Message::user(t));
            state.messages = std::move(compacted);
            state.relocate_prompt(before);
        }
        for (const auto& t : texts(state.messages)) EXPECT_NE(t, "mine");  // the model is sent the other words
        EXPECT_EQ(texts(state.recorded_messages()), c.recorded);
        // Both ways out must give the same record. finish comes last because it consumes the
        // state.
        EXPECT_EQ(texts(std::move(state).finish("done").messages), c.recorded);
    }
}

// With max_parse_retries = 2 the counts 1 and 2 go back to the model as an error message, and
// count 3 is the first above the limit. give_up is empty until then and holds the reason
// afterwards.
TEST(ExecutionLoopStateTest, ParseErrorsGiveUpOnTheThirdInARowAndRestartAfterAGoodCall) {
    ExecutionLoopState state({});
    auto first = state.record_parse_error("bad json", 2);
    EXPECT_EQ(first.message, "Error: bad json");
    EXPECT_FALSE(first.give_up);
    EXPECT_FALSE(state.record_parse_error("bad json", 2).give_up);
    auto third = state.record_parse_error("bad json", 2);
    EXPECT_EQ(third.give_up,
              "LLM produced malformed tool arguments 3 time(s) in a row (max_parse_retries=2); giving up");
    state.consecutive_parse_errors = 0;  // what the pipeline does for a well-formed call
    // The count starts again at 1, so errors on both sides of a good call are not added up.
    auto again = state.record_parse_error("bad", 2);
    EXPECT_EQ(again.count, 1u);
    EXPECT_FALSE(again.give_up);
}

TEST(ExecutionLoopStateTest, DuplicateGuardCountsBothOutcomesAmongTheLastEight) {
    ExecutionLoopState state({});
    nlohmann::json args = {{"path", "a.txt"}};
    // The outcome is part of what is remembered, yet the guard must look past it: ok and error for
    // the same arguments count together. Two entries stay below the threshold of 3, and the third
    // reaches it.
    state.remember_tool_signature("read", args, false);
    state.remember_tool_signature("read", args, true);
    EXPECT_FALSE(state.duplicate_tool_call("read", args, 3));
    state.remember_tool_signature("read", args, false);
    auto dup = state.duplicate_tool_call("read", args, 3);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->count, 3u);
    EXPECT_EQ(dup->message,
              "Tool 'read' has been called 3 times with identical arguments. Aborting to prevent infinite loop. "
              "Consider modifying your approach.");
    // Other arguments for the same tool start from nothing, however often the first ones were
    // used.
    EXPECT_FALSE(state.duplicate_tool_call("read", nlohmann::json{{"path", "b.txt"}}, 3));
    // A tool whose name is a prefix of another does not count.
    EXPECT_FALSE(state.duplicate_tool_call("rea", args, 1));
}

// Without texts a call is remembered by its digest: the guard counts as before, and the signatures
// name the digest instead of holding the arguments.
TEST(ExecutionLoopStateTest, SignaturesWithoutTextsCountAlike) {
    ExecutionLoopState state({});
    state.keeps_signature_texts = false;
    // A megabyte of arguments, the kind of call for which keeping the text in every signature
    // would be costly.
    const nlohmann::json args = {{"content", std::string(1 << 20, 'x')}};
    state.remember_tool_signature("write", args, false);
    state.remember_tool_signature("write", args, true);
    // An entry with other contents stands between the equal ones. It must not count, and it does
    // not break the series either: the guard counts matches, not neighbours.
    state.remember_tool_signature("write", nlohmann::json{{"content", "other"}}, false);
    EXPECT_FALSE(state.duplicate_tool_call("write", args, 3));
    state.remember_tool_signature("write", args, false);
    auto dup = state.duplicate_tool_call("write", args, 3);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->count, 3u);
    // The digest covers only the arguments, so the tool's name still has to match: the same
    // arguments for another tool are no duplicate.
    EXPECT_FALSE(state.duplicate_tool_call("read", args, 1));
    auto signatures = state.recent_tool_signatures();
    ASSERT_EQ(signatures.size(), 4u);
    // The digest is taken over the compact text of the arguments. The second entry was remembered
    // as failed, hence the ending.
    EXPECT_EQ(signatures[1], "write:sha256:" + base::util::Sha256::hex(compact_args(args)) + " => error");
}

TEST(ExecutionLoopStateTest, SignatureMemoryKeepsTheLastEight) {
    ExecutionLoopState state({});
    // Nine calls for eight places: n = 1 drops out, so the oldest left is n = 2 and the newest n =
    // 9. The order of calls is kept.
    for (int i = 1; i <= 9; ++i) state.remember_tool_signature("ls", nlohmann::json{{"n", i}}, false);
    auto signatures = state.recent_tool_signatures();
    ASSERT_EQ(signatures.size(), 8u);
    EXPECT_EQ(signatures.front(), "ls:{\"n\":2} => ok");
    EXPECT_EQ(signatures.back(), "ls:{\"n\":9} => ok");
}

TEST(ExecutionLoopStateTest, FinishMovesTheRunIntoTheResult) {
    ExecutionLoopState state({llm::Message::user("hi")});
    state.total_usage.total_tokens = 7;
    state.total_usage.cache_read_tokens = 3;
    state.tool_calls_count = 2;
    // finish works on an rvalue: the messages move into the result, so the state must not be read
    // afterwards.
    AgentResult result = std::move(state).finish("done");
    EXPECT_EQ(result.text, "done");
    EXPECT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.usage.total_tokens, 7u);
    // The total reaches the result, but the cache count set above does not: the field stays unset.
    EXPECT_FALSE(result.usage.cache_read_tokens);
    EXPECT_EQ(result.tool_calls_count, 2u);
}

TEST(CompletionTest, UnfinishedAnswers) {
    // Three dots or the ellipsis character count as unfinished, two dots do not. The two report
    // texts share their first line, so the second one decides. "LET ME" shows that letter case is
    // ignored, and a text of nothing but white space counts as unfinished.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Here is the plan:", true},
        {"First the parser,", true},
        {"Thinking...", true},
        {"Thinking\u2026", true},
        {"..", false},
        {"All done.", false},
        {"I'll fix it.", true},
        {"   \n\t ", true},
        {"", true},
        {"The report below covers everything.\nWe know it works and the tests pass in every configuration.", true},
        {"The report below covers everything.\nThe tests pass in every configuration we have.", false},
        {"LET ME check.", true},
        // Trailing white space of any script is trimmed before the ending is judged.
        {"Here is the list:\u3000", true},
        {"Here is the list:\u00a0", true},
        {"Thinking...\u2003\u2028", true},
        {"\u3000\u00a0", true},
    };
    for (const auto& [text, unfinished] : cases) {
        EXPECT_EQ(looks_unfinished(text), unfinished) << text;
    }
}

TEST(CompletionTest, ContinuationRespectsTheSwitchTheCountAndTheTurnLimit) {
    // A bare loop without a client is enough: the decision needs only the config, the state, the
    // turn and the text.
    AgentLoop loop;
    loop.config = AgentConfig{};
    ExecutionLoopState state({});
    loop.config.continuation_enabled = false;
    EXPECT_FALSE(loop.inject_continuation_if_needed(state, 1, "Let me look:"));
    loop.config.continuation_enabled = true;
    EXPECT_FALSE(loop.inject_continuation_if_needed(state, 50, "Let me look:"));  // turn limit reached
    EXPECT_TRUE(loop.inject_continuation_if_needed(state, 1, "Let me look:"));
    // Still 1 after three calls: the two refusals neither used up a continuation nor, as the next
    // check shows, left a message behind.
    EXPECT_EQ(state.continuation_count, 1u);
    ASSERT_EQ(state.messages.size(), 1u);
    EXPECT_EQ(state.messages[0].role, "user");
    // Three continuations use up the allowance, even with turns left and a text that would
    // otherwise qualify.
    state.continuation_count = 3;
    EXPECT_FALSE(loop.inject_continuation_if_needed(state, 2, "Let me look:"));
}

// The event names are not the enumerators' names: code_review is announced as the agent "review",
// and plan as the mode "planning".
TEST(CompletionTest, ModeTableAndFinalText) {
    EXPECT_EQ(mode_changed_event(context::AgentStyle::code_review).agent, "review");
    EXPECT_EQ(mode_changed_event(context::AgentStyle::plan).mode, "planning");
    AgentLoop loop;
    EXPECT_EQ(loop.sanitize_final_text(""), "");
}

TEST(ChildRunContextTest, FillsOnlyWhatTheChildLacksButAlwaysTheBreaker) {
    AgentConfig child = AgentConfig::defaults();
    child.circuit_breaker_threshold = 2;
    child.tool_timeout_ms = 10;
    ChildRunContext parent;
    parent.circuit_breaker_threshold = 5;
    parent.tool_timeout_ms = 99;
    parent.max_execution_time_ms = 1000;
    // The child's own tool timeout of 10 stays although the parent has 99, and the missing
    // execution limit is filled with 1000. The breaker threshold alone is overwritten, from 2 to
    // 5.
    parent.apply_to(child);
    EXPECT_EQ(child.circuit_breaker_threshold, 5u);
    EXPECT_EQ(child.tool_timeout_ms, 10u);
    EXPECT_EQ(child.max_execution_time_ms, 1000u);
}

TEST(AgentConfigTest, CopiesShareTheSkillRegistry) {
    AgentConfig base = AgentConfig::defaults();
    AgentConfig a = base;
    AgentConfig b = base;
    EXPECT_NE(a.skill_registry, nullptr);
    // The pointers are compared: copying a config does not clone the registry, so a skill
    // registered through one copy is seen through the other.
    EXPECT_EQ(a.skill_registry, b.skill_registry);
    // These defaults are pinned because runs that set nothing depend on them; the turn limit of 50
    // is also the one named in the messages tested above.
    EXPECT_EQ(base.max_tool_rounds, 50u);
    EXPECT_EQ(base.circuit_breaker_threshold, 3u);
    EXPECT_EQ(base.max_context_tokens, 200000u);
}

}  // namespace
}  // namespace zelvor::core::agent
