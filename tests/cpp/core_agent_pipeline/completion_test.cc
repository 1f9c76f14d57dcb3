// What a finished call leaves behind (memory item and memory_stored, post_tool_use, sanitised output,
// images, tool_end) and the delegated plan tool.
#include <regex>
#include <thread>

#include "core/memory/agent_memory.h"
#include "core/security/provider.h"
#include "core_agent_pipeline/fixture.h"

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using llm::ToolCall;
using namespace std::chrono_literals;

// Records stored items, or fails every store.
class RecordingStore final : public zelvor::memory::MemoryStore {
public:
    using Item = zelvor::memory::MemoryItem;
    using Items = base::Result<std::vector<Item>>;
    // Holds the items as the memory layer handed them over, in store order, so the tests can check
    // the text after redaction.
    std::vector<Item> stored;
    // While set, store returns an error and adds nothing to stored.
    bool fail = false;

    // The error text matters: the test for a failing store expects "store offline" at the end of
    // the logged warning.
    rt::Task<base::Result<void>> store(Item item) override {
        if (fail) co_return base::Error("store offline");
        stored.push_back(std::move(item));
        co_return base::Result<void>();
    }
    // The rest of the interface answers with empty successes, since the tests look only at what
    // was stored.
    rt::Task<base::Result<std::optional<Item>>> retrieve(std::string) override { co_return std::optional<Item>(); }
    rt::Task<Items> search(std::string, std::uint64_t) override { co_return std::vector<Item>(); }
    rt::Task<Items> search_by_tags(std::vector<std::string>, std::uint64_t) override { co_return std::vector<Item>(); }
    rt::Task<Items> get_recent(std::uint64_t) override { co_return std::vector<Item>(); }
    rt::Task<Items> get_important(float, std::uint64_t) override { co_return std::vector<Item>(); }
    rt::Task<base::Result<void>> delete_(std::string) override { co_return base::Result<void>(); }
    rt::Task<base::Result<void>> clear() override { co_return base::Result<void>(); }
    rt::Task<base::Result<std::uint64_t>> count() override { co_return std::uint64_t{0}; }
    rt::Task<base::Result<std::uint64_t>> prune(zelvor::memory::PruneConfig) override { co_return std::uint64_t{0}; }
};

// Redacts the word "hunter2".
class Redactor final : public security::SecurityProvider {
public:
    void taint_input(std::string_view) override {}
    std::string sanitize_output(std::string_view text) const override {
        std::string out(text);
        // Searching again from the start cannot loop for ever, because the replacement does not
        // contain the word. For "pw hunter2" the match is at 3, its 7 characters are replaced, and
        // the next search finds nothing.
        for (auto at = out.find("hunter2"); at != std::string::npos; at = out.find("hunter2")) out.replace(at, 7, "[REDACTED]");
        return out;
    }
    void wipe() override {}
    void register_hooks() override {}
    void reserved_operation() override {}
};

// Wires a recording store, a redacting security provider and scripted hooks into the loop, so that
// one turn shows what each of them received from the same finished call.
class CompletionTest : public PipelineTest {
protected:
    // store and hooks are declared further down but are initialised before this body runs, so both
    // pointers are already set here.
    CompletionTest() {
        loop.config.memory = memory::AgentMemory::with_config(store, memory::MemoryConfig{});
        loop.config.security_provider = std::make_shared<Redactor>();
        loop.config.hook_executor = hooks;
    }

    // The post_tool_use payloads fired so far (their tasks are detached: wait for them).
    std::vector<hooks::PostToolUseEvent> post_tool_use(std::size_t expected) {
        std::vector<hooks::PostToolUseEvent> out;
        // Waits at most 200 times 5 ms, about one second, then returns whatever has arrived;
        // callers check the size before they index.
        for (int i = 0; i < 200 && out.size() < expected; ++i) {
            // Each pass reads the full list of fired events again, so results from the previous
            // pass must go or they would be counted twice.
            out.clear();
            for (const auto& event : hooks->fired()) {
                if (auto* post = std::get_if<hooks::PostToolUseEvent>(&event)) out.push_back(*post);
            }
            if (out.size() < expected) std::this_thread::sleep_for(5ms);
        }
        return out;
    }

    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
};

TEST_F(CompletionTest, SuccessAndFailureLeaveTheirTraces) {
    // The subject contains the word that gets redacted, which makes it visible whether a consumer
    // was given the raw metadata or a sanitised copy.
    nlohmann::json report = {{"schema", "zelvor.verification_report.v1"},
                             {"subject", "hunter2 build"},
                             {"status", "passed"},
                             {"checks", nlohmann::json::array()}};
    // One success and one failure in the same turn. Only the first carries a verification report,
    // so exactly one is expected in the state later.
    TurnOutcome out = turn({ToolCall{"ok", "probe", {{"reply", "pw hunter2"}, {"metadata", {{"verification_report", report}}}}},
                            ToolCall{"bad", "probe", {{"reply", "broke hunter2"}, {"exit", 2}}}});
    ASSERT_TRUE(out.result);
    // The memory item of a call is stored before its tool_end is sent, and the first call is
    // finished completely before the second reports.
    EXPECT_EQ(kinds(out.events), (std::vector<std::string>{"memory_stored", "tool_end", "memory_stored", "tool_end"}));
    auto stored_events = events_of<MemoryStoredEvent>(out.events);
    EXPECT_EQ(stored_events[0]->memory_type, "success");
    EXPECT_FLOAT_EQ(stored_events[0]->importance, 0.8f);
    EXPECT_EQ(stored_events[0]->tags, (std::vector<std::string>{"success", "probe"}));
    EXPECT_EQ(stored_events[1]->memory_type, "failure");
    EXPECT_EQ(stored_events[1]->tags, (std::vector<std::string>{"failure", "probe"}));
    EXPECT_NE(stored_events[0]->memory_id, stored_events[1]->memory_id);
    ASSERT_EQ(store->stored.size(), 2u);
    // The event carries an id of its own, so it cannot be used to look up the stored item.
    EXPECT_NE(store->stored[0].id, stored_events[0]->memory_id);
    // Memory gets the sanitised output. The first line holds the prompt of the turn, and a failure
    // names its error before the attempted tools.
    EXPECT_EQ(store->stored[0].content, "Success: the prompt\nTools: probe\nResult: pw [REDACTED]");
    EXPECT_EQ(store->stored[1].content, "Failure: the prompt\nError: broke [REDACTED]\nAttempted tools: probe");

    auto ends = events_of<ToolEndEvent>(out.events);
    EXPECT_EQ(ends[0]->output, "pw [REDACTED]");
    // Evidence and tool_end metadata come from the unsanitised metadata.
    EXPECT_EQ((*ends[0]->metadata)["verification_report"]["subject"], "hunter2 build");
    ASSERT_EQ(state.verification_reports.size(), 1u);
    EXPECT_EQ(state.verification_reports[0].subject, "hunter2 build");
    // The probe exited with 2, but tool_end and the hook payload both report 1: a failing call is
    // reduced to a plain failure code.
    EXPECT_EQ(ends[1]->exit_code, 1);
    EXPECT_EQ(result_text(state.messages[1]), "broke [REDACTED]");
    EXPECT_TRUE(result_is_error(state.messages[1]));

    // These events are fired from detached tasks, so the turn may return before they are recorded.
    auto posts = post_tool_use(2);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].session_id, "s1");
    EXPECT_TRUE(posts[0].result.success);
    EXPECT_EQ(posts[1].result.output, "broke [REDACTED]");
    EXPECT_EQ(posts[1].result.exit_code, 1);
    EXPECT_FALSE(posts[1].result.success);
}

TEST_F(CompletionTest, RefusedCallGetsAFailureItemAndAFailedStoreOnlyLosesTheItem) {
    loop.config.permission_checker = deny_policy({"probe"});
    // The tool never runs, yet the refusal is handled as a finished call: it leaves a failure item
    // whose error is the refusal text.
    TurnOutcome refused = turn({ToolCall{"r", "probe", nlohmann::json::object()}});
    EXPECT_EQ(kinds(refused.events), (std::vector<std::string>{"permission_denied", "memory_stored", "tool_end"}));
    ASSERT_EQ(store->stored.size(), 1u);
    EXPECT_EQ(store->stored[0].content,
              "Failure: the prompt\nError: Permission denied: Tool 'probe' is blocked by permission policy.\nAttempted "
              "tools: probe");
    // A refused call has no tool result to take metadata from, so the field stays empty.
    EXPECT_FALSE(events_of<ToolEndEvent>(refused.events)[0]->metadata);

    // From here the policy allows the call and only the store fails, which separates a memory
    // failure from a tool failure.
    store->fail = true;
    loop.config.permission_checker = allow_all_policy();
    base::log::CaptureSink logs;
    TurnOutcome failed = turn({ToolCall{"f", "probe", {{"reply", "fine"}}}});
    // Without a stored item there is no memory_stored event, but the tool_end and the answer to
    // the model are unaffected.
    EXPECT_EQ(kinds(failed.events), std::vector<std::string>{"tool_end"});
    EXPECT_EQ(last_result(), "fine");
    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.message == "Failed to store memory after tool execution: store offline") warned = true;
    }
    EXPECT_TRUE(warned);
}

// ---- delegated plan tools ------------------------------------------------------------------------

class PlanToolTest : public PipelineTest {
protected:
    // Registered under the same name that plan_task passes to execute_delegated_plan_tool.
    PlanToolTest() { loop.tool_executor->registry()->register_tool(task); }

    // Runs one delegated call and collects its events. The loop is taken by reference, which holds
    // because plan blocks until this coroutine is done.
    static rt::Task<std::pair<DelegatedToolResult, std::vector<AgentEvent>>> plan_task(
        AgentLoop& loop, std::optional<std::string> session_id, nlohmann::json args) {
        auto [sender, receiver] = rt::channel<AgentEvent>(64);
        auto draining = drain(std::move(receiver));
        // Draining starts on a task of its own before the call, so events are taken from the
        // channel while the tool is still running.
        rt::JoinHandle<std::vector<AgentEvent>> drained = rt::spawn(std::move(draining));
        OptionalEventSender tx = std::move(sender);
        DelegatedToolResult result = co_await loop.execute_delegated_plan_tool(session_id, "task", args, tx);
        // Drops the sender so that the channel can close and the drain can end; joining while it
        // was still held would leave both sides waiting.
        tx.reset();
        auto events = co_await drained.join();
        co_return std::make_pair(std::move(result), events ? std::move(*events) : std::vector<AgentEvent>());
    }

    // Passes "s2" as the session unless a test says otherwise. An empty string is a value of its
    // own, not the same as leaving the id out.
    std::pair<DelegatedToolResult, std::vector<AgentEvent>> plan(nlohmann::json args,
                                                                 std::optional<std::string> session_id = "s2") {
        auto out = rt::block_on(plan_task(loop, std::move(session_id), std::move(args)));
        EXPECT_TRUE(out.has_value());
        return std::move(out).value();
    }

    std::shared_ptr<ProbeTool> task = std::make_shared<ProbeTool>("task");
};

TEST_F(PlanToolTest, RunsWithItsOwnIdAndEventsAndNoMessage) {
    auto [first, events] = plan({{"reply", "step done"}, {"chunks", {"live"}}, {"metadata", {{"k", 1}}}});
    EXPECT_EQ(first.output, "step done");
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_FALSE(first.is_error);
    EXPECT_EQ((*first.metadata)["k"], 1);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"tool_start", "tool_end"}));  // no live output
    const std::string id = std::get<ToolStartEvent>(events[0]).id;
    // The prefix names the tool, and the rest is a version 4 UUID: the third group starts with 4
    // and the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("plan-task-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(std::get<ToolEndEvent>(events[1]).id, id);
    auto [second, second_events] = plan({{"reply", "again"}});
    // A second call gets a new id, so events of separate plan steps cannot be mixed up.
    EXPECT_NE(std::get<ToolStartEvent>(second_events[0]).id, id);
    // Delegated calls return their result to the caller and add nothing to the conversation.
    EXPECT_TRUE(state.messages.empty());
    EXPECT_EQ(task->last_session_id, "s2");
    plan({{"reply", "no session"}}, "");
    EXPECT_EQ(task->last_session_id, "");
    loop.tool_context = std::move(loop.tool_context).with_session_id("s1");
    // This call still passes the default "s2", but the tool sees "s1": a session id set in the
    // loop's own context wins over the argument.
    plan({{"reply", "loop's own"}});
    EXPECT_EQ(task->last_session_id, "s1");
}

TEST_F(PlanToolTest, RefusalsAndTimeOutsAreResultsWithTheFlagSet) {
    loop.config.permission_checker = deny_policy({"task"});
    auto [denied, denied_events] = plan({{"reply", "x"}});
    EXPECT_EQ(denied.output, "Permission denied: Tool 'task' is blocked by permission policy.");
    EXPECT_EQ(denied.exit_code, 1);
    EXPECT_TRUE(denied.is_error);
    // tool_start is sent before the gate decides, so a refused call still has a start and an end,
    // and the refusal between them carries the same id.
    EXPECT_EQ(kinds(denied_events), (std::vector<std::string>{"tool_start", "permission_denied", "tool_end"}));
    EXPECT_EQ(std::get<PermissionDeniedEvent>(denied_events[1]).tool_id, std::get<ToolStartEvent>(denied_events[0]).id);

    loop.config.permission_checker = nullptr;
    auto [missing, missing_events] = plan({{"reply", "x"}});
    EXPECT_TRUE(missing.output.starts_with("Tool 'task' requires confirmation but no HITL confirmation manager"));

    loop.config.permission_checker = allow_all_policy();
    // The limit of 100 ms is well below the tool's delay of 1000 ms, so the call has to time out.
    // A time-out is marked as transient, unlike a refusal.
    loop.config.tool_timeout_ms = 100;
    auto [late, late_events] = plan({{"delay_ms", 1000}});
    EXPECT_EQ(late.output,
              "Tool execution error: Tool 'task' timed out after 100ms [transient - you may retry this tool call]");
    EXPECT_TRUE(late.is_error);
    EXPECT_EQ(late.exit_code, 1);
    // Only the call that timed out reached the tool; the two refused ones did not add to the
    // count.
    EXPECT_EQ(task->runs, 1);
}

// A failure that names a transient cause gets the retry hint, and the call passed the safety gate on
// the way, as a pipeline call does; a refusal is logged as the gate logs it, every time.
TEST_F(PlanToolTest, TheGatedPathWithItsHintsAndLogs) {
    loop.config.permission_checker = allow_all_policy();
    nlohmann::json failing = {{"error", "upstream said: Connection reset by peer"}};
    base::log::CaptureSink logs;
    DelegatedToolResult reset = plan(failing).first;
    // The hint follows the message's transient markers, whatever kind of error carried it.
    EXPECT_EQ(reset.output,
              "Tool execution error: upstream said: Connection reset by peer [transient - you may retry this tool call]");
    bool approved = false;
    // The approval line shows that the call went through the safety gate even though the tool then
    // failed.
    for (const auto& e : logs.events()) {
        if (e.message == "Tool approved by safety gate") approved = true;
    }
    EXPECT_TRUE(approved);

    loop.config.permission_checker = deny_policy({"task"});
    base::log::CaptureSink denial_logs;
    DelegatedToolResult denied = plan(failing).first;
    EXPECT_EQ(denied.output, "Permission denied: Tool 'task' is blocked by permission policy.");
    std::vector<std::string> first_lines, all_lines;
    // Level, target and message are joined into one string, so that a change in any of them makes
    // the comparison fail.
    for (const auto& e : denial_logs.events()) first_lines.push_back(std::string(base::log::level_name(e.level)) + " " + e.target + " " + e.message);
    EXPECT_FALSE(first_lines.empty());
    // Repeats the same refusal while the same sink is still collecting, so all_lines should hold
    // the first set of lines twice.
    plan(failing);
    for (const auto& e : denial_logs.events()) all_lines.push_back(std::string(base::log::level_name(e.level)) + " " + e.target + " " + e.message);
    // Must be an ASSERT: the next line steps first_lines.size() entries into all_lines, which is
    // valid only if that many are there. A message logged just once would make the total too
    // small.
    ASSERT_EQ(all_lines.size(), 2 * first_lines.size());
    EXPECT_EQ(std::vector<std::string>(all_lines.begin() + first_lines.size(), all_lines.end()), first_lines);
}

}  // namespace
}  // namespace zelvor::core::agent
