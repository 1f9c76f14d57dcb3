/*
 * Fixes the JSON form of agent events: the text that each kind writes, the texts that read back,
 * and the errors for those that do not. all_kinds is the shared table of events with their stored
 * texts; the round-trip test walks it, and all_names builds the list of known tags in an error
 * message from it, so both depend on its row order. The builders usage, summary and plan supply
 * nested values whose members show up in those texts. Further tests cover optional members, the
 * array form, floats that JSON cannot hold, events converted from the lane queue, and copies sent
 * over a broadcast bus.
 */
#include "core/agent/events.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zelvor::core::agent {
namespace {

// The values are positional: prompt, completion, total, cache read, cache write. The absent cache
// read count is stored as null and not left out, as the turn_end and agent_end rows show.
llm::TokenUsage usage() { return {10, 5, 15, std::nullopt, 3}; }

// failed_check_count and residual_risk_count are not set here, yet the agent_end row expects both
// as 0. Defaults are therefore part of the stored form, and changing one breaks that row.
verification::VerificationSummary summary() {
    verification::VerificationSummary s;
    s.status = verification::VerificationStatus::needs_review;
    s.report_count = 1;
    s.required_check_count = 2;
    s.pending_required_check_count = 1;
    s.pending_subjects = {"fix"};
    return s;
}

// The step leaves status and priority at their defaults, which the rows expect as "pending" and
// "medium". The task_updated row uses the steps alone and the planning_end row the whole plan, so
// a change here must be made in both stored texts.
ExecutionPlan plan() {
    ExecutionPlan p;
    p.goal = "g";
    Task t;
    t.id = "step-1";
    t.content = "do";
    t.dependencies = {"step-0"};
    p.steps = {t};
    p.complexity = Complexity::very_complex;
    p.required_tools = {"bash"};
    p.estimated_steps = 1;
    return p;
}

// stored views a string literal, which lives as long as the program, so rows can be copied and the
// table returned by value without the text going away.
struct EventCase {
    AgentEvent event;
    std::string_view stored;
};

// One row per kind, in declaration order: the exact stored form of each.
std::vector<EventCase> all_kinds() {
    // achieved and achieved_at stay unset, and the goal_extracted row expects them as false and
    // null.
    AgentGoal goal;
    goal.description = "ship";
    goal.success_criteria = {"tests pass"};
    // 0.5 is exact in binary, but other rows use 0.85f, 0.7f and 0.81f. Those must be written with
    // the short digits of a float; widened to double first, 0.85f would print as
    // 0.8500000238418579.
    goal.progress = 0.5f;
    goal.created_at = 1700000000;
    // Only two members are set, and the agent_end row shows only those two: unset members of meta
    // are left out, unlike the absent cache count in usage, which is written as null.
    llm::LlmResponseMeta meta;
    meta.provider = "openai";
    meta.duration_ms = 7;
    return {
        {StartEvent{"hi"}, R"({"type":"agent_start","prompt":"hi"})"},
        {AgentModeChangedEvent{"build", "general", "d"}, R"({"type":"agent_mode_changed","mode":"build","agent":"general","description":"d"})"},
        {TurnStartEvent{3}, R"({"type":"turn_start","turn":3})"},
        {TextDeltaEvent{"a\"b"}, R"({"type":"text_delta","text":"a\"b"})"},
        {ReasoningDeltaEvent{""}, R"({"type":"reasoning_delta","text":""})"},
        {ToolStartEvent{"c1", "read"}, R"({"type":"tool_start","id":"c1","name":"read"})"},
        {ToolInputDeltaEvent{"{\"pa"}, R"({"type":"tool_input_delta","delta":"{\"pa"})"},
        {ToolEndEvent{"c1", "read", "out", -1, nlohmann::json{{"b", 1}, {"a", 2}}},
         R"({"type":"tool_end","id":"c1","name":"read","output":"out","exit_code":-1,"metadata":{"a":2,"b":1}})"},
        {ToolOutputDeltaEvent{"c1", "bash", "x\n"}, R"({"type":"tool_output_delta","id":"c1","name":"bash","delta":"x\n"})"},
        {TurnEndEvent{2, usage()},
         R"({"type":"turn_end","turn":2,"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":null,"cache_write_tokens":3}})"},
        {EndEvent{"done", usage(), summary(), meta},
         R"({"type":"agent_end","text":"done","usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":null,"cache_write_tokens":3},"verification_summary":{"status":"needs_review","report_count":1,"required_check_count":2,"pending_required_check_count":1,"failed_check_count":0,"residual_risk_count":0,"pending_subjects":["fix"]},"meta":{"provider":"openai","duration_ms":7}})"},
        {ErrorEvent{"boom"}, R"({"type":"error","message":"boom"})"},
        {ConfirmationRequiredEvent{"c1", "bash", nlohmann::json{{"command", "ls"}}, 30000},
         R"({"type":"confirmation_required","tool_id":"c1","tool_name":"bash","args":{"command":"ls"},"timeout_ms":30000})"},
        {ConfirmationReceivedEvent{"c1", true, std::nullopt}, R"({"type":"confirmation_received","tool_id":"c1","approved":true,"reason":null})"},
        {ConfirmationTimeoutEvent{"c1", "rejected"}, R"({"type":"confirmation_timeout","tool_id":"c1","action_taken":"rejected"})"},
        {ExternalTaskPendingEvent{"t1", "s1", queue::SessionLane::Query, "tool", nlohmann::json(nullptr), 5},
         R"({"type":"external_task_pending","task_id":"t1","session_id":"s1","lane":"Query","command_type":"tool","payload":null,"timeout_ms":5})"},
        {ExternalTaskCompletedEvent{"t1", "s1", false}, R"({"type":"external_task_completed","task_id":"t1","session_id":"s1","success":false})"},
        {PermissionDeniedEvent{"c1", "bash", nlohmann::json::object(), "no"},
         R"({"type":"permission_denied","tool_id":"c1","tool_name":"bash","args":{},"reason":"no"})"},
        {ContextResolvingEvent{{}}, R"({"type":"context_resolving","providers":[]})"},
        {ContextResolvedEvent{4, 400}, R"({"type":"context_resolved","total_items":4,"total_tokens":400})"},
        {CommandDeadLetteredEvent{"k", "tool", "Execute", "e", 3},
         R"({"type":"command_dead_lettered","command_id":"k","command_type":"tool","lane":"Execute","error":"e","attempts":3})"},
        {CommandRetryEvent{"k", "tool", "free text", 1, 200},
         R"({"type":"command_retry","command_id":"k","command_type":"tool","lane":"free text","attempt":1,"delay_ms":200})"},
        {QueueAlertEvent{"warn", "depth", "m"}, R"({"type":"queue_alert","level":"warn","alert_type":"depth","message":"m"})"},
        {TaskUpdatedEvent{"s1", plan().steps},
         R"({"type":"task_updated","session_id":"s1","tasks":[{"id":"step-1","content":"do","status":"pending","priority":"medium","dependencies":["step-0"]}]})"},
        {MemoryStoredEvent{"m1", "episodic", 0.85f, {"a"}},
         R"({"type":"memory_stored","memory_id":"m1","memory_type":"episodic","importance":0.85,"tags":["a"]})"},
        {MemoryRecalledEvent{"m1", "c", 0.7f}, R"({"type":"memory_recalled","memory_id":"m1","content":"c","relevance":0.7})"},
        {MemoriesSearchedEvent{std::nullopt, {}, 0}, R"({"type":"memories_searched","query":null,"tags":[],"result_count":0})"},
        {MemoryClearedEvent{"working", 2}, R"({"type":"memory_cleared","tier":"working","count":2})"},
        {SubagentStartEvent{"t", "s", "p", "explore", "d"},
         R"({"type":"subagent_start","task_id":"t","session_id":"s","parent_session_id":"p","agent":"explore","description":"d"})"},
        {SubagentProgressEvent{"t", "s", "running", nlohmann::json(nullptr)},
         R"({"type":"subagent_progress","task_id":"t","session_id":"s","status":"running","metadata":null})"},
        {SubagentEndEvent{"t", "s", "explore", "o", true},
         R"({"type":"subagent_end","task_id":"t","session_id":"s","agent":"explore","output":"o","success":true})"},
        {PlanningStartEvent{"p"}, R"({"type":"planning_start","prompt":"p"})"},
        {PlanningEndEvent{plan(), 1},
         R"({"type":"planning_end","plan":{"goal":"g","steps":[{"id":"step-1","content":"do","status":"pending","priority":"medium","dependencies":["step-0"]}],"complexity":"VeryComplex","required_tools":["bash"],"estimated_steps":1},"estimated_steps":1})"},
        {StepStartEvent{"step-1", "d", 1, 2}, R"({"type":"step_start","step_id":"step-1","description":"d","step_number":1,"total_steps":2})"},
        {StepEndEvent{"step-1", TaskStatus::in_progress, 1, 2},
         R"({"type":"step_end","step_id":"step-1","status":"in_progress","step_number":1,"total_steps":2})"},
        {GoalExtractedEvent{goal},
         R"({"type":"goal_extracted","goal":{"description":"ship","success_criteria":["tests pass"],"progress":0.5,"achieved":false,"created_at":1700000000,"achieved_at":null}})"},
        {GoalProgressEvent{"ship", 1.0f, 2, 2}, R"({"type":"goal_progress","goal":"ship","progress":1.0,"completed_steps":2,"total_steps":2})"},
        {GoalAchievedEvent{"ship", 2, -5}, R"({"type":"goal_achieved","goal":"ship","total_steps":2,"duration_ms":-5})"},
        {ContextCompactedEvent{"s", 40, 10, 0.81f},
         R"({"type":"context_compacted","session_id":"s","before_messages":40,"after_messages":10,"percent_before":0.81})"},
        {PersistenceFailedEvent{"s", "save", "disk full"},
         R"({"type":"persistence_failed","session_id":"s","operation":"save","error":"disk full"})"},
    };
}

TEST(AgentEventJson, EveryKindHasItsExactStoredFormAndRoundTrips) {
    auto cases = all_kinds();
    // A new kind needs a row in all_kinds and a new count here. The ASSERT stops the test before a
    // table of the wrong size is compared row by row.
    ASSERT_EQ(cases.size(), 40u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.stored);
        // The base variant's index is the position of the alternative. Requiring it to equal i
        // keeps the rows in declaration order, which all_names relies on when it lists the tags.
        const AgentEvent::variant& base = c.event;
        EXPECT_EQ(base.index(), i);
        // The comparison is byte for byte, so member order counts. An event's own members keep a
        // fixed order, while free-form JSON values come out sorted by key: the tool_end row builds
        // its metadata as b, a and expects {"a":2,"b":1}.
        EXPECT_EQ(write_event(c.event), c.stored);
        auto back = read_event(c.stored);
        ASSERT_TRUE(back) << back.error().message();
        // Events are compared through their text: reading and writing again must reproduce the
        // stored row, so a member dropped or changed on the way in shows up as a different string.
        EXPECT_EQ(write_event(*back), c.stored);
        // The pretty form carries the same members and reads back to the same event.
        auto pretty = read_event(write_event_pretty(c.event));
        ASSERT_TRUE(pretty) << pretty.error().message();
        EXPECT_EQ(write_event(*pretty), c.stored);
        // Values read back the same way as texts.
        auto from_value = event_from_value(nlohmann::json::parse(c.stored));
        ASSERT_TRUE(from_value) << from_value.error().message();
        EXPECT_EQ(write_event(*from_value), c.stored);
        // A copy is deep and equal in form.
        AgentEvent copy = c.event;
        EXPECT_EQ(write_event(copy), c.stored);
    }
}

TEST(AgentEventJson, OptionalMembers) {
    // An absent optional drops the whole member, so the text ends after exit_code.
    EXPECT_EQ(write_event(ToolEndEvent{"i", "n", "o", 0, std::nullopt}),
              R"({"type":"tool_end","id":"i","name":"n","output":"o","exit_code":0})");
    // Metadata holding null is written, and reads back absent.
    std::string with_null = write_event(ToolEndEvent{"i", "n", "o", 0, nlohmann::json(nullptr)});
    EXPECT_EQ(with_null, R"({"type":"tool_end","id":"i","name":"n","output":"o","exit_code":0,"metadata":null})");
    auto back = read_event(with_null);
    ASSERT_TRUE(back);
    // Absent metadata and metadata holding null are written differently but read back alike, so
    // this is one value that does not survive a round trip unchanged.
    EXPECT_FALSE(std::get<ToolEndEvent>(*back).metadata.has_value());
    // The search includes the quotes, so it looks for a member name and not for the letters inside
    // some other word.
    EXPECT_EQ(write_event(EndEvent{"t", {}, {}, std::nullopt}).find("\"meta\""), std::string::npos);
    // A missing reason or query reads as absent.
    auto received = read_event(R"({"type":"confirmation_received","tool_id":"c","approved":false})");
    ASSERT_TRUE(received);
    EXPECT_FALSE(std::get<ConfirmationReceivedEvent>(*received).reason);
    auto searched = read_event(R"({"query":"q","type":"memories_searched","tags":[],"result_count":1})");
    ASSERT_TRUE(searched);
    // Comparing an optional with a plain string is false when the optional is empty, so this also
    // proves that the query was read.
    EXPECT_EQ(std::get<MemoriesSearchedEvent>(*searched).query, "q");
}

TEST(AgentEventJson, ReadingAcceptsTagAnywhereAndIgnoresExtras) {
    // The tag comes last and an unknown member with a nested value stands in the middle. Writing
    // the event again gives the standard order without the extra member.
    auto e = read_event(R"({"id":"c","name":"read","extra":{"x":[1]},"type":"tool_start"})");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(write_event(*e), R"({"type":"tool_start","id":"c","name":"read"})");
    // The integer 1 is accepted for a float member. The reverse does not hold: ReadingErrors
    // expects 3.0 to be refused for the integer member turn.
    auto progress = read_event(R"({"type":"goal_progress","goal":"g","progress":1,"completed_steps":0,"total_steps":0})");
    ASSERT_TRUE(progress);
    EXPECT_EQ(std::get<GoalProgressEvent>(*progress).progress, 1.0f);
}

// Builds the text "one of `agent_start`, `agent_mode_changed`, ..." from the table instead of
// repeating the 40 names. The reader must list its tags in the same order, and a renamed tag needs
// a change in the table only.
std::string all_names() {
    std::string out = "one of ";
    auto cases = all_kinds();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(event_type_name(cases[i].event)) + "`";
    }
    return out;
}

// Because message is only the start of the expected text, a row can stop before a long list of
// names or a trailing position, while the wording up to there must match exactly.
struct ErrorCase {
    std::string_view input;
    std::string message;  // prefix of the error message
};

// The rows also fix which error wins when several apply. The tool_end row with exit_code
// 4294967296 lacks an id as well, yet the bad value is reported, because values are checked as
// they are read and missing members after that. That number is 2^32, beyond the 32 bits of the
// member.
TEST(AgentEventJson, ReadingErrors) {
    // In the array rows the reported length leaves out the tag. ["tool_end","i","n","o",0] has 4
    // values where 5 are wanted, so even the optional metadata needs its place;
    // ["agent_start","p","q"] has 2 where 1 is wanted. Names of lanes and statuses are
    // case-sensitive, so "query" and "Pending" are refused.
    const ErrorCase cases[] = {
        {R"({"type":"start","prompt":"p"})", "unknown variant `start`, expected " + all_names()},
        {R"({"type":"end"})", "unknown variant `end`, expected one of `agent_start`, "},
        {R"({"prompt":"p"})", "missing field `type`"},
        {R"({"type":"agent_start","type":"agent_start","prompt":"p"})", "duplicate field `type`"},
        {R"({"type":"agent_start","prompt":"p","prompt":"q"})", "duplicate field `prompt`"},
        {R"({"type":"turn_start","turn":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"type":"turn_start","turn":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"tool_end","name":"n","output":"o","exit_code":4294967296})", "invalid value: integer `4294967296`, expected i32"},
        {R"({"type":"tool_end","name":"n","output":"o"})", "missing field `id`"},
        {R"({"type":"context_resolving"})", "missing field `providers`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"("agent_start")", "invalid type: string \"agent_start\", expected internally tagged enum AgentEvent"},
        {R"([])", "missing field `type`"},
        {R"(["tool_end","i","n","o",0])", "invalid length 4, expected struct variant AgentEvent::ToolEnd with 5 elements"},
        {R"(["agent_start"])", "invalid length 0, expected struct variant AgentEvent::Start with 1 element"},
        {R"(["agent_start","p","q"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["turn_end",1,{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2},9])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"step_end","step_id":"s","status":"Pending","step_number":1,"total_steps":1})", "unknown variant `Pending`"},
        {R"({"type":"external_task_pending","task_id":"t","session_id":"s","lane":"query","command_type":"c","payload":1,"timeout_ms":1})",
         "unknown variant `query`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
        {R"({"type":"memory_stored","memory_id":"m","memory_type":"t","importance":"1","tags":[]})", "invalid type: string \"1\", expected f32"},
        {R"({"type":"text_delta","text":null})", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = read_event(c.input);
        ASSERT_FALSE(got);
        // Cutting the actual message to the length of the expected one makes this a prefix test;
        // the full message is printed when it fails.
        EXPECT_EQ(got.error().message().substr(0, c.message.size()), c.message) << got.error().message();
    }
}

// The values follow the tag in the order of the event's fields, without names. The null in the
// last place reads as absent metadata, so the object form written afterwards has no metadata
// member.
TEST(AgentEventJson, ArrayFormReadsFieldsInOrder) {
    auto e = read_event(R"(["tool_end","i","n","o",2,null])");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(write_event(*e), R"({"type":"tool_end","id":"i","name":"n","output":"o","exit_code":2})");
}

TEST(AgentEventJson, NonFiniteFloatsAreWrittenAsNull) {
    // JSON has no notation for NaN or infinity, so the writer puts null in the place of the number
    // and keeps the member.
    std::string out = write_event(MemoryRecalledEvent{"m", "c", std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(out, R"({"type":"memory_recalled","memory_id":"m","content":"c","relevance":null})");
    // Infinity becomes null as well, so after reading it back it can no longer be told from NaN.
    out = write_event(ContextCompactedEvent{"s", 1, 1, std::numeric_limits<float>::infinity()});
    EXPECT_NE(out.find("\"percent_before\":null"), std::string::npos);
    // What is written reads back: null gives NaN, which is written as null again.
    for (std::string_view text : {R"({"type":"memory_recalled","memory_id":"m","content":"c","relevance":null})",
                                  R"({"type":"memory_stored","memory_id":"m","memory_type":"t","importance":null,"tags":[]})",
                                  R"({"type":"goal_progress","goal":"g","progress":null,"completed_steps":1,"total_steps":2})",
                                  R"({"type":"context_compacted","session_id":"s","before_messages":1,"after_messages":1,"percent_before":null})"}) {
        auto back = read_event(text);
        ASSERT_TRUE(back) << text << ": " << back.error().message();
        // The texts are compared because NaN is unequal to itself: comparing the float members
        // would fail even for a correct read.
        EXPECT_EQ(write_event(*back), text);
    }
}

// Lane queue events have a writer of their own. After conversion to an agent event the text must
// be identical, so a member renamed or reordered on one side alone fails here.
TEST(AgentEvent, FromLaneQueueEvents) {
    queue::SessionQueueEvent pending =
        queue::ExternalTaskPendingEvent{"t", "s", queue::SessionLane::Generate, "tool", {{"a", 1}}, 9};
    EXPECT_EQ(write_event(to_agent_event(pending)), json::write(pending));
    queue::SessionQueueEvent done = queue::ExternalTaskCompletedEvent{"t", "s", true};
    EXPECT_EQ(write_event(to_agent_event(done)), json::write(done));
}

// The tag stays first with id and name behind it, which a key-sorted JSON object would not give:
// sorted, type would come last. The indent is two spaces, with no newline at the end.
TEST(AgentEventJson, PrettyFormKeepsMemberOrder) {
    EXPECT_EQ(write_event_pretty(ToolStartEvent{"c", "read"}),
              "{\n  \"type\": \"tool_start\",\n  \"id\": \"c\",\n  \"name\": \"read\"\n}");
}

}  // namespace
}  // namespace zelvor::core::agent

#include "core/agent/event_sender.h"

namespace zelvor::core::agent {
namespace {

TEST(AgentEventSender, EverySubscriberGetsItsOwnCopy) {
    tools::AgentEventSender sender{rt::Broadcast<AgentEvent>(4)};
    auto a = sender.bus.subscribe();
    auto b = sender.bus.subscribe();
    // send reports how many subscribers it reached. Both subscribed before the send, so the count
    // is 2 and each has the event waiting when try_recv is called.
    EXPECT_EQ(sender.bus.send(ToolStartEvent{"c", "read"}), 2u);
    auto first = a.try_recv();
    auto second = b.try_recv();
    ASSERT_TRUE(first && second);
    // Changes the first subscriber's event in place; the second must still read the original name,
    // which shows that the two share no storage.
    std::get<ToolStartEvent>(*first).name = "changed";
    EXPECT_EQ(std::get<ToolStartEvent>(*second).name, "read");
}

}  // namespace
}  // namespace zelvor::core::agent
