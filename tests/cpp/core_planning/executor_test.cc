// The plan executor: sequential steps on the shared conversation, parallel waves with their JSON
// envelope, delegated steps through the task tools, the deadlock warning and cancellation.
#include <thread>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "core/permissions/policy.h"
#include "core_planning/plan_fixture.h"

namespace zelvor::core::planning {
namespace {

using namespace testing;
using agent::TaskStatus;

// Gives the ids in the order the steps ended, which can differ from both plan order and start
// order when steps run in parallel.
std::vector<std::string> step_end_ids(const std::vector<AgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events_of<agent::StepEndEvent>(events)) out.push_back(e.step_id);
    return out;
}

// Matches on the start of the message and leaves other warnings out, so a test can check the
// deadlock warning without listing everything a run may log.
std::vector<std::string> warnings(const base::log::CaptureSink& sink, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) {
        if (e.level == base::log::Level::warn && e.message.rfind(prefix, 0) == 0) out.push_back(e.message);
    }
    return out;
}

class ExecutorTest : public PlanLoopTest {};

TEST_F(ExecutorTest, DependentStepsRunInOrderOnTheSharedConversation) {
    // The key is the step's position in the plan, not its turn in running: position 2 is step "a",
    // which runs first.
    client->step_tools[2] = "grep";
    loop.config.goal_tracking = true;
    // Listed out of running order on purpose. The dependencies give a, b, c while the positions
    // are 2, 3, 1, so a mix-up of the two orders shows in the checks below.
    agent::ExecutionPlan plan = plan_of({step("c", "write the fix", {"b"}), step("a", "read the code"),
                                         step("b", "find the bug", {"a"})});
    std::vector<llm::Message> history{llm::Message::user("earlier")};
    Outcome out = run_plan(plan, true, rt::CancellationToken(), history);
    ASSERT_TRUE(out.result) << out.result.error().message();

    EXPECT_EQ(step_end_ids(out.events), (std::vector<std::string>{"a", "b", "c"}));
    for (const auto& end : events_of<agent::StepEndEvent>(out.events)) EXPECT_EQ(end.status, TaskStatus::completed);
    auto starts = events_of<agent::StepStartEvent>(out.events);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0].step_number, 2u);  // position in the plan, not order of running
    EXPECT_EQ(starts[0].total_steps, 3u);
    EXPECT_EQ(starts[0].description, "read the code");
    // One progress event per finished step; the last one reports 3 of 3, which is 1.0.
    auto progress = events_of<agent::GoalProgressEvent>(out.events);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[2].completed_steps, 3u);
    EXPECT_FLOAT_EQ(progress[2].progress, 1.0f);
    // `tasks[0]` is step "c", the last to run. It is pending in the first update and completed in
    // the last one, so the updates span the whole plan.
    auto updates = events_of<agent::TaskUpdatedEvent>(out.events);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front().session_id, "s1");
    EXPECT_EQ(updates.front().tasks[0].status, TaskStatus::pending);
    EXPECT_EQ(updates.back().tasks[0].status, TaskStatus::completed);
    for (const auto& kind : kinds(out.events)) EXPECT_NE(kind, "agent_end");  // step runs send none

    // The first turn sees the earlier history and the plan message; each later step sees all before it.
    const auto turns = client->turns();
    ASSERT_EQ(turns.size(), 4u);  // step a takes two turns around its tool call
    EXPECT_EQ(turns[0].messages[0].text(), "earlier");
    // The plan message numbers the steps in plan order, and the step prompts use the same numbers:
    // the first prompt says step 2 and the last says step 1.
    EXPECT_EQ(turns[0].messages[1].text(),
              "Goal: ship it\n\nExecute the following plan step by step:\n1. write the fix\n2. read the code\n"
              "3. find the bug\n");
    EXPECT_EQ(turns[0].messages.back().text(), "Execute step 2: read the code\n");
    EXPECT_EQ(turns[3].messages.back().text(), "Execute step 1: write the fix\n");
    EXPECT_EQ(tool_turn->seen(), (std::vector<std::string>{"grep"}));

    const agent::AgentResult& result = *out.result;
    EXPECT_EQ(result.text, "step 1 done");
    EXPECT_EQ(result.tool_calls_count, 1u);
    // Four turns at the 15 tokens the scripted client reports for a turn; the result adds up the
    // usage of all three steps.
    EXPECT_EQ(result.usage.total_tokens, 4u * 15u);
    EXPECT_FALSE(result.usage.cache_read_tokens);
    // The last turn was sent everything before it, and the result adds just the answer to that
    // turn.
    EXPECT_EQ(result.messages.size(), turns[3].messages.size() + 1);
    EXPECT_EQ(plan.steps[0].status, TaskStatus::pending);  // the caller's plan is untouched
}

TEST_F(ExecutorTest, AFailedStepLeavesNoTraceAndBlocksItsDependents) {
    client->failing_steps = {2};
    // "b" fails, so "c" can't start, and "d" names an id that no step has. That leaves the two
    // pending steps the warning counts, and only "a" and "b" send a step end.
    agent::ExecutionPlan plan = plan_of({step("a", "first"), step("b", "second", {"a"}), step("c", "third", {"b"}),
                                         step("d", "orphan", {"nobody"})});
    base::log::CaptureSink sink;
    Outcome out = run_plan(plan);
    ASSERT_TRUE(out.result) << out.result.error().message();
    auto ends = events_of<agent::StepEndEvent>(out.events);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].status, TaskStatus::failed);
    // A failed step does not fail the plan: the result is a success and its text is the last
    // answer of a step that completed.
    EXPECT_EQ(out.result->text, "step 1 done");
    for (const auto& message : out.result->messages) EXPECT_NE(message.text(), "Execute step 2: second\n");
    EXPECT_EQ(warnings(sink, "Plan deadlock"),
              (std::vector<std::string>{"Plan deadlock detected: 2 pending steps with unresolvable dependencies"}));
}

TEST_F(ExecutorTest, ParallelWaveReportsOneEnvelope) {
    // Step 2 finishes long after step 3, so their step_end events come in finishing order.
    client->step_delays[2] = std::chrono::milliseconds(800);
    client->failing_steps = {4};
    // "root" runs alone, then x, y and z form one wave. "join" depends on x and y but not on z, so
    // the failure of z does not hold it back.
    agent::ExecutionPlan plan = plan_of({step("root", "prepare"), step("x", "left", {"root"}),
                                         step("y", "right", {"root"}), step("z", "broken", {"root"}),
                                         step("join", "merge", {"x", "y"})});
    Outcome out = run_plan(plan);
    ASSERT_TRUE(out.result) << out.result.error().message();

    auto ends = step_end_ids(out.events);
    // The order of y and z, at indexes 1 and 2, is left unchecked because both end quickly and
    // either may be first.
    ASSERT_EQ(ends.size(), 5u);
    EXPECT_EQ(ends[0], "root");
    EXPECT_EQ(ends[4], "join");
    EXPECT_EQ(ends[3], "x");  // the slow one ends last in its wave

    // The wave's three runs each see the plan so far plus their own prompt, nothing of each other.
    std::string envelope;
    for (const auto& message : out.result->messages) {
        if (message.text().rfind("{\"steps\"", 0) == 0) envelope = message.text();
    }
    // The entries stand in plan order although x finished last. An `error` key appears just for
    // the failed step, and the keys are sorted by name, which lets the test compare the text
    // exactly.
    EXPECT_EQ(envelope,
              R"({"steps":[{"status":"completed","step_id":"x","step_number":2,"summary":"step 2 done"},)"
              R"({"status":"completed","step_id":"y","step_number":3,"summary":"step 3 done"},)"
              R"({"error":"broken tool","status":"failed","step_id":"z","step_number":4,"summary":""}],)"
              R"("type":"parallel_results"})");
    for (const auto& message : out.result->messages) {
        EXPECT_NE(message.text(), "Execute step 2: left\n");  // run conversations are not merged
    }
    for (const auto& turn : client->turns()) {
        // Picks out the turn of "join". The envelope comes right before its prompt, and that is
        // how a later step learns what the wave did.
        if (current_step(turn.messages) == 5) {
            EXPECT_EQ(turn.messages.back().text(), "Execute step 5: merge\n");
            EXPECT_EQ(turn.messages[turn.messages.size() - 2].text(), envelope);
        }
    }
    // Two completed wave runs and root and join: four runs of one turn each.
    EXPECT_EQ(out.result->usage.total_tokens, 4u * 15u);
}

TEST_F(ExecutorTest, DelegatedStepsGoThroughTheTaskTools) {
    task_tool->output = "  child says hi  ";
    parallel_tool->output = "both done";
    parallel_tool->metadata = nlohmann::json{{"children", 2}};
    // The tool name of step "one" has white space around it and must still be delegated. Steps
    // "two" and "three" both wait on "one", so they become ready together.
    agent::ExecutionPlan plan = plan_of({step("one", "Review the parser", {}, " task\n"),
                                         step("two", "write tests", {"one"}, "task"),
                                         step("three", "find callers", {"one"}, "parallel_task")});
    plan.steps[1].success_criteria = "all green";
    Outcome out = run_plan(plan);
    ASSERT_TRUE(out.result) << out.result.error().message();

    auto single = task_tool->calls();
    ASSERT_EQ(single.size(), 1u);
    // "Review" in the description selects the review agent. No success criteria are set, so the
    // prompt goes straight from the task to the closing request.
    EXPECT_EQ(single[0],
              (nlohmann::json{{"agent", "review"},
                              {"description", "Review the parser"},
                              {"prompt", "Execute plan step 1/3.\n\nTask:\nReview the parser\n\nReturn a compact "
                                         "result with summary, evidence, risks, and confidence."}}));
    EXPECT_EQ(task_tool->sessions()[0], "s1");
    auto wave = parallel_tool->calls();
    ASSERT_EQ(wave.size(), 1u);  // two delegable ready steps: one parallel_task call
    // "two" asks for `task` and "three" for `parallel_task`, yet both travel in the same call: in
    // a wave the steps are batched whichever of the two tools they name.
    ASSERT_EQ(wave[0]["tasks"].size(), 2u);
    EXPECT_EQ(wave[0]["tasks"][0]["agent"], "verification");
    EXPECT_EQ(wave[0]["tasks"][0]["prompt"],
              "Execute plan step 2/3.\n\nTask:\nwrite tests\n\nSuccess criteria:\nall green\n\nReturn a compact "
              "result with summary, evidence, risks, and confidence.");
    EXPECT_EQ(wave[0]["tasks"][1]["agent"], "explore");
    EXPECT_TRUE(client->turns().empty());
    // The single call and the wave's call make two; the wave counts once although it carries two
    // steps.
    EXPECT_EQ(out.result->tool_calls_count, 2u);

    // Each delegated call has its own plan call id on tool_start and tool_end.
    auto tool_starts = events_of<agent::ToolStartEvent>(out.events);
    auto tool_ends = events_of<agent::ToolEndEvent>(out.events);
    ASSERT_EQ(tool_starts.size(), 2u);
    ASSERT_EQ(tool_ends.size(), 2u);
    EXPECT_EQ(tool_starts[0].id.rfind("plan-task-", 0), 0u);
    // The prefix has 10 characters and the generated part 36, so the id is 46 long. Only the
    // length is checked because the generated part differs from call to call.
    EXPECT_EQ(tool_starts[0].id.size(), std::string("plan-task-").size() + 36);
    EXPECT_EQ(tool_starts[1].id.rfind("plan-parallel_task-", 0), 0u);
    EXPECT_EQ(tool_ends[1].id, tool_starts[1].id);

    const auto& messages = out.result->messages;
    ASSERT_EQ(messages.size(), 4u);  // plan message, step one's answer, the wave's answer, the envelope
    EXPECT_EQ(messages[1].role, "assistant");
    // The tool's output is kept as it came, with the spaces at both ends.
    EXPECT_EQ(messages[1].text(), "  child says hi  ");
    EXPECT_EQ(messages[2].text(), "both done");
    // The wave made one call and got one output, so both entries repeat the same `summary` and
    // `data`.
    EXPECT_EQ(messages[3].text(),
              R"({"steps":[{"data":{"children":2},"status":"completed","step_id":"two","step_number":2,)"
              R"("summary":"both done"},{"data":{"children":2},"status":"completed","step_id":"three",)"
              R"("step_number":3,"summary":"both done"}],"type":"parallel_results"})");
    // The result's text is the answer of the wave's call, not the envelope that follows it.
    EXPECT_EQ(out.result->text, "both done");
}

// Delegated steps take the loop's own gated path whatever runner carries the loop's calls, also a
// session's loop, which has none of its own.
TEST_F(ExecutorTest, DelegatedCallsPassTheSafetyGate) {
    // Allows everything except `task`, so a denial can come only from the explicit rule and not
    // from the default.
    auto policy = std::make_shared<permissions::PermissionPolicy>();
    policy->default_decision = permissions::PermissionDecision::allow;
    policy->deny_all({"task"});
    loop.config.permission_checker = policy;
    // Runs the same plan with a recording runner and with none, and both must end in the same
    // denial without reaching the tool.
    const std::vector<std::shared_ptr<agent::ToolTurnRunner>> runners = {tool_turn, nullptr};
    for (const auto& runner : runners) {
        SCOPED_TRACE(runner ? "recording runner" : "no runner");
        loop.tool_turn_runner = runner;
        agent::ExecutionPlan plan = plan_of({step("one", "do it", {}, "task"), step("two", "then this", {"one"})});
        Outcome out = run_plan(plan);
        ASSERT_TRUE(out.result) << out.result.error().message();
        EXPECT_TRUE(task_tool->calls().empty());
        auto denied = events_of<agent::PermissionDeniedEvent>(out.events);
        ASSERT_EQ(denied.size(), 1u);
        EXPECT_EQ(denied[0].tool_name, "task");
        // The three events come directly after one another. A denied call still gets its start and
        // its end, so a listener that pairs them is not left with an open call.
        EXPECT_EQ(kinds(out.events)[3], "tool_start");
        EXPECT_EQ(kinds(out.events)[4], "permission_denied");
        EXPECT_EQ(kinds(out.events)[5], "tool_end");
        // A failed delegation leaves its error text in the conversation, unlike a failed model
        // step, whose messages are dropped.
        EXPECT_EQ(out.result->messages[1].text(),
                  "Delegated plan step 'do it' failed:\nPermission denied: Tool 'task' is blocked by permission policy.");
        auto ends = events_of<agent::StepEndEvent>(out.events);
        ASSERT_EQ(ends.size(), 1u);  // "two" waits on a failed step
        EXPECT_EQ(ends[0].status, TaskStatus::failed);
        // The denied call is counted as well, although the tool never ran.
        EXPECT_EQ(out.result->tool_calls_count, 1u);
    }
}

TEST_F(ExecutorTest, DuplicateIdsAreTakenUpOnceAndEndWithTheWarning) {
    agent::ExecutionPlan plan = plan_of({step("a", "first"), step("a", "second"), step("b", "third")});
    base::log::CaptureSink sink;
    Outcome out = run_plan(plan);
    ASSERT_TRUE(out.result) << out.result.error().message();
    // The first "a" and "b" form one wave; the second "a" is never taken up.
    auto ends = step_end_ids(out.events);
    // Both steps run in the same wave and may end in either order, so the ids are sorted before
    // they are compared.
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(client->turns().size(), 2u);
    EXPECT_EQ(warnings(sink, "Plan deadlock"),
              (std::vector<std::string>{"Plan deadlock detected: 1 pending steps with unresolvable dependencies"}));
}

TEST_F(ExecutorTest, EmptyPlanWithoutSender) {
    std::vector<llm::Message> history{llm::Message::user("hi")};
    // The answer has two text blocks, and the result joins them with a line break. With no steps
    // to run, the result's text is this earlier assistant answer, found behind the plan message
    // that now ends the conversation.
    llm::Message answer;
    answer.role = "assistant";
    answer.content.push_back(llm::ContentBlock::Text{"line one"});
    answer.content.push_back(llm::ContentBlock::Text{"line two"});
    history.push_back(answer);
    // The goal text carries the template's own `{steps}` marker. The step list is filled in after
    // the goal, so the marker inside the goal is replaced too; the list is empty here, which
    // leaves two spaces between "with" and "inside".
    agent::ExecutionPlan plan = plan_of({}, "goal with {steps} inside");
    Outcome out = run_plan(plan, false, rt::CancellationToken(), history);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->text, "line one\nline two");
    EXPECT_EQ(out.result->messages.back().text(),
              "Goal: goal with  inside\n\nExecute the following plan step by step:\n\n");
}

TEST_F(ExecutorTest, CancelDuringTheFirstStepStopsThePlan) {
    // Every step has a tool of its own, so the names seen show which steps got going. The tool
    // turn takes 30 seconds and the cancel comes after 200 ms, while the first step is still
    // waiting.
    client->step_tools = {{1, "slow_one"}, {2, "tool_two"}, {3, "tool_three"}};
    tool_turn->delay = std::chrono::seconds(30);
    agent::ExecutionPlan plan = plan_of({step("a", "one"), step("b", "two", {"a"}), step("c", "three", {"b"})});
    rt::CancellationToken token;
    std::jthread canceller = cancel_after(token, std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    Outcome out = run_plan(plan, true, token);
    canceller.join();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "Operation cancelled by user");
    EXPECT_TRUE(out.result.error().is_cancelled());
    EXPECT_EQ(tool_turn->seen(), (std::vector<std::string>{"slow_one"}));
    // One start event and a single tool name: the cancel ends the plan itself, and "b" is not
    // taken up as it could be after a normal end of "a".
    EXPECT_EQ(events_of<agent::StepStartEvent>(out.events).size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ExecutorTest, CancelDuringAWaveStopsEveryRun) {
    client->step_tools = {{1, "left_tool"}, {2, "right_tool"}, {3, "after"}};
    tool_turn->delay = std::chrono::seconds(30);
    // x and y have no dependencies and form the first wave; z would follow once both complete, so
    // its tool shows whether the plan went on after the cancel.
    agent::ExecutionPlan plan = plan_of({step("x", "left"), step("y", "right"), step("z", "after", {"x", "y"})});
    rt::CancellationToken token;
    std::jthread canceller = cancel_after(token, std::chrono::milliseconds(200));
    Outcome out = run_plan(plan, true, token);
    canceller.join();
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().is_cancelled()) << out.result.error().chain();
    // Which of the two wave tools were reached before the cancel depends on timing, so the check
    // is just that the step after the wave was not.
    auto seen = tool_turn->seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "after"), 0);
    // Cancelled steps send no step end, neither completed nor failed; the run's error is what
    // reports the cancel.
    EXPECT_TRUE(events_of<agent::StepEndEvent>(out.events).empty());
}

TEST_F(ExecutorTest, CancelDuringADelegatedStepAbandonsTheCall) {
    // Here the wait is inside the task tool. The 30 seconds against the 20 second limit below show
    // that the plan stops waiting for the call and does not let it finish first.
    task_tool->delay = std::chrono::seconds(30);
    agent::ExecutionPlan plan = plan_of({step("a", "delegate me", {}, "task"), step("b", "after", {"a"})});
    rt::CancellationToken token;
    std::jthread canceller = cancel_after(token, std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    Outcome out = run_plan(plan, true, token);
    canceller.join();
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().is_cancelled());
    EXPECT_TRUE(client->turns().empty());  // step b never ran
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(Delegation, ToolNormalisationAndAgentChoice) {
    struct ToolCase {
        std::optional<std::string> tool;
        std::optional<std::string> normalized;
        bool delegated;
    };
    // The name is trimmed and then compared exactly: " task " is delegated, "Task" and "tasks" are
    // not. A name of white space alone counts as no tool, while a foreign name such as "bash" is
    // kept but not delegated.
    const ToolCase tools[] = {
        {std::nullopt, std::nullopt, false}, {"   ", std::nullopt, false},  {" task ", "task", true},
        {" parallel_task\n", "parallel_task", true}, {"Task", "Task", false}, {"tasks", "tasks", false},
        {"task runner", "task runner", false},       {"bash", "bash", false},
        {"\u3000task\u00a0", "task", true},  // Unicode white space is trimmed too
    };
    for (const auto& c : tools) {
        SCOPED_TRACE(c.tool.value_or("<none>"));
        agent::Task t = step("s", "x", {}, c.tool);
        EXPECT_EQ(normalized_plan_tool(t), c.normalized);
        EXPECT_EQ(should_delegate_plan_step(t), c.delegated);
    }

    struct AgentCase {
        std::string content;
        std::optional<std::string> criteria;
        std::string agent;
    };
    // Words are looked for anywhere in the text and without regard to case, so "explanation"
    // counts as "plan" and "findings" as "find". The order of the checks matters: "write tests for
    // the plan" holds both "test" and "plan" and goes to verification. The success criteria are
    // searched as well, as the "refactor" row shows.
    const AgentCase agents[] = {
        {"REVIEW the diff", std::nullopt, "review"},
        {"write tests for the plan", std::nullopt, "verification"},
        {"use the latest api", std::nullopt, "verification"},  // "latest" holds "test"
        {"give an explanation", std::nullopt, "plan"},
        {"collect findings", std::nullopt, "explore"},
        {"refactor", "a reviewer signs off", "review"},
        {"\u5ba1\u67e5\u4ee3\u7801", std::nullopt, "review"},
        {"rename a variable", std::nullopt, "general"},
    };
    for (const auto& c : agents) {
        SCOPED_TRACE(c.content);
        agent::Task t = step("s", c.content);
        t.success_criteria = c.criteria;
        EXPECT_EQ(delegated_task_args(t, 1, 1)["agent"], c.agent);
    }

    agent::Task blank = step("s", "do");
    // Criteria made of white space count as none, so the prompt has no "Success criteria" section.
    blank.success_criteria = "  \t";
    // The step number and the total go into the prompt as given, without a range check: 7 and 3
    // become "step 7/3".
    EXPECT_EQ(delegated_task_args(blank, 7, 3)["prompt"],
              "Execute plan step 7/3.\n\nTask:\ndo\n\nReturn a compact result with summary, evidence, risks, and "
              "confidence.");
    // No steps must still give an empty array; a null in its place would change the shape of the
    // arguments.
    EXPECT_EQ(json::dump(parallel_delegated_task_args({}, 0)), R"({"tasks":[]})");
    // Position 0 means the dumped object opens with the `agent` key, so this also fixes the key
    // order of the output.
    EXPECT_EQ(json::dump(delegated_task_args(blank, 1, 1)).find(R"({"agent":)"), 0u);
}

}  // namespace
}  // namespace zelvor::core::planning
