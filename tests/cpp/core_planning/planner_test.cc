// The planner: its prompts, the lenient reading of model replies, the local fallbacks and the
// shape of its model calls.
#include <gtest/gtest.h>

#include "core/planning/planner.h"
#include "core_planning/plan_fixture.h"

namespace zelvor::core::planning {
namespace {

using testing::PlanClient;

// Pins each prompt by its size in bytes, so an added or dropped character fails here. A deliberate
// change to a prompt needs its number changed too.
TEST(PlannerPrompts, AreByteExact) {
    EXPECT_EQ(kPlanningPrompt.size(), 385u);
    EXPECT_EQ(kPreAnalysisPrompt.size(), 1846u);
    EXPECT_EQ(kGoalExtractionPrompt.size(), 257u);
    EXPECT_EQ(kEvaluationPrompt.size(), 248u);
    for (std::string_view prompt : {kPlanningPrompt, kPreAnalysisPrompt,
                                    kGoalExtractionPrompt, kEvaluationPrompt}) {
        // Every prompt ends in a newline, doesn't start with a space and never has two blank lines
        // in a row, which is what three newlines together would make.
        EXPECT_EQ(prompt.back(), '\n');
        EXPECT_NE(prompt.front(), ' ');
        EXPECT_EQ(prompt.find("\n\n\n"), std::string_view::npos);
    }
    // The endings tell the model what form to answer in. The evaluation prompt names the three
    // keys that the achievement replies below carry, so the prompt and the parser have to change
    // together.
    EXPECT_TRUE(kPreAnalysisPrompt.ends_with(
        "- Respond with valid JSON only. No markdown fences, comments, or explanation.\n"));
    EXPECT_TRUE(kEvaluationPrompt.ends_with(
        "{\"achieved\": true|false, \"progress\": 0.0-1.0, \"remaining_criteria\": [\"...\"]}\n"));
}

// One reply that covers several optional forms: the first step has no dependencies key, the second
// has a null tool and no success criteria, and "bash" is listed twice among the required tools.
constexpr std::string_view kPlanJson =
    R"({"goal": "add flag", "complexity": "Complex", "steps": [)"
    R"({"id": "s1", "description": "read main", "tool": "read", "success_criteria": "seen"},)"
    R"({"id": "s2", "description": "edit main", "tool": null, "dependencies": ["s1"]}],)"
    R"( "required_tools": ["bash", "read", "bash"]})";

// A reply either becomes a plan (its goal and step ids) or fails with the plan parser's message.
struct PlanReplyCase {
    const char* name;
    std::string reply;
    // An empty list is not the same as nullopt: it expects a readable plan that has no steps.
    std::optional<std::vector<std::string>> ids;  // nullopt: unreadable
    // The cases that leave this out expect medium. Both "simple" and "Huge" do, so complexity
    // names are matched with their case, and an unknown name falls back to medium instead of
    // failing the plan.
    agent::Complexity complexity = agent::Complexity::medium;
};

TEST(PlannerParsing, PlanReplies) {
    const std::string fenced = "Here is the plan:\n```json\n" + std::string(kPlanJson) + "\n```\nGood luck.";
    // Prose and a fence around the object are tolerated, but the object itself is read strictly. A
    // missing complexity, a repeated key or a second object after the first makes the whole reply
    // unreadable, and no partial plan comes back.
    const PlanReplyCase cases[] = {
        {"bare object", std::string(kPlanJson), std::vector<std::string>{"s1", "s2"}, agent::Complexity::complex},
        {"prose and fence", fenced, std::vector<std::string>{"s1", "s2"}, agent::Complexity::complex},
        {"lower-case complexity", R"({"goal":"g","complexity":"simple","steps":[]})", std::vector<std::string>{}},
        {"unknown complexity", R"({"goal":"g","complexity":"Huge","steps":[]})", std::vector<std::string>{}},
        {"empty reply", "", std::nullopt},
        {"no brace", "I cannot plan this.", std::nullopt},
        {"braces reversed", "} nothing {", std::nullopt},
        {"missing complexity", R"({"goal":"g","steps":[]})", std::nullopt},
        {"step without description", R"({"goal":"g","complexity":"Simple","steps":[{"id":"a"}]})", std::nullopt},
        {"wrong type", R"({"goal":"g","complexity":"Simple","steps":{}})", std::nullopt},
        {"duplicate key", R"({"goal":"g","goal":"h","complexity":"Simple","steps":[]})", std::nullopt},
        {"two objects", R"({"goal":"g","complexity":"Simple","steps":[]} {"goal":"h"})", std::nullopt},
        {"malformed", R"({"goal":"g", "complexity": })", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = LlmPlanner::parse_plan_response(c.reply);
        if (!c.ids) {
            // ASSERT, because the error may only be read when there is one. A failure here ends
            // the whole test, so the cases after it don't run.
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().message(), "Failed to parse plan JSON from LLM response");
            EXPECT_TRUE(plan.error().cause().has_value());  // the reader's own error
            continue;
        }
        ASSERT_TRUE(plan) << plan.error().chain();
        std::vector<std::string> ids;
        for (const auto& step : plan->steps) ids.push_back(step.id);
        EXPECT_EQ(ids, *c.ids);
        EXPECT_EQ(plan->complexity, c.complexity);
        // The reply has no such field; the parser has to derive it from the number of steps it
        // read.
        EXPECT_EQ(plan->estimated_steps, ids.size());
    }
}

TEST(PlannerParsing, PlanStepsCarryTheirFields) {
    auto plan = LlmPlanner::parse_plan_response(kPlanJson);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->goal, "add flag");
    // "bash" appears twice in the reply and once in the plan.
    EXPECT_EQ(plan->required_tools, (std::vector<std::string>{"bash", "read"}));
    const agent::Task& first = plan->steps[0];
    EXPECT_EQ(first.content, "read main");
    EXPECT_EQ(first.tool, "read");
    EXPECT_EQ(first.success_criteria, "seen");
    // The reply says nothing about status, so a parsed step has to start out pending.
    EXPECT_EQ(first.status, agent::TaskStatus::pending);
    const agent::Task& second = plan->steps[1];
    // A JSON null means no tool; it is neither an error nor a tool named "null".
    EXPECT_FALSE(second.tool);
    EXPECT_EQ(second.dependencies, (std::vector<std::string>{"s1"}));
    // The list of required tools may be left out, unlike the complexity, whose absence fails the
    // plan in the cases above.
    auto without_tools = LlmPlanner::parse_plan_response(R"({"goal":"g","complexity":"Simple","steps":[]})");
    ASSERT_TRUE(without_tools);
    EXPECT_TRUE(without_tools->required_tools.empty());
}

// Builds the reply by joining strings without JSON escaping, so neither argument may contain a
// quote or a backslash. With `with_optimized` false the key is left out altogether, which the
// parser treats differently from an empty value. The inner execution plan has no goal of its own.
std::string pre_analysis_reply(std::string intent, std::string optimized, bool with_optimized = true) {
    std::string reply = R"({"intent": ")" + intent + R"(", "requires_planning": true,)"
                        R"( "goal": {"description": "make it fast", "success_criteria": ["p99 < 10ms"]},)"
                        R"( "execution_plan": {"complexity": "VeryComplex", "steps": [)"
                        R"({"id": "a", "description": "profile"}]})";
    if (with_optimized) reply += R"(, "optimized_input": ")" + optimized + "\"";
    return reply + "}";
}

TEST(PlannerParsing, PreAnalysisReplies) {
    struct IntentCase {
        std::string intent;
        context::AgentStyle style;
    };
    // Letter case is ignored, so "PLAN" is plan, but spaces and underscores count: " Plan" and
    // "code_review" both end up as general_purpose, while "Code Review" is accepted beside
    // "CodeReview". An unknown intent never fails the reply.
    const IntentCase intents[] = {
        {"CodeReview", context::AgentStyle::code_review},   {"Code Review", context::AgentStyle::code_review},
        {"code_review", context::AgentStyle::general_purpose}, {"PLAN", context::AgentStyle::plan},
        {" Plan", context::AgentStyle::general_purpose},    {"Explore", context::AgentStyle::explore},
        {"verification", context::AgentStyle::verification}, {"whatever", context::AgentStyle::general_purpose},
    };
    for (const auto& c : intents) {
        SCOPED_TRACE(c.intent);
        // The second argument is the user's request, which stands in when the optimized input is
        // empty.
        auto pre = LlmPlanner::parse_pre_analysis_response(pre_analysis_reply(c.intent, "x"), "req");
        ASSERT_TRUE(pre) << pre.error().chain();
        EXPECT_EQ(pre->intent, c.style);
    }

    auto pre = LlmPlanner::parse_pre_analysis_response(pre_analysis_reply("Plan", "make the parser fast"), "req");
    ASSERT_TRUE(pre);
    EXPECT_TRUE(pre->requires_planning);
    EXPECT_EQ(pre->goal.description, "make it fast");
    EXPECT_EQ(pre->goal.success_criteria, (std::vector<std::string>{"p99 < 10ms"}));
    // The plan inside the reply names no goal, so it takes over the description of the goal beside
    // it.
    EXPECT_EQ(pre->execution_plan.goal, "make it fast");
    EXPECT_EQ(pre->execution_plan.complexity, agent::Complexity::very_complex);
    EXPECT_EQ(pre->optimized_input, "make the parser fast");

    // An empty optimized input is replaced by the request, so later stages don't start from an
    // empty text.
    auto empty = LlmPlanner::parse_pre_analysis_response(pre_analysis_reply("Plan", ""), "the request");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->optimized_input, "the request");
    // Two spaces are not empty: the value is kept as it is, with no trimming and no fallback.
    auto blank = LlmPlanner::parse_pre_analysis_response(pre_analysis_reply("Plan", "  "), "the request");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->optimized_input, "  ");

    // Leaving the key out is an error, although an empty value is fine.
    auto missing = LlmPlanner::parse_pre_analysis_response(pre_analysis_reply("Plan", "", false), "req");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to parse pre-analysis JSON from LLM response");
}

TEST(PlannerParsing, GoalAndAchievementReplies) {
    auto goal = LlmPlanner::parse_goal_response(R"(```json
{"description": "ship", "success_criteria": ["built", "tested"]}
```)");
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->description, "ship");
    EXPECT_EQ(goal->success_criteria, (std::vector<std::string>{"built", "tested"}));
    // Not part of the reply, so a freshly read goal has to start as not achieved.
    EXPECT_FALSE(goal->achieved);
    // The criteria are required when a goal is read from a reply, even though a goal made in code
    // can have none, as the last test here does.
    auto no_criteria = LlmPlanner::parse_goal_response(R"({"description": "ship"})");
    ASSERT_FALSE(no_criteria);
    EXPECT_EQ(no_criteria.error().message(), "Failed to parse goal JSON from LLM response");

    struct AchievementCase {
        std::string reply;
        std::optional<float> progress;  // nullopt: unreadable
    };
    // Progress is limited to 0 through 1, so 1.7 becomes 1 and -0.2 becomes 0, and a whole number
    // is as good as a fraction. A missing progress or a string in place of the boolean makes the
    // reply unreadable.
    const AchievementCase cases[] = {
        {R"({"achieved": true, "progress": 1.7})", 1.0f},
        {R"({"achieved": false, "progress": -0.2, "remaining_criteria": ["tests"]})", 0.0f},
        {R"({"achieved": false, "progress": 1})", 1.0f},
        {R"({"achieved": false, "progress": 0.25})", 0.25f},
        {R"({"achieved": false})", std::nullopt},
        {R"({"achieved": "yes", "progress": 0.5})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto verdict = LlmPlanner::parse_achievement_response(c.reply);
        if (!c.progress) {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error().message(), "Failed to parse achievement JSON from LLM response");
            continue;
        }
        ASSERT_TRUE(verdict) << verdict.error().chain();
        EXPECT_FLOAT_EQ(verdict->progress, *c.progress);
    }
    // The remaining criteria may be left out and then read as an empty list, even when the goal
    // isn't achieved.
    auto remaining = LlmPlanner::parse_achievement_response(R"({"achieved": false, "progress": 0.5})");
    ASSERT_TRUE(remaining);
    EXPECT_TRUE(remaining->remaining_criteria.empty());
}

TEST(PlannerParsing, ExtractJson) {
    // With no object to cut out, the trimmed text comes back whole. Extraction therefore reports
    // no error itself; the JSON reader that gets the text does.
    EXPECT_EQ(LlmPlanner::extract_json("  no json here \n"), "no json here");
    // The cut runs to the last closing brace. Stopping at the first would end inside the nested
    // object and give broken JSON.
    EXPECT_EQ(LlmPlanner::extract_json("say {\"a\": {\"b\": 1}} ok"), "{\"a\": {\"b\": 1}}");
    // A closing brace ahead of the opening one encloses nothing, so this too comes back as trimmed
    // text.
    EXPECT_EQ(LlmPlanner::extract_json(" } x { "), "} x {");
    EXPECT_EQ(LlmPlanner::extract_json("{ open"), "{ open");
}

TEST(PlannerFallbacks, PlanSizedByBytes) {
    struct SizeCase {
        std::string text;
        agent::Complexity complexity;
        std::size_t steps;
    };
    std::string sixty_bytes;
    // These are 60 bytes, which makes the plan medium. Counted as 20 characters the text would
    // fall below 50 and come out simple, so this case shows that the size is measured in bytes.
    for (int i = 0; i < 20; ++i) sixty_bytes += "\u4e2d";  // 20 characters of 3 bytes
    // The lengths sit on both sides of each limit: up to 49 bytes gives 2 steps, 50 to 149 gives
    // 4, 150 to 299 gives 7, and 300 or more gives 10. An empty request still gets the smallest
    // plan.
    const SizeCase cases[] = {
        {"", agent::Complexity::simple, 2},
        {std::string(49, 'x'), agent::Complexity::simple, 2},
        {std::string(50, 'x'), agent::Complexity::medium, 4},
        {std::string(149, 'x'), agent::Complexity::medium, 4},
        {std::string(150, 'x'), agent::Complexity::complex, 7},
        {std::string(299, 'x'), agent::Complexity::complex, 7},
        {std::string(300, 'x'), agent::Complexity::very_complex, 10},
        {sixty_bytes, agent::Complexity::medium, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        agent::ExecutionPlan plan = LlmPlanner::fallback_plan(c.text);
        EXPECT_EQ(plan.goal, c.text);
        EXPECT_EQ(plan.complexity, c.complexity);
        EXPECT_EQ(plan.steps.size(), c.steps);
        EXPECT_EQ(plan.estimated_steps, c.steps);
        EXPECT_TRUE(plan.required_tools.empty());
        EXPECT_EQ(plan.get_ready_steps().size(), c.steps);  // nothing depends on anything
    }
    // 60 bytes give a plan of 4 steps, so index 2 exists. Step ids count from 1, which makes it
    // "step-3", and the newline at the end is part of the expected content.
    agent::ExecutionPlan plan = LlmPlanner::fallback_plan(std::string(60, 'y'));
    EXPECT_EQ(plan.steps[2].id, "step-3");
    EXPECT_EQ(plan.steps[2].content, "Execute step 3 of the plan\n");
    EXPECT_FALSE(plan.steps[2].tool);

    agent::AgentGoal goal = LlmPlanner::fallback_goal("fix it");
    EXPECT_EQ(goal.description, "fix it");
    EXPECT_EQ(goal.success_criteria,
              (std::vector<std::string>{"Task is completed successfully", "All requirements are met"}));
}

TEST(PlannerFallbacks, AchievementReadsWholeWordsAndTheirNegations) {
    agent::AgentGoal goal = LlmPlanner::fallback_goal("fix it");
    // Neither 0 nor 1, so the checks below can tell progress that was carried over from progress
    // that was reset or completed. A float holds 0.25 exactly, which lets them compare with plain
    // equality.
    goal.progress = 0.25f;
    struct WordCase {
        std::string state;
        bool achieved;
    };
    // Words have to match whole: "abandoned" and "undone" contain "done" but don't count, and the
    // underscore in "completed_steps" makes it a different word. A negation also works across a
    // word in between, as in "not yet done", and one negative outweighs a success elsewhere, as in
    // "Step 1 completed, step 2 incomplete".
    const WordCase cases[] = {
        {"All COMPLETE.", true},
        {"done", true},
        {"Work finished; tests pass", true},
        {"(done)", true},
        {"Incomplete: two tests fail", false},
        {"Task abandoned", false},
        {"undone", false},
        {"completed_steps=3", false},
        {"still working", false},
        {"", false},
        // The common success forms count; their negations never do.
        {"All steps completed.", true},
        {"Completed", true},
        {"Goal achieved", true},
        {"The build succeeded", true},
        {"Task not completed: the tests fail", false},
        {"Goal not achieved", false},
        {"The refactor is not yet done", false},
        {"It hasn't been finished", false},
        {"Step 1 completed, step 2 incomplete", false},
        {"Work unfinished", false},
        {"Never completed the migration", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        AchievementResult verdict = LlmPlanner::fallback_check_achievement(goal, c.state);
        EXPECT_EQ(verdict.achieved, c.achieved);
        if (c.achieved) {
            EXPECT_EQ(verdict.progress, 1.0f);
            EXPECT_TRUE(verdict.remaining_criteria.empty());
        } else {
            // Without a success word the verdict repeats the goal's own state: its progress is
            // unchanged and all its criteria are still open.
            EXPECT_EQ(verdict.progress, 0.25f);
            EXPECT_EQ(verdict.remaining_criteria, goal.success_criteria);
        }
    }
}

TEST(PlannerCalls, OneUserMessageWithTheOperationsPrompt) {
    PlanClient client;
    // The replies are used up in order, so they have to line up with the four calls below: plan,
    // goal, pre-analysis, achievement.
    client.reply(std::string(kPlanJson));
    client.fail("connection refused");
    // Here the model call succeeds and only its text is unreadable, so the failure has to come
    // from the parser, whereas the reply before it fails in the call itself.
    client.reply("not json");
    client.reply(R"({"achieved": true, "progress": 0.5})");

    agent::AgentGoal goal = agent::AgentGoal::make("ship");
    // This is a coroutine, where the plain return inside ASSERT isn't allowed. It uses EXPECT
    // instead, with an if around each read of an error.
    auto run = [&]() -> rt::Task<void> {
        auto plan = co_await LlmPlanner::create_plan(client, "add a flag");
        EXPECT_TRUE(plan);
        auto failed = co_await LlmPlanner::extract_goal(client, "add a flag");
        EXPECT_FALSE(failed);
        if (!failed) {
            EXPECT_EQ(failed.error().message(), "LLM call failed during goal extraction");
            // The message is only the outermost text; the chain adds the cause after a colon, so
            // the client's own error isn't lost.
            EXPECT_EQ(failed.error().chain(), "LLM call failed during goal extraction: connection refused");
        }
        auto unreadable = co_await LlmPlanner::pre_analyze(client, "add a flag");
        EXPECT_FALSE(unreadable);
        if (!unreadable) {
            EXPECT_EQ(unreadable.error().message(), "Failed to parse pre-analysis JSON from LLM response");
        }
        auto verdict = co_await LlmPlanner::check_achievement(client, goal, "it works");
        EXPECT_TRUE(verdict);
    };
    auto task = run();
    ASSERT_TRUE(rt::block_on(std::move(task)));

    auto calls = client.planner_calls();
    // The failed call is counted too, because the client records a call before it takes a reply.
    ASSERT_EQ(calls.size(), 4u);
    // Listed in the order of the calls above, with goal extraction before pre-analysis, since the
    // loop pairs them up by index.
    const std::string_view prompts[] = {kPlanningPrompt, kGoalExtractionPrompt,
                                        kPreAnalysisPrompt, kEvaluationPrompt};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].system, std::string(prompts[i]));
        ASSERT_EQ(calls[i].messages.size(), 1u);
        EXPECT_EQ(calls[i].messages[0].role, "user");
    }
    EXPECT_EQ(calls[0].messages[0].text(), "add a flag");
    // A goal without criteria leaves the criteria text empty.
    EXPECT_EQ(calls[3].messages[0].text(), "Goal: ship\nSuccess Criteria: \nCurrent State: it works");
    // Changed only after the calls, whose messages were recorded as copies. Several criteria are
    // joined with a semicolon and a space.
    goal.success_criteria = {"built", "tested"};
    EXPECT_EQ(LlmPlanner::achievement_question(goal, "x"), "Goal: ship\nSuccess Criteria: built; tested\nCurrent State: x");
}

}  // namespace
}  // namespace zelvor::core::planning
