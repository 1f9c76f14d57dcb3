// Delegated child runs: definitions applied to a child's configuration, the task executor and the
// task / parallel_task / Skill tools, end to end through real agent loops and the safety gate.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base_http/fake_provider_process.h"
#include "core/agent/event_sender.h"
#include "core/confirmation/manager.h"
#include "core/delegation/skill_tool.h"
#include "core/delegation/task_tools.h"
#include "core/llm/openai_client.h"
#include "core/mcp/manager.h"
#include "core/tools/executor.h"
#include "core_delegation/directive_client.h"
#include "core_mcp/mcp_fixture.h"
#include "support/temp_tree.h"

namespace zelvor::core::delegation {
namespace {

using agent::AgentEvent;
using nlohmann::json;
using testing::DirectiveClient;
using testing::tool_result_text;

// ---- applying a definition ------------------------------------------------------------------

struct ApplyCase {
    std::string name;
    std::vector<std::string> allow, deny, ask;
    // The answer for a tool that no rule matches.
    permissions::PermissionDecision default_decision = permissions::PermissionDecision::ask;
    // Empty means that the definition makes no choice. Auto-approval then follows from its rules:
    // the cases expect it with an allow rule and not with ask rules alone.
    std::optional<subagent::ConfirmationInheritance> inheritance;
    bool config_has_checker = false;
    bool expect_checker = false;
    bool expect_auto_approve = false;
};

// A definition's permissions become the child's checker when they have an allow or deny rule or
// deny by default; ask rules alone install nothing. An explicit inheritance choice decides
// auto-approval by itself, so a deny rule with inherit_parent gets a checker but no auto-approval,
// and auto_approve without rules gets the reverse.
TEST(ApplyDefinition, PermissionsAndConfirmations) {
    using permissions::PermissionDecision;
    const std::vector<ApplyCase> cases = {
        {"ask rules only", {}, {}, {"bash"}, PermissionDecision::ask, std::nullopt, false, false, false},
        {"allow rules", {"read"}, {}, {}, PermissionDecision::ask, std::nullopt, false, true, true},
        {"deny rules, inherit parent", {}, {"bash"}, {}, PermissionDecision::ask,
         subagent::ConfirmationInheritance::inherit_parent, false, true, false},
        {"auto_approve without rules", {}, {}, {}, PermissionDecision::ask,
         subagent::ConfirmationInheritance::auto_approve, false, false, true},
        {"checker already set", {"read"}, {}, {}, PermissionDecision::ask, std::nullopt, true, true, true},
        // Denies whatever it does not list: installed, but (no rules) no auto-approval.
        {"default deny without rules", {}, {}, {}, PermissionDecision::deny, std::nullopt, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        subagent::AgentDefinition definition = subagent::AgentDefinition::make("x", "d");
        definition.permissions.allow_all(c.allow);
        definition.permissions.deny_all(c.deny);
        for (const auto& rule : c.ask) definition.permissions.ask.emplace_back(rule);
        definition.permissions.default_decision = c.default_decision;
        definition.confirmation_inheritance = c.inheritance;
        agent::AgentConfig config;
        // A separate object, so that comparing pointers shows whether apply_to() kept the checker
        // it found.
        auto own = std::make_shared<permissions::PermissionPolicy>();
        if (c.config_has_checker) config.permission_checker = own;
        definition.apply_to(config);
        EXPECT_EQ(config.permission_checker != nullptr, c.expect_checker);
        if (c.config_has_checker) {
            EXPECT_EQ(config.permission_checker, own);
            // With a checker already in place the definition's policy is not recorded either; its
            // allow rule still brings auto-approval.
            EXPECT_EQ(config.permission_policy, nullptr);
        } else if (c.expect_checker) {
            ASSERT_NE(config.permission_policy, nullptr);
            EXPECT_EQ(*config.permission_policy, definition.permissions);
            // No case has a rule for "write", so this compares the answers that come from the
            // default decision.
            EXPECT_EQ(config.permission_checker->check("write", json::object()),
                      definition.permissions.check("write", json::object()));
        }
        // dynamic_cast of a null pointer gives null, so a config without a manager counts as not
        // auto-approving.
        EXPECT_EQ(dynamic_cast<confirmation::AutoApproveConfirmation*>(config.confirmation_manager.get()) != nullptr,
                  c.expect_auto_approve);
    }
}

// 50 rounds give way to the definition's 10, while 40 stay 40, so the result is not simply the
// smaller number. A prompt that the config already has is kept in the same way.
TEST(ApplyDefinition, StepLimitAndPrompt) {
    subagent::AgentDefinition definition = subagent::AgentDefinition::make("x", "d");
    definition.max_steps = 10;
    definition.prompt = "be brief";
    struct Row {
        std::uint64_t rounds;
        std::optional<std::string> extra;
        std::uint64_t want_rounds;
        std::string want_extra;
    };
    for (const Row& row : std::vector<Row>{{50, std::nullopt, 10, "be brief"}, {40, "mine", 40, "mine"}}) {
        agent::AgentConfig config;
        config.max_tool_rounds = row.rounds;
        config.prompt_slots.extra = row.extra;
        definition.apply_to(config);
        EXPECT_EQ(config.max_tool_rounds, row.want_rounds);
        EXPECT_EQ(config.prompt_slots.extra, row.want_extra);
        // The definition's prompt goes into the extra slot; the role slot stays unset.
        EXPECT_FALSE(config.prompt_slots.role.has_value());
    }
}

// ---- what the parent's model reads ------------------------------------------------------------

TEST(FormatTaskResult, ExcerptsLongOutputsOnCharacterBoundaries) {
    // In order: output, session id, agent, task id, success. The output is filled in for each case
    // below.
    TaskResult result{"", "task-run-task-X", "explore", "task-X", true};
    const std::string header =
        "Task completed: task-X\nAgent: explore\nSession: task-run-task-X\nTask ID: task-X\n"
        "Artifact ID: task-output:task-X\nArtifact URI: zelvor://tasks/task-run-task-X/runs/task-X/output\n";

    // An empty output still gets its "Output:" line, so the parent's model can see that there was
    // none.
    result.output = "";
    EXPECT_EQ(format_task_result_for_context(result), std::make_pair(header + "Output:\n", false));

    // 4000 bytes pass whole. The 5000 bytes further down are cut to the first 3000 and the last
    // 800, which leaves out 1200.
    result.output = std::string(4000, 'a');
    EXPECT_EQ(format_task_result_for_context(result), std::make_pair(header + "Output:\n" + result.output, false));

    const std::string notice =
        "Output excerpt: truncated for parent context. Use the artifact URI or child run session/events if exact "
        "omitted content is needed.\n";
    EXPECT_EQ(notice.size(), 131u);
    // Each part has its own letter, so a cut that is off by one byte puts a wrong letter into the
    // head or the tail.
    result.output = std::string(3000, 'h') + std::string(1200, 'm') + std::string(800, 't');
    EXPECT_EQ(format_task_result_for_context(result),
              std::make_pair(header + notice + std::string(3000, 'h') +
                                 "\n\n[1200 bytes omitted from delegated task output]\n\n" + std::string(800, 't'),
                             true));

    // "é" (2 bytes) across byte 3000 ends the head before it; one across L - 800 starts the tail after it.
    result.output = std::string(2999, 'h') + "\xC3\xA9" + std::string(1000, 'm') + "\xC3\xA9" + std::string(799, 't');
    auto [text, cut] = format_task_result_for_context(result);
    EXPECT_TRUE(cut);
    // The total is 2999 + 2 + 1000 + 2 + 799 = 4802 bytes. Byte 3000 is the second half of the
    // first "é", so the head ends at 2999. 4802 - 800 = 4002 is the second half of the other, so
    // the tail starts at 4003 and has 799 bytes. The count of omitted bytes is taken after both
    // shifts: 4802 - 2999 - 799 = 1004.
    const std::size_t total = result.output.size();
    EXPECT_EQ(text, header + notice + std::string(2999, 'h') + "\n\n[" + std::to_string(total - 2999 - 799) +
                        " bytes omitted from delegated task output]\n\n" + std::string(799, 't'));
    result.success = false;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(format_task_result_for_context(result).first.rfind("Task failed: task-X\n", 0), 0u);
}

// Parameters are read from an object or from an array in the order agent, description, prompt,
// background, max_steps. The array needs all five, so three are refused. A null max_steps counts
// as absent, an unknown key is an error, and wrong types are refused instead of converted: the
// text "true" is not a boolean.
TEST(TaskParamsReading, StrictObjectsAndArrays) {
    struct Row {
        json args;
        std::string error;  // empty: reads
    };
    const std::vector<Row> rows = {
        {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}}, ""},
        {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"max_steps", nullptr}}, ""},
        {json::array({"explore", "d", "p", false, nullptr}), ""},
        {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"timeout", 5}}, "unknown field `timeout`"},
        {{{"agent", "explore"}, {"description", "d"}}, "missing field `prompt`"},
        {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"background", "true"}},
         "invalid type: string \"true\", expected a boolean"},
        {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"max_steps", -1}},
         "invalid value: integer `-1`, expected u64"},
        {json::array({"explore", "d", "p"}), "invalid length 3"},
        {json("explore"), "invalid type"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        auto read = read_task_params(row.args);
        if (row.error.empty()) {
            ASSERT_TRUE(read) << read.error().chain();
            EXPECT_EQ(read->agent, "explore");
            EXPECT_FALSE(read->background);
            // None of the readable rows sets background or a step limit, so both forms must end in
            // the same values here.
            EXPECT_FALSE(read->max_steps.has_value());
        } else {
            ASSERT_FALSE(read);
            // Searches within the message, because the reader may put more text around the part
            // named in the row.
            EXPECT_NE(read.error().message().find(row.error), std::string::npos) << read.error().message();
        }
    }
}

// ---- child runs -------------------------------------------------------------------------------

// Collects bus events until `done` holds for what was collected (bounded wait).
std::vector<AgentEvent> collect_until(rt::BroadcastReceiver<AgentEvent>& receiver,
                                      const std::function<bool(const std::vector<AgentEvent>&)>& done,
                                      std::vector<AgentEvent> collected = {}) {
    // Up to 1000 rounds with 10 ms pauses, so at least 10 s. Each round empties the receiver
    // before it asks done, which therefore sees everything that has arrived. When time runs out
    // the events so far are returned, and the caller's own checks have to notice what is missing.
    for (int i = 0; i < 1000; ++i) {
        while (auto event = receiver.try_recv()) collected.push_back(std::move(*event));
        if (done(collected)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return collected;
}

// Returns copies in their original order. Callers rely on that order when they use a position
// found in one list as an index into another.
template <typename E>
std::vector<E> of_kind(const std::vector<AgentEvent>& events) {
    std::vector<E> out;
    for (const auto& event : events) {
        if (auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
}

// A session's confirmation provider with confirmation switched off: its runs' asks go ahead.
std::shared_ptr<confirmation::ConfirmationProvider> runs_without_asking() {
    // The manager gets a bus of its own, so what it publishes cannot mix with the events that a
    // test counts.
    return std::make_shared<confirmation::ConfirmationManager>(confirmation::ConfirmationPolicy{},
                                                               rt::Broadcast<AgentEvent>(16));
}

// Each test gets a new workspace, model client, agent registry and bus. The tools report child
// runs on the bus that the context carries, and the receiver subscribed here reads them.
class DelegationTest : public ::testing::Test {
protected:
    tools::ToolContext context() const {
        return tools::ToolContext(workspace.root()).with_agent_event_tx(bus);
    }

    // Takes client and agents as they are at the time of the call, so agents registered earlier in
    // a test are known to it. The nullptr is the place of the MCP manager, so these children get
    // no server tools.
    std::shared_ptr<const TaskExecutor> executor(std::optional<agent::ChildRunContext> parent = std::nullopt,
                                                 std::shared_ptr<llm::LlmClient> llm = nullptr) {
        return std::make_shared<const TaskExecutor>(llm ? llm : client, agents, workspace.root().string(), nullptr,
                                                    std::move(parent));
    }

    // Joins two layers into one Result: a failure of the runtime and a failure of the tool both
    // reach the test as an error.
    base::Result<tools::ToolOutput> call(const std::shared_ptr<tools::Tool>& tool, const json& args) {
        auto out = rt::block_on(tool->execute(args, context()));
        if (!out) return std::move(out).error();
        return std::move(*out);
    }

    zelvor::testing::TempTree workspace{{"a.txt", "alpha-content\n"}};
    std::shared_ptr<DirectiveClient> client = std::make_shared<DirectiveClient>();
    std::shared_ptr<subagent::AgentRegistry> agents = std::make_shared<subagent::AgentRegistry>();
    std::shared_ptr<tools::AgentEventSender> bus =
        std::make_shared<tools::AgentEventSender>(tools::AgentEventSender{rt::Broadcast<AgentEvent>(2048)});
    // Must stay below bus, because members are initialised in the order of their declaration.
    // Subscribing here, before any tool is called, means that a test misses no event from the
    // start of a run.
    rt::BroadcastReceiver<AgentEvent> events = bus->bus.subscribe();
};

// The name is matched with its case: "Explore" is unknown although "explore" exists. The lookup
// comes before the start event and before the first model call, so a wrong name leaves no trace.
TEST_F(DelegationTest, UnknownAgentFailsBeforeAnyEvent) {
    agents = std::make_shared<subagent::AgentRegistry>();
    auto out = call(make_task_tool(executor()), {{"agent", "Explore"}, {"description", "d"}, {"prompt", "p"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Unknown agent type: 'Explore'");
    EXPECT_FALSE(events.try_recv().has_value());
    EXPECT_TRUE(client->calls().empty());

    auto bad = call(make_task_tool(executor()), {{"agent", "explore"}, {"prompt", "p"}});
    ASSERT_FALSE(bad);
    // message() gives just the outer text; the missing field shows only in the whole chain.
    EXPECT_EQ(bad.error().message(), "Invalid task parameters");
    EXPECT_EQ(bad.error().chain(), "Invalid task parameters: missing field `description`");
}

// The prompt holds a directive that makes the scripted client call the read tool and then answer
// with what the tool returned. One short run thus covers the metadata, the tools offered, the
// system prompt and the events.
TEST_F(DelegationTest, ForegroundChildGetsItsOwnToolsLimitAndEvents) {
    auto out = call(make_task_tool(executor()),
                    {{"agent", "explore"}, {"description", "look"}, {"prompt", R"(CALL read {"file_path":"a.txt"})"},
                     {"max_steps", 3}});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->succeeded);
    ASSERT_TRUE(out->metadata);
    const json& meta = *out->metadata;
    // The session id, artifact id and artifact address all derive from this one id, so it is read
    // first and the others are checked against it.
    const std::string task_id = meta["task_id"];
    EXPECT_EQ(meta["session_id"], "task-run-" + task_id);
    EXPECT_EQ(meta["agent"], "explore");
    EXPECT_EQ(meta["artifact_id"], "task-output:" + task_id);
    EXPECT_EQ(meta["artifact_uri"], "zelvor://tasks/task-run-" + task_id + "/runs/" + task_id + "/output");
    EXPECT_EQ(meta["truncated_for_context"], false);
    EXPECT_NE(out->content.find("Output:\nDone ["), std::string::npos) << out->content;
    EXPECT_NE(out->content.find("alpha-content"), std::string::npos);

    // The child sees the core tools, never the delegation tools, and runs under explore's prompt.
    auto calls = client->calls();
    // Two model calls: the first asks for the read, and the second carries its result and brings
    // the final answer.
    ASSERT_EQ(calls.size(), 2u);
    const auto& offered = calls[0].tools;
    for (const char* name : {"read", "bash"}) {
        EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
    }
    // Withholding the delegation tools keeps a child from starting children of its own.
    for (const char* name : {"task", "parallel_task", "Skill", "search_skills", "generate_object"}) {
        EXPECT_EQ(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
    }
    ASSERT_TRUE(calls[0].system);
    EXPECT_NE(calls[0].system->find("fast exploration agent"), std::string::npos);

    // Without a run to report to, the child is reported on the bus: start, each of the child's events
    // as progress named after it, end; nothing passes as an event of the caller's own.
    auto seen = collect_until(events, [](const auto& e) { return !of_kind<agent::SubagentEndEvent>(e).empty(); });
    // Waiting for the end event is enough to have the whole run, because the checks below require
    // it to be the last one.
    auto starts = of_kind<agent::SubagentStartEvent>(seen);
    auto ends = of_kind<agent::SubagentEndEvent>(seen);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<agent::SubagentStartEvent>(seen.front()));
    EXPECT_TRUE(std::holds_alternative<agent::SubagentEndEvent>(seen.back()));
    EXPECT_EQ(starts[0].task_id, task_id);
    // Empty because this call comes from no session's run.
    EXPECT_EQ(starts[0].parent_session_id, "");
    EXPECT_EQ(starts[0].description, "look");
    // The last message of the second request is the tool's result, which the scripted client wraps
    // in "Done [...]".
    EXPECT_EQ(ends[0].output, "Done [" + tool_result_text(calls[1].messages.back()) + "]");
    EXPECT_TRUE(ends[0].success);
    auto progress = of_kind<agent::SubagentProgressEvent>(seen);
    // The start, the end and the progress events add up to everything seen, so none of the child's
    // own events went onto the bus unwrapped.
    ASSERT_EQ(progress.size() + 2, seen.size());
    std::vector<std::string> statuses;
    for (const auto& p : progress) {
        EXPECT_EQ(p.task_id, task_id);
        EXPECT_EQ(p.session_id, "task-run-" + task_id);
        // The metadata holds the child's event as JSON, and the status repeats its type.
        EXPECT_EQ(p.metadata["type"], p.status);
        statuses.push_back(p.status);
    }
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), "agent_mode_changed");
    EXPECT_EQ(statuses.back(), "agent_end");
    EXPECT_EQ(progress.back().metadata["text"], ends[0].output);
    auto tool_end = std::find(statuses.begin(), statuses.end(), "tool_end");
    // Must hold before the next line subtracts the iterators: a missing "tool_end" would give an
    // index past the last progress event. The index itself fits because statuses got one entry per
    // progress event.
    ASSERT_NE(tool_end, statuses.end());
    EXPECT_EQ(progress[static_cast<std::size_t>(tool_end - statuses.begin())].metadata["name"], "read");
}

// A prompt without a directive is echoed as "Answer [...]", so the length of the output is known:
// 8 + 10000 + 1 = 10009 bytes. The cut concerns only the text for the parent; metadata and the end
// event report the full size.
TEST_F(DelegationTest, LongChildOutputReachesTheParentAsAnExcerpt) {
    const std::string prompt(10000, 'x');
    auto out = call(make_task_tool(executor()), {{"agent", "general"}, {"description", "long"}, {"prompt", prompt}});
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_TRUE(out->metadata);
    const std::size_t full = std::string("Answer [" + prompt + "]").size();
    EXPECT_EQ((*out->metadata)["output_bytes"], full);
    EXPECT_EQ((*out->metadata)["truncated_for_context"], true);
    EXPECT_NE(out->content.find("Output excerpt: truncated for parent context."), std::string::npos);
    // Leaves room for the 3800 bytes kept from the output plus the header, the notice and the line
    // with the omitted count.
    EXPECT_LT(out->content.size(), 4500u);
    auto seen = collect_until(events, [](const auto& e) { return !of_kind<agent::SubagentEndEvent>(e).empty(); });
    EXPECT_EQ(of_kind<agent::SubagentEndEvent>(seen).at(0).output.size(), full);
}

TEST_F(DelegationTest, StepLimitOverridesTheDefinition) {
    // One round allowed: the run ends at the limit instead of answering after the tool call.
    auto result = rt::block_on(executor()->execute(
        TaskParams{"explore", "d", R"(CALL read {"file_path":"a.txt"})", false, 0}, nullptr));
    // Running into the limit is a result and not an error: both layers succeed, while success is
    // false and the reason stands in the output. The last value in the parameters is the limit,
    // and 0 is taken as a real limit, not as unset.
    ASSERT_TRUE(result && *result);
    EXPECT_FALSE((*result)->success);
    EXPECT_EQ((*result)->output.rfind("Task failed: ", 0), 0u) << (*result)->output;
}

// The call returns once the child is launched, so its text holds just an id and there is no
// metadata. How the run ends can be learned only from the events.
TEST_F(DelegationTest, BackgroundTaskReportsOnlyThroughEvents) {
    auto out = call(make_task_tool(executor()),
                    {{"agent", "general"}, {"description", "bg"}, {"prompt", "SLEEP 100 summarise"}, {"background", true}});
    ASSERT_TRUE(out) << out.error().chain();
    const std::string prefix = "Task started in background. Task ID: task-";
    ASSERT_EQ(out->content.rfind(prefix, 0), 0u) << out->content;
    EXPECT_FALSE(out->metadata.has_value());
    EXPECT_TRUE(out->succeeded);
    // The prefix ends with the 5 characters "task-", which belong to the id, so the cut starts 5
    // characters early to keep them.
    const std::string background_id = out->content.substr(prefix.size() - 5);

    auto seen = collect_until(events, [](const auto& e) { return !of_kind<agent::SubagentEndEvent>(e).empty(); });
    auto ends = of_kind<agent::SubagentEndEvent>(seen);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].success);
    EXPECT_EQ(ends[0].agent, "general");
    EXPECT_NE(ends[0].output.find("summarise"), std::string::npos);
    // The run's events carry an id of their own, so they cannot be matched against the one in the
    // start text.
    EXPECT_NE(ends[0].task_id, background_id);

    // An unknown agent still gets an id; nothing is reported on the bus.
    auto unknown = call(make_task_tool(executor()),
                        {{"agent", "nobody"}, {"description", "bg"}, {"prompt", "p"}, {"background", true}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->content.rfind(prefix, 0), 0u);
    // An event that should not come cannot be waited for, so a run started by mistake gets 100 ms
    // to show itself. The condition in the next line is always true, which makes it empty the
    // receiver once and return.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(of_kind<agent::SubagentStartEvent>(collect_until(events, [](const auto&) { return true; })).empty());
}

// The first task sleeps and the third does not, so they tend to finish in another order than they
// were given, yet the results must follow the input. The unknown agent in the middle fails just
// its own entry, and the call as a whole still succeeds.
TEST_F(DelegationTest, ParallelTasksKeepTheirOrder) {
    json tasks = json::array({
        {{"agent", "explore"}, {"description", "slow"}, {"prompt", "SLEEP 300 first"}},
        {{"agent", "nobody"}, {"description", "lost"}, {"prompt", "second"}},
        {{"agent", "explore"}, {"description", "fast"}, {"prompt", "third"}},
    });
    auto out = call(make_parallel_task_tool(executor()), {{"tasks", tasks}});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->succeeded);
    ASSERT_TRUE(out->metadata);
    const json& meta = *out->metadata;
    EXPECT_EQ(meta["task_count"], 3);
    ASSERT_EQ(meta["results"].size(), 3u);
    EXPECT_EQ(meta["results"][0]["success"], true);
    EXPECT_EQ(meta["results"][1]["success"], false);
    // Without a known agent no child was started, so there is no session to name.
    EXPECT_EQ(meta["results"][1]["session_id"], "");
    EXPECT_EQ(meta["results"][1]["agent"], "nobody");
    EXPECT_EQ(meta["results"][2]["success"], true);
    EXPECT_NE(meta["results"][0]["task_id"], meta["results"][2]["task_id"]);

    const std::string& text = out->content;
    ASSERT_EQ(text.rfind("Executed 3 tasks in parallel:\n\n--- Task 1 (explore) [OK] ---\nTask completed: ", 0), 0u)
        << text;
    const auto first = text.find("first");
    const auto second = text.find("--- Task 2 (nobody) [ERR] ---\nTask failed: ");
    const auto third = text.find("--- Task 3 (explore) [OK] ---");
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // The reason for the failure takes the place of the output, so the parent's model reads it in
    // the usual spot.
    EXPECT_NE(text.find("Output:\nTask failed: Unknown agent type: 'nobody'"), std::string::npos);

    // An empty list is answered with an output marked as failed, not with an error.
    auto empty = call(make_parallel_task_tool(executor()), {{"tasks", json::array()}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->content, "No tasks provided");
    EXPECT_FALSE(empty->succeeded);
}

// The session's checker is asked first: its deny holds in every child, whatever the child's rules.
TEST_F(DelegationTest, SessionDenyRulesHoldInChildRuns) {
    // This agent has no rule for reading and denies by default. With auto_approve no question is
    // left open either, so the refusal in the last row comes from its policy.
    subagent::AgentDefinition closed = subagent::AgentDefinition::make("closed", "denies what it does not list");
    closed.permissions.default_decision = permissions::PermissionDecision::deny;
    closed.confirmation_inheritance = subagent::ConfirmationInheritance::auto_approve;
    agents->register_agent(closed);
    auto session_denies_bash = std::make_shared<permissions::PermissionPolicy>();
    session_denies_bash->deny_all({"bash"});
    // Everything but bash is allowed, so for other tools the session leaves the decision to the
    // child.
    session_denies_bash->default_decision = permissions::PermissionDecision::allow;

    struct Row {
        std::string name;
        std::string agent;
        std::shared_ptr<permissions::PermissionChecker> session_checker;
        std::string tool;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"general may run bash", "general", nullptr, "bash", false},
        {"the session denies bash", "general", session_denies_bash, "bash", true},
        {"the session allows what general allows", "general", session_denies_bash, "read", false},
        {"deny everything else is kept", "closed", nullptr, "read", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The workspace is shared by all rows, and a file left by an earlier one would make a
        // refused command look as if it had run.
        std::filesystem::remove(workspace.root() / "made.txt");
        agent::ChildRunContext parent;
        parent.permission_checker = row.session_checker;
        // Questions go ahead without an answer, so a refusal seen here comes from a deny decision
        // and not from a missing reply.
        parent.confirmation_manager = runs_without_asking();
        auto llm = std::make_shared<DirectiveClient>();
        const std::string directive = row.tool == "bash" ? R"(CALL bash {"command":"echo made > made.txt"})"
                                                         : R"(CALL read {"file_path":"a.txt"})";
        auto result = rt::block_on(executor(parent, llm)->execute(TaskParams{row.agent, "d", directive}, nullptr));
        ASSERT_TRUE(result && *result);
        // A refused tool call does not fail the child. The refusal goes back to the model as the
        // tool's result, and the run ends normally with an answer.
        ASSERT_TRUE((*result)->success) << (*result)->output;
        auto calls = llm->calls();
        ASSERT_EQ(calls.size(), 2u);
        const std::string tool_output = tool_result_text(calls[1].messages.back());
        const std::string refusal = "Permission denied: Tool '" + row.tool + "' is blocked by permission policy.";
        // The whole output must be the refusal. A mere search would also accept a refusal with
        // tool output around it.
        EXPECT_EQ(tool_output == refusal, row.refused) << tool_output;
        if (row.tool == "bash") {
            // The file shows whether the shell really ran, which the text alone cannot prove.
            EXPECT_EQ(std::filesystem::exists(workspace.root() / "made.txt"), !row.refused);
        }
    }
}

// The session's rules over a child's: deny refuses, ask asks the session's provider (unless the
// child denies), and only what the session allows is left to the child, whose own provider answers.
TEST(PermissionCeiling, DecisionsAndWhoIsAsked) {
    using permissions::PermissionDecision;
    // A policy without rules gives its default for every call, so one value fixes each side's
    // decision. No value stands for a missing checker.
    auto policy_of = [](std::optional<PermissionDecision> decision) -> std::shared_ptr<permissions::PermissionChecker> {
        if (!decision) return nullptr;
        auto policy = std::make_shared<permissions::PermissionPolicy>();
        policy->default_decision = *decision;
        return policy;
    };
    auto session_provider = runs_without_asking();
    constexpr auto allow = PermissionDecision::allow, ask = PermissionDecision::ask, deny = PermissionDecision::deny;
    struct Row {
        std::optional<PermissionDecision> session, child;
        PermissionDecision want;
        bool session_asked;
    };
    // A session deny ends the matter without asking. A session allow passes on the child's
    // decision, and a child without a checker counts as ask. A session ask stays an ask unless the
    // child denies, and a missing session checker counts as ask too. The last column follows the
    // session alone: it is true for ask with deny, although that call is refused in the end.
    const std::vector<Row> rows = {
        {allow, allow, allow, false},       {allow, ask, ask, false},        {allow, deny, deny, false},
        {allow, std::nullopt, ask, false},  {ask, allow, ask, true},         {ask, ask, ask, true},
        {ask, deny, deny, true},            {deny, allow, deny, false},      {std::nullopt, allow, ask, true},
    };
    for (const auto& row : rows) {
        PermissionCeiling ceiling(policy_of(row.session), session_provider, policy_of(row.child));
        SCOPED_TRACE(::testing::Message() << "session " << (row.session ? static_cast<int>(*row.session) : -1)
                                        << ", child " << (row.child ? static_cast<int>(*row.child) : -1));
        EXPECT_EQ(ceiling.check("bash", json::object()), row.want);
        auto asked = ceiling.ask_provider({}, "bash", json::object());
        // No value means that the session has no say in who answers, which leaves the question to
        // the child's own provider.
        EXPECT_EQ(asked.has_value(), row.session_asked);
        if (asked) {
            EXPECT_EQ(*asked, session_provider.get());
        }
    }
    // The session's path rules judge a child's paths where they lead: an absolute spelling of a path the
    // session asks about is still the session's ask, answered by the session's provider.
    auto session_asks = std::make_shared<permissions::PermissionPolicy>();
    session_asks->ask.emplace_back("Write(protected/**)");
    session_asks->default_decision = allow;
    // The child allows everything, so an ask found below can come only from the session's rule.
    PermissionCeiling paths(session_asks, session_provider, policy_of(allow));
    const std::filesystem::path ws = std::filesystem::temp_directory_path();
    // The rule is written relative to the workspace, but this path is absolute. Judged within ws
    // it becomes protected/x.txt, which the rule matches.
    const json absolute = {{"file_path", (ws / "protected" / "x.txt").string()}};
    EXPECT_EQ(paths.check_in(ws, "write", absolute), ask);
    auto path_asked = paths.ask_provider(ws, "write", absolute);
    ASSERT_TRUE(path_asked.has_value());
    EXPECT_EQ(*path_asked, session_provider.get());
    // Outside protected no rule matches, so the session's default allow applies and the child
    // allows it as well.
    EXPECT_EQ(paths.check_in(ws, "write", json{{"file_path", (ws / "src" / "x.txt").string()}}), allow);
    // A session without a provider: its asks reach nobody, so the gate refuses them.
    PermissionCeiling unanswered(policy_of(ask), nullptr, policy_of(allow));
    // The gate gets a working provider as its own. It must not fall back on it for a question that
    // belongs to the session, or the child's side would be answering for the session.
    confirmation::ToolSafetyGate gate(&unanswered, nullptr, session_provider.get());
    auto decision = rt::block_on(gate.decide("bash", json::object(), std::nullopt));
    ASSERT_TRUE(decision);
    ASSERT_TRUE(std::holds_alternative<confirmation::GateDenied>(*decision));
    EXPECT_EQ(std::get<confirmation::GateDenied>(*decision).kind, confirmation::GateDenyKind::missing_confirmation_manager);
}

// Calls a tool makes for the model (here batch) meet the child's rules and the session's ceiling.
TEST_F(DelegationTest, InnerCallsOfAChildPassItsGate) {
    auto session_denies_bash = std::make_shared<permissions::PermissionPolicy>();
    session_denies_bash->deny_all({"bash"});
    session_denies_bash->default_decision = permissions::PermissionDecision::allow;
    struct Row {
        std::string agent;
        std::shared_ptr<permissions::PermissionChecker> session_checker;
        bool refused;
    };
    // The first row is refused by the rules of "plan" and the second by the session. The third
    // runs the same batch without either, which shows that the refusals are not due to batch
    // itself.
    for (const Row& row : std::vector<Row>{{"plan", nullptr, true},
                                           {"general", session_denies_bash, true},
                                           {"general", nullptr, false}}) {
        SCOPED_TRACE(row.agent);
        std::filesystem::remove(workspace.root() / "made.txt");
        agent::ChildRunContext parent;
        parent.permission_checker = row.session_checker;
        parent.confirmation_manager = runs_without_asking();
        auto llm = std::make_shared<DirectiveClient>();
        // The model calls just batch, and bash appears only in its arguments. A check limited to
        // the model's own calls would let the command through.
        const std::string directive =
            R"(CALL batch {"invocations":[{"tool":"bash","args":{"command":"echo made > made.txt"}}]})";
        auto result = rt::block_on(executor(parent, llm)->execute(TaskParams{row.agent, "d", directive}, nullptr));
        ASSERT_TRUE(result && *result);
        auto calls = llm->calls();
        ASSERT_EQ(calls.size(), 2u);
        const std::string tool_output = tool_result_text(calls[1].messages.back());
        // Searches within the text instead of comparing all of it, because batch puts its own
        // output around the result of the inner call.
        EXPECT_EQ(tool_output.find("Permission denied: Tool 'bash' is blocked by permission policy.") != std::string::npos,
                  row.refused)
            << tool_output;
        EXPECT_EQ(std::filesystem::exists(workspace.root() / "made.txt"), !row.refused);
    }
}

// Each child gets the tools of the servers connected when it starts, called through the manager.
TEST_F(DelegationTest, ChildRunsGetTheConnectedServersTools) {
    auto manager = std::make_shared<mcp::McpManager>();
    zelvor::testing::run(manager->register_server(zelvor::testing::sdk_stdio_entry("srv")));
    // Registering alone is not enough: a child gets the tools of servers that are connected when
    // it starts, so this has to come before execute().
    auto connected = zelvor::testing::run(manager->connect("srv"));
    ASSERT_TRUE(connected) << connected.error().chain();
    // Built directly because the fixture's executor() passes no manager.
    auto with_mcp = std::make_shared<const TaskExecutor>(client, agents, workspace.root().string(), manager, std::nullopt);
    auto result = rt::block_on(
        with_mcp->execute(TaskParams{"general", "d", R"(CALL mcp__srv__echo {"text":"from the server"})"}, nullptr));
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->success) << (*result)->output;
    // The text made the whole round trip: from the directive to the server, back as the tool's
    // result, and into the answer.
    EXPECT_EQ((*result)->output, "Done [from the server]");
    EXPECT_TRUE(zelvor::testing::run(manager->disconnect("srv")));
}

// ---- the Skill tool ---------------------------------------------------------------------------

TEST_F(DelegationTest, SkillRunsUnderItsAllowedTools) {
    // The builtin skills are needed as well, since one row uses "code-review".
    auto registry = std::shared_ptr<skills::SkillRegistry>(skills::SkillRegistry::with_builtins());
    auto skill = skills::Skill::parse(
        "---\nname: reader\ndescription: Reads files\nallowed-tools: Read(*), Bash(git:*)\n---\nRead what is asked.\n");
    ASSERT_TRUE(skill);
    registry->register_unchecked(std::make_shared<const skills::Skill>(*skill));
    auto tool_executor = tools::ToolExecutor::new_with_options(workspace.root().string(), std::nullopt, 256, 1 << 24);
    // Laid over the grant of "reader" in the last row, where both speak about the same tool and
    // the deny must win.
    auto session_denies_read = std::make_shared<permissions::PermissionPolicy>();
    session_denies_read->deny_all({"read"});

    struct Row {
        std::string name;
        json args;
        std::shared_ptr<permissions::PermissionChecker> session_checker;
        std::string want;  // in the tool output the child saw
    };
    // A grant counts per tool: Read(*) opens read, but Bash(git:*) does not open bash, not even
    // for "git status". The rows also cover the accepted forms of the arguments: the task text as
    // "prompt" or "query", and everything wrapped in an "input" object.
    const std::vector<Row> rows = {
        {"granted read runs", {{"skill_name", "reader"}, {"prompt", R"(CALL read {"file_path":"a.txt"})"}}, nullptr,
         "alpha-content"},
        {"bash with a pattern is not a granted tool", {{"skill_name", "reader"}, {"prompt", R"(CALL bash {"command":"git status"})"}},
         nullptr, "Tool 'bash' is not allowed by any active skill."},
        {"a skill without allowed-tools grants nothing",
         {{"skill_name", "code-review"}, {"query", R"(CALL read {"file_path":"a.txt"})"}}, nullptr,
         "Permission denied: Tool 'read' is blocked by permission policy."},
        {"the session's deny beats the grant", {{"input", {{"skill_name", "reader"}, {"prompt", R"(CALL read {"file_path":"a.txt"})"}}}},
         session_denies_read, "Permission denied: Tool 'read' is blocked by permission policy."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        agent::AgentConfig config = agent::AgentConfig::defaults();
        config.permission_checker = row.session_checker;
        config.confirmation_manager = runs_without_asking();
        // A new client per row, so calls() holds just the two calls of that row's child.
        auto llm = std::make_shared<DirectiveClient>();
        auto tool = make_skill_tool(config, registry, llm, tool_executor);
        auto out = call(tool, row.args);
        ASSERT_TRUE(out) << out.error().chain();
        auto calls = llm->calls();
        // The second call carries the outcome of the tool call, granted or refused, so a refusal
        // does not end the skill's run.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_NE(tool_result_text(calls[1].messages.back()).find(row.want), std::string::npos)
            << tool_result_text(calls[1].messages.back());
        ASSERT_TRUE(calls[0].system);
        EXPECT_NE(calls[0].system->find("You are executing the '"), std::string::npos);
        ASSERT_TRUE(out->metadata);
        EXPECT_EQ((*out->metadata)["tool_calls"], 1);
        EXPECT_EQ((*out->metadata)["usage"]["total_tokens"], 30);
        EXPECT_TRUE((*out->metadata)["usage"].contains("cache_read_tokens"));
    }
    // The grants never reach the session's own configuration or registry.
    EXPECT_EQ(registry->get("reader")->allowed_tools, "Read(*), Bash(git:*)");

    // A skill_name of the wrong type counts as missing: the number is not converted, and "name"
    // does not stand in for it.
    auto missing = call(make_skill_tool(agent::AgentConfig::defaults(), registry, client, tool_executor),
                        {{"skill_name", 7}, {"name", "reader"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field 'skill_name'");
    // An "input" that is a string is taken as the skill's name as it stands and not parsed as
    // JSON, which is why the whole text appears in the error.
    auto unknown = call(make_skill_tool(agent::AgentConfig::defaults(), registry, client, tool_executor),
                        {{"input", R"({"skill_name":"reader"})"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Skill '{\"skill_name\":\"reader\"}' not found");
}

TEST_F(DelegationTest, RegistrationFilesTheToolsAsBuiltins) {
    auto tool_executor = tools::ToolExecutor::new_with_options(workspace.root().string(), std::nullopt, 256, 1 << 24);
    auto& registry = *tool_executor->registry();
    // The task tools and the skill tools are registered by separate calls; the names checked below
    // come from both and from the executor itself.
    register_task_with_mcp(registry, client, agents, workspace.root().string(), nullptr, std::nullopt);
    register_skill(registry, client, std::shared_ptr<skills::SkillRegistry>(skills::SkillRegistry::with_builtins()),
                   tool_executor, agent::AgentConfig::defaults());
    auto names = registry.list();
    for (const char* name : {"task", "parallel_task", "search_skills", "Skill", "program", "batch"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // A dynamic tool cannot take a builtin's name.
    registry.register_tool(make_task_tool(executor()));
    // The outer Result is the runtime's and the inner one the tool's. An empty object lacks the
    // required fields, so a parameter error shows that a task tool answered.
    auto task = rt::block_on(tool_executor->execute("task", json::object()));
    ASSERT_TRUE(task);
    ASSERT_FALSE(*task);
    EXPECT_EQ(task->error().message(), "Invalid task parameters");
}

// ---- against the loopback provider ------------------------------------------------------------

std::string sse_data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// A null finish_reason marks a chunk with more to follow. The closing chunk of a turn has an empty
// delta and gives the reason.
json sse_chunk(json delta, json finish = nullptr) {
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion.chunk"},
            {"model", "served"},
            {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}};
}

// The content type declares the body as an event stream, the form in which the data lines built
// above are meant to be read.
json sse_response(std::string body) {
    return {{"headers", json::array({json::array({"Content-Type", "text/event-stream"})})},
            {"body", std::move(body)},
            {"chunk_size", 11}};
}

// The same path as with the scripted client, but through the real OpenAI client and HTTP to a
// local process. It therefore also covers reading the stream and sending the tool's result back.
TEST_F(DelegationTest, ForegroundTaskAgainstTheLoopbackProvider) {
    zelvor::testing::FakeProviderProcess fake;
    auto provider = std::make_shared<llm::OpenAiClient>("key", "model-x");
    provider->base_url = llm::normalize_base_url(fake.url("/"));
    provider->retry_config.base_delay_ms = 0;
    // Without retries a failed request shows at once and cannot use up the response queued for the
    // next turn.
    provider->retry_config.max_retries = 0;

    // The arguments are JSON written into a string, as the chat API has it, so they need a second
    // parse before the tool can run.
    json call_read = {{"tool_calls",
                       {{{"index", 0},
                         {"id", "call_1"},
                         {"type", "function"},
                         {"function", {{"name", "read"}, {"arguments", R"({"file_path":"a.txt"})"}}}}}}};
    // The closing chunk with "tool_calls" tells the client that the turn ends in a call to run,
    // not in an answer.
    std::string tool_turn = sse_data(sse_chunk(call_read)) + sse_data(sse_chunk(json::object(), "tool_calls")) +
                            "data: [DONE]\n\n";
    // The sentence is split over two chunks, so the output checked below comes out right only if
    // the pieces are joined in order without anything between them.
    std::string answer = sse_data(sse_chunk({{"role", "assistant"}, {"content", "The file holds "}})) +
                         sse_data(sse_chunk({{"content", "alpha."}})) +
                         sse_data(sse_chunk(json::object(), "stop")) + "data: [DONE]\n\n";
    // The responses are used in order: the first request gets the tool call and the second the
    // answer, which is why exactly two requests are expected.
    fake.enqueue(json::array({sse_response(tool_turn), sse_response(answer)}));

    auto out = call(make_task_tool(executor(std::nullopt, provider)),
                    {{"agent", "explore"}, {"description", "read it"}, {"prompt", "What does a.txt say?"}});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->succeeded);
    EXPECT_NE(out->content.find("Output:\nThe file holds alpha."), std::string::npos) << out->content;

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The recorded body is a string and has to be parsed first. Its last message must be the
    // tool's result with the content of the file, which proves that the read happened between the
    // two requests.
    json second = json::parse(requests[1]["body"].get<std::string>());
    EXPECT_EQ(second["stream"], true);
    EXPECT_EQ(second["messages"].back()["role"], "tool");
    EXPECT_NE(second["messages"].back()["content"].dump().find("alpha-content"), std::string::npos);

    auto seen = collect_until(events, [](const auto& e) { return !of_kind<agent::SubagentEndEvent>(e).empty(); });
    EXPECT_EQ(of_kind<agent::SubagentEndEvent>(seen).at(0).output, "The file holds alpha.");
}

}  // namespace
}  // namespace zelvor::core::delegation
