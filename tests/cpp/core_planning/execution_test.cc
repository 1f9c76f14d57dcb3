// The execution entry and the planning route: routes by planning mode, the planning events with
// goal tracking, the planner fallbacks, the end hooks and cancellation of a whole run.
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/hooks/engine.h"
#include "core_planning/plan_fixture.h"

namespace zelvor::core::planning {
namespace {

using namespace testing;
using context::AgentStyle;
using context::PlanningMode;

// Joins the pre-analysis reply from string pieces. The arguments go in without JSON escaping, so
// `intent` and `optimized` must hold no quotes or backslashes, or the planner could not parse the
// reply.
std::string pre_analysis(bool requires_planning, std::string intent = "GeneralPurpose",
                         std::string optimized = "the optimized request", int steps = 1) {
    std::string list;
    // Builds a chain in which a step depends on the one before it. With `steps` = 2 the list is p1
    // with no dependencies, then p2 with `"dependencies": ["p1"]`, so the parts run in order
    // instead of as one parallel wave.
    for (int i = 1; i <= steps; ++i) {
        if (i > 1) list += ",";
        list += R"({"id": "p)" + std::to_string(i) + R"(", "description": "part )" + std::to_string(i) + "\"";
        if (i > 1) list += R"(, "dependencies": ["p)" + std::to_string(i - 1) + "\"]";
        list += "}";
    }
    return R"({"intent": ")" + intent + R"(", "requires_planning": )" + (requires_planning ? "true" : "false") +
           R"(, "goal": {"description": "the goal", "success_criteria": ["works"]},)"
           R"( "execution_plan": {"complexity": "Simple", "steps": [)" + list + R"(]},)"
           R"( "optimized_input": ")" + optimized + "\"}";
}

// Records the end hooks of a run (post_response, on_error) it is asked to fire.
class RecordingHooks final : public hooks::HookExecutor {
public:
    // Returns a copy taken under the lock, so a test can read it while a late firing still appends
    // from another thread.
    std::vector<hooks::HookEvent> fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }
    // Detached firings may come a little later than the run's end.
    std::vector<hooks::HookEvent> wait_for(std::size_t count) const {
        // Polls up to 500 times with 10 ms between tries, so it gives up after about five seconds
        // and returns what there is. The result may be shorter than `count`, which is why callers
        // assert the size before they index into it.
        for (int i = 0; i < 500 && fired().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fired();
    }
    std::string debug_string() const override { return "RecordingHooks"; }
    // Records just the two end events and answers every event with "continue", so the recorder
    // doesn't change the course of the run it watches. The lock has its own scope and is released
    // before the coroutine returns.
    rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override {
        const auto type = event.event_type();
        if (type == hooks::HookEventType::post_response || type == hooks::HookEventType::on_error) {
            std::lock_guard lock(mutex_);
            fired_.push_back(event);
        }
        co_return hooks::HookResult::continue_with();
    }

private:
    mutable std::mutex mutex_;
    std::vector<hooks::HookEvent> fired_;
};

class ExecutionTest : public PlanLoopTest {
protected:
    // Starts from an empty history, so the run's own message is the first one in the result. The
    // lambda captures the locals by reference; they stay alive because `run_collecting` hands back
    // a finished `Outcome` before this method returns.
    Outcome run_request(std::string message, bool with_events = true,
                        std::optional<rt::CancellationToken> token = std::nullopt,
                        std::optional<std::string> session_id = "s1") {
        std::vector<llm::Message> history;
        return run_collecting(with_events, [&](agent::OptionalEventSender tx) {
            return execute_with_session(loop, history, message, session_id, std::move(tx), token);
        });
    }

    // Keeps the warnings in the order they were logged. Tests compare the whole list, so a new
    // warning anywhere on the tested path makes them fail.
    std::vector<std::string> warns(const base::log::CaptureSink& sink) const {
        std::vector<std::string> out;
        for (const auto& e : sink.events()) {
            if (e.level == base::log::Level::warn) out.push_back(e.message);
        }
        return out;
    }
};

// One row of the routing table: the mode, the scripted pre-analysis reply and the message go in,
// and the remaining fields are the route expected from them. `planner_calls` tells whether the
// model was asked at all.
struct RouteCase {
    const char* name;
    PlanningMode mode;
    std::optional<std::string> reply;  // nullopt: the pre-analysis call fails
    std::string message;
    bool planning;
    AgentStyle style;
    std::string effective_input;
    std::size_t planner_calls;
};

TEST_F(ExecutionTest, RouteByPlanningMode) {
    // When a usable reply arrives, style and input come from it; when the call fails, the style is
    // detected from the message and the message itself is the input. In `auto_` mode a failed call
    // plans just when the detected style is Plan: "create a plan for the migration" plans, "fix
    // the typo" does not.
    const RouteCase cases[] = {
        {"disabled: local style, always direct", PlanningMode::disabled, pre_analysis(true), "create a plan for it",
         false, AgentStyle::plan, "create a plan for it", 0},
        {"enabled overrides requires_planning", PlanningMode::enabled, pre_analysis(false, "Explore"), "look",
         true, AgentStyle::explore, "the optimized request", 1},
        {"enabled, failed pre-analysis", PlanningMode::enabled, std::nullopt, "fix the typo", true,
         AgentStyle::general_purpose, "fix the typo", 1},
        {"auto follows requires_planning", PlanningMode::auto_, pre_analysis(true), "fix it", true,
         AgentStyle::general_purpose, "the optimized request", 1},
        {"auto, intent Plan but no planning needed", PlanningMode::auto_, pre_analysis(false, "Plan"), "fix it",
         false, AgentStyle::plan, "the optimized request", 1},
        {"auto, empty optimized input", PlanningMode::auto_, pre_analysis(false, "Plan", ""), "fix it", false,
         AgentStyle::plan, "fix it", 1},
        {"auto, failed, detected Plan", PlanningMode::auto_, std::nullopt, "create a plan for the migration", true,
         AgentStyle::plan, "create a plan for the migration", 1},
        {"auto, failed, detected otherwise", PlanningMode::auto_, std::nullopt, "fix the typo", false,
         AgentStyle::general_purpose, "fix the typo", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case keeps the call counts apart. It also drops replies nobody asked
        // for: the disabled case scripts one but makes no planner call, and on a shared client it
        // would be left over for the next case.
        auto fresh = std::make_shared<PlanClient>();
        if (c.reply) {
            fresh->reply(*c.reply);
        } else {
            fresh->fail();
        }
        loop.llm_client = fresh;
        loop.config.planning_mode = c.mode;
        // The closure has to be a named local. A coroutine lambda reads its captures through the
        // closure object, so calling a temporary one and awaiting the task later would leave `c`
        // and `loop` dangling.
        auto routing = [&]() -> rt::Task<base::Result<ExecutionRoute>> {
            co_return co_await resolve_execution_route(loop, c.message, rt::CancellationToken());
        };
        auto task = routing();
        auto route = rt::block_on(std::move(task));
        // There are two layers to check, the one `block_on` returns and the `Result` inside it.
        // ASSERT stops here if either is empty, since the lines below dereference both.
        ASSERT_TRUE(route && *route);
        EXPECT_EQ((*route)->planning, c.planning);
        EXPECT_EQ((*route)->style, c.style);
        EXPECT_EQ((*route)->effective_input, c.effective_input);
        EXPECT_EQ(fresh->planner_calls().size(), c.planner_calls);
    }
}

TEST_F(ExecutionTest, PlannedRunWithPreAnalysisAndGoalTracking) {
    loop.config.planning_mode = PlanningMode::enabled;
    loop.config.goal_tracking = true;
    // The first reply answers the pre-analysis and the second the achievement check. The first
    // says no planning is required, so the planning events below also show that the enabled mode
    // overrides it.
    client->reply(pre_analysis(false, "GeneralPurpose", "do the thing well", 2));
    client->reply(R"({"achieved": true, "progress": 1.0})");
    auto hooks = std::make_shared<RecordingHooks>();
    loop.config.hook_executor = hooks;
    Outcome out = run_request("do the thing");
    ASSERT_TRUE(out.result) << out.result.error().message();

    std::vector<std::string> planning_kinds;
    // Filters out the other events, so the test fixes the relative order of the milestones but not
    // what comes between them. The goal is judged after the run has ended, hence `goal_achieved`
    // after `agent_end`.
    for (const auto& kind : kinds(out.events)) {
        if (kind == "planning_start" || kind == "goal_extracted" || kind == "planning_end" || kind == "agent_end" ||
            kind == "goal_achieved" || kind == "step_end") {
            planning_kinds.push_back(kind);
        }
    }
    EXPECT_EQ(planning_kinds, (std::vector<std::string>{"planning_start", "goal_extracted", "planning_end", "step_end",
                                                        "step_end", "agent_end", "goal_achieved"}));
    EXPECT_EQ(events_of<agent::PlanningStartEvent>(out.events)[0].prompt, "do the thing well");
    EXPECT_EQ(events_of<agent::GoalExtractedEvent>(out.events)[0].goal.success_criteria,
              (std::vector<std::string>{"works"}));
    auto planned = events_of<agent::PlanningEndEvent>(out.events)[0];
    EXPECT_EQ(planned.estimated_steps, 2u);
    EXPECT_EQ(planned.plan.steps[1].dependencies, (std::vector<std::string>{"p1"}));
    auto achieved = events_of<agent::GoalAchievedEvent>(out.events)[0];
    EXPECT_EQ(achieved.goal, "the goal");
    // Despite its name, `total_steps` is compared with the number of messages in the result, not
    // with the two steps of the plan.
    EXPECT_EQ(achieved.total_steps, out.result->messages.size());
    EXPECT_EQ(events_of<agent::EndEvent>(out.events)[0].text, "step 2 done");

    auto calls = client->planner_calls();
    ASSERT_EQ(calls.size(), 2u);  // pre-analysis and achievement check: the plan came with the pre-analysis
    EXPECT_EQ(calls[1].system, std::string(kEvaluationPrompt));
    // The state put before the judge is the last step's answer. p2 depends on p1, so the steps run
    // one after the other on the shared conversation and "step 2 done" is its last text.
    EXPECT_EQ(calls[1].messages[0].text(), "Goal: the goal\nSuccess Criteria: works\nCurrent State: step 2 done");

    auto fired = hooks->wait_for(1);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].event_type(), hooks::HookEventType::post_response);
}

// The run's new message is the user's own words on either route: the optimised text of the
// pre-analysis guides the run (its start or planning event) but is never recorded as its message.
TEST_F(ExecutionTest, TheRunRecordsTheUsersOwnPrompt) {
    for (bool planned : {false, true}) {
        SCOPED_TRACE(planned ? "planned" : "direct");
        loop.config.planning_mode = PlanningMode::auto_;
        // Both texts begin with "Execute step 1:" because the scripted client takes the step it
        // answers from that phrase. Only the words after it differ, so "polished" marks the
        // optimised text wherever it turns up.
        client->reply(pre_analysis(planned, "GeneralPurpose", "Execute step 1: the polished words"));
        Outcome out = run_request("Execute step 1: my own words");
        ASSERT_TRUE(out.result) << out.result.error().message();
        std::vector<std::string> user_texts;
        for (const auto& m : out.result->messages) {
            if (m.role == "user" && !m.text().empty()) user_texts.push_back(m.text());
        }
        ASSERT_FALSE(user_texts.empty());
        // The first user text has to be the original message; the loop after it makes sure the
        // optimised wording was not recorded as an additional message either.
        EXPECT_EQ(user_texts.front(), "Execute step 1: my own words");
        for (const auto& text : user_texts) EXPECT_EQ(text.find("polished"), std::string::npos) << text;
        if (planned) {
            EXPECT_EQ(events_of<agent::PlanningStartEvent>(out.events).at(0).prompt, "Execute step 1: the polished words");
        } else {
            EXPECT_EQ(events_of<agent::StartEvent>(out.events).at(0).prompt, "Execute step 1: the polished words");
        }
    }
}

// On the direct route the model is sent the pre-analysis's optimised input as the run's prompt, in
// every turn of the run; the messages the run leaves hold the user's own words in its place.
TEST_F(ExecutionTest, TheDirectRouteSendsTheOptimisedInput) {
    loop.config.planning_mode = PlanningMode::auto_;
    // Step 1 asks for a tool first, which makes the run take two turns. With a single turn the
    // test could not show that the optimised input is also sent after a tool result.
    client->step_tools = {{1, "read"}};
    client->reply(pre_analysis(false, "GeneralPurpose", "Execute step 1: the polished words"));
    Outcome out = run_request("Execute step 1: my own words");
    ASSERT_TRUE(out.result) << out.result.error().message();
    const auto turns = client->turns();
    ASSERT_EQ(turns.size(), 2u);  // the tool turn and the answer
    for (const auto& turn : turns) {
        std::vector<std::string> sent;
        for (const auto& m : turn.messages) {
            if (m.role == "user" && !m.text().empty()) sent.push_back(m.text());
        }
        // Compares the complete list, so a turn that carried both the optimised text and the
        // user's own words would fail too.
        EXPECT_EQ(sent, (std::vector<std::string>{"Execute step 1: the polished words"}));
    }
    ASSERT_FALSE(out.result->messages.empty());
    EXPECT_EQ(out.result->messages.front().text(), "Execute step 1: my own words");
    // The result is one message longer than what the last turn was sent, and that one is the final
    // answer. The user's words therefore take the place of the optimised prompt and are not added
    // beside it.
    EXPECT_EQ(out.result->messages.size(), turns.back().messages.size() + 1);
    for (const auto& m : out.result->messages) EXPECT_EQ(m.text().find("polished"), std::string::npos);
}

TEST_F(ExecutionTest, UnreadablePlannerRepliesFallBackLocally) {
    loop.config.planning_mode = PlanningMode::enabled;
    loop.config.goal_tracking = true;
    // One unreadable reply for each of the four planner stages: pre-analysis, goal extraction,
    // plan creation and achievement check. Goal and plan need calls of their own here because the
    // failed pre-analysis supplied neither.
    for (int i = 0; i < 4; ++i) client->reply("Sorry, I can't produce JSON.");
    // The sink has to exist before the run starts, or the warnings checked below would not be
    // captured.
    base::log::CaptureSink sink;
    Outcome out = run_request("tidy up");
    ASSERT_TRUE(out.result) << out.result.error().message();

    EXPECT_EQ(warns(sink), (std::vector<std::string>{
                               "Pre-analysis failed; using local style fallback",
                               "LLM goal extraction failed, using fallback: Failed to parse goal JSON from LLM response",
                               "LLM plan creation failed, using fallback: Failed to parse plan JSON from LLM response",
                               "LLM achievement check failed, using fallback: Failed to parse achievement JSON from "
                               "LLM response",
                           }));
    // This warning keeps its cause in the `error` field, while the other three carry theirs in the
    // message text. The null check comes first because the next line dereferences the field.
    for (const auto& e : sink.events()) {
        if (e.message == "Pre-analysis failed; using local style fallback") {
            ASSERT_NE(e.field("error"), nullptr);
            EXPECT_EQ(std::get<std::string>(*e.field("error")), "Failed to parse pre-analysis JSON from LLM response");
        }
    }
    // Four calls for four replies: a stage that gets an unreadable answer falls back at once and
    // does not ask again.
    EXPECT_EQ(client->planner_calls().size(), 4u);
    auto goal = events_of<agent::GoalExtractedEvent>(out.events)[0].goal;
    EXPECT_EQ(goal.description, "tidy up");
    EXPECT_EQ(goal.success_criteria,
              (std::vector<std::string>{"Task is completed successfully", "All requirements are met"}));
    auto plan = events_of<agent::PlanningEndEvent>(out.events)[0].plan;
    EXPECT_EQ(plan.steps.size(), 2u);
    // The fallback plan's two steps are independent: one wave, whose envelope is the last message,
    // so no assistant text is left to judge and the goal is not reported achieved.
    EXPECT_TRUE(events_of<agent::GoalAchievedEvent>(out.events).empty());
    // `rfind` with position 0 returns 0 just when the text starts with the prefix, so this checks
    // that the last message is the wave's envelope.
    EXPECT_EQ(out.result->messages.back().text().rfind("{\"steps\"", 0), 0u);
}

TEST_F(ExecutionTest, DirectRouteAndItsEndHooks) {
    loop.config.planning_mode = PlanningMode::disabled;
    auto hooks = std::make_shared<RecordingHooks>();
    loop.config.hook_executor = hooks;
    Outcome out = run_request("Execute step 9: answer plainly", true, std::nullopt, std::nullopt);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_TRUE(client->planner_calls().empty());
    EXPECT_EQ(kinds(out.events).back(), "agent_end");  // the loop's own end event
    for (const auto& kind : kinds(out.events)) EXPECT_NE(kind, "planning_start");
    auto fired = hooks->wait_for(1);
    ASSERT_EQ(fired.size(), 1u);
    // Parses the serialised event, so the checks cover the JSON a hook would be given and not just
    // the fields in memory.
    auto payload = nlohmann::json::parse(fired[0].to_json_text())["payload"];
    EXPECT_EQ(payload["session_id"], "");
    EXPECT_EQ(payload["response_text"], "step 9 done");
    EXPECT_EQ(payload["duration_ms"], 0);

    // A failing route: on_error with the phase, and the loop's error returned unchanged.
    client->failing_steps = {9};
    base::log::CaptureSink sink;
    Outcome failed = run_request("Execute step 9: answer plainly");
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error().message(), "broken tool");
    // The list still holds the first run's `post_response`, so the wait is for two events and the
    // error is at index 1. A size of exactly two also shows that the failed run fired no
    // `post_response`.
    fired = hooks->wait_for(2);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[1].event_type(), hooks::HookEventType::on_error);
    auto error_payload = nlohmann::json::parse(fired[1].to_json_text())["payload"];
    EXPECT_EQ(error_payload["error_type"], "other");
    EXPECT_EQ(error_payload["context"], (nlohmann::json{{"phase", "execute"}}));
    EXPECT_EQ(warns(sink), (std::vector<std::string>{"zelvor.agent.execute failed"}));
}

TEST_F(ExecutionTest, SessionShapedEntryRunsOnACopyOfTheLoop) {
    using SessionEntry = std::function<rt::Task<base::Result<agent::AgentResult>>(
        const agent::AgentLoop&, std::string, std::vector<llm::Message>, std::string, agent::OptionalEventSender,
        rt::CancellationToken)>;
    // Assigning to the `std::function` checks at compile time that the entry point fits the
    // signature a session calls it with, including the loop taken by const reference.
    SessionEntry entry = execute_session_prompt;
    loop.config.planning_mode = PlanningMode::disabled;
    auto hooks = std::make_shared<RecordingHooks>();
    loop.config.hook_executor = hooks;
    const agent::AgentLoop& shared = loop;
    std::vector<llm::Message> history{llm::Message::user("before")};
    // Takes the address of the message's blocks before the history is moved away. Moving a vector
    // hands over its buffer, so the address stays the same along the way, while a copy anywhere
    // would allocate new blocks and fail the comparison below.
    const llm::ContentBlock* history_blocks = history.front().content.data();
    Outcome out = run_collecting(true, [&](agent::OptionalEventSender tx) {
        // The history is moved out of the captured local, so this lambda may run only once.
        return entry(shared, "s9", std::move(history), "Execute step 4: go", std::move(tx), rt::CancellationToken());
    });
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(out.result->text, "step 4 done");
    EXPECT_EQ(out.result->messages.front().text(), "before");
    // The history the session hands over reaches the model without another copy.
    ASSERT_EQ(client->turns().size(), 1u);
    EXPECT_EQ(client->turns()[0].first_blocks, history_blocks);
    auto fired = hooks->wait_for(1);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(fired[0].to_json_text())["payload"]["session_id"], "s9");
}

TEST_F(ExecutionTest, CancelDuringPreAnalysis) {
    // The reply would take 30 seconds and the cancel comes after 150 ms. The run has to end within
    // 20 seconds, which it can do only by abandoning the pending call instead of waiting for it.
    client->planner_delay = std::chrono::seconds(30);
    client->reply(pre_analysis(true));
    rt::CancellationToken token;
    std::jthread canceller = cancel_after(token, std::chrono::milliseconds(150));
    const auto started = std::chrono::steady_clock::now();
    Outcome out = run_request("do it", true, token);
    canceller.join();
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "Operation cancelled by user");
    // The cancel arrives before a route is chosen, so not even a start event has been sent.
    EXPECT_TRUE(out.events.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ExecutionTest, CancelReachesThePlannedStepsOfARun) {
    loop.config.planning_mode = PlanningMode::enabled;
    client->reply(pre_analysis(true, "GeneralPurpose", "three parts", 3));
    // Each of the three chained steps would call a tool of its own, so the names the runner has
    // seen tell how far the plan got. Just "first_tool" means the cancel during its delay kept
    // steps 2 and 3 from starting.
    client->step_tools = {{1, "first_tool"}, {2, "second_tool"}, {3, "third_tool"}};
    tool_turn->delay = std::chrono::seconds(30);
    rt::CancellationToken token;
    std::jthread canceller = cancel_after(token, std::chrono::milliseconds(200));
    Outcome out = run_request("three parts", true, token);
    canceller.join();
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().is_cancelled());
    EXPECT_EQ(tool_turn->seen(), (std::vector<std::string>{"first_tool"}));
    for (const auto& kind : kinds(out.events)) EXPECT_NE(kind, "agent_end");
}

}  // namespace
}  // namespace zelvor::core::planning
