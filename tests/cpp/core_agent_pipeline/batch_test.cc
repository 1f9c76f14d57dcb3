// Writes to different files in one answer run at once; one file written two ways does not; calls a
// tool makes on the model's behalf meet the same gate as the model's own.
#include <algorithm>
#include <mutex>
#include <thread>

#include "core/confirmation/manager.h"
#include "core_agent_pipeline/fixture.h"

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using llm::ToolCall;

// Every test here shares one ProbeTool registered as write_file. Its runs counter tells how many
// writes got past the gate, and max_active how many overlapped, which is how the tests tell the
// concurrent path from the sequential one.
class BatchTest : public PipelineTest {
protected:
    // The member initialiser of writer runs before this body, so the registry receives a live
    // pointer. The test keeps its own share of the tool to read the counters after a turn.
    BatchTest() { loop.tool_executor->registry()->register_tool(writer); }

    // The delay keeps a write running long enough for a concurrent one to overlap it; with instant
    // writes max_active could stay at 1 even on the concurrent path.
    static ToolCall write(std::string id, std::string path, int delay_ms = 150) {
        return ToolCall{std::move(id), "write_file", {{"path", std::move(path)}, {"delay_ms", delay_ms}}};
    }

    std::shared_ptr<ProbeTool> writer = std::make_shared<ProbeTool>("write_file");
};

// Asks the admission check directly, without running a tool. A batch needs at least two calls,
// each a known file-writing tool with a usable string path, and no two paths may reach the same
// file.
TEST_F(BatchTest, AdmissionTest) {
    struct Case {
        std::string name;
        std::vector<ToolCall> calls;
        // The answer expected from can_run_parallel_write_batch.
        bool batch;
    };
    // One unsuitable call sends the whole list to the sequential path. Paths count as equal once
    // resolved, so d/../a.txt collides with a.txt. The NUL row passes the length 3 explicitly:
    // built from the bare literal, the string would stop at "b" and become an ordinary second
    // path, which would be admitted.
    std::vector<Case> cases = {
        {"two files", {write("1", "a.txt"), write("2", "b.txt")}, true},
        {"five names", {{"1", "edit_file", {{"path", "a"}}}, {"2", "create_file", {{"path", "b"}}},
                        {"3", "append_to_file", {{"path", "c"}}}, {"4", "replace_in_file", {{"path", "d"}}}},
         true},
        {"one call", {write("1", "a.txt")}, false},
        {"same path", {write("1", "a.txt"), write("2", "a.txt")}, false},
        {"one file written two ways", {write("1", "a.txt"), write("2", "./a.txt")}, false},
        {"through a directory and back", {write("1", "a.txt"), write("2", "d/../a.txt")}, false},
        {"numeric path", {write("1", "a.txt"), {"2", "write_file", {{"path", 7}}}}, false},
        {"no path", {write("1", "a.txt"), {"2", "write_file", {{"content", "x"}}}}, false},
        {"a NUL byte in a path", {write("1", "a.txt"), write("2", std::string("b\0c", 3))}, false},
        {"a read among them", {write("1", "a.txt"), {"2", "read", {{"path", "b.txt"}}}}, false},
        {"builtin write", {{"1", "write", {{"path", "a"}}}, {"2", "write", {{"path", "b"}}}}, false},
    };
    // This row needs real files, because only the file system can tell that link.txt and real.txt
    // are one file; their names alone look independent.
    workspace.write("real.txt", "x");
    workspace.symlink("link.txt", "real.txt");
    cases.push_back({"a link and its target", {write("1", "real.txt"), write("2", "link.txt")}, false});
    for (const auto& c : cases) EXPECT_EQ(loop.can_run_parallel_write_batch(c.calls), c.batch) << c.name;
    std::vector<ToolCall> two = {write("1", "a.txt"), write("2", "b.txt")};
    // Two distinct paths are admitted in the table above, so a refusal here is due to the hook
    // executor alone.
    loop.config.hook_executor = std::make_shared<ScriptedHooks>();
    EXPECT_FALSE(loop.can_run_parallel_write_batch(two));
    // Cleared again so that the next refusal can only come from the confirmation manager.
    loop.config.hook_executor = nullptr;
    loop.config.confirmation_manager = std::make_shared<confirmation::ConfirmationManager>(
        confirmation::ConfirmationPolicy{}, rt::Broadcast<AgentEvent>(4));
    EXPECT_FALSE(loop.can_run_parallel_write_batch(two));
}

// The delays are 150 ms for w1, none for w2 and 50 ms for w3, so the calls tend to finish in an
// order other than the one they were made in. Events and messages must still come out as w1, w2,
// w3.
TEST_F(BatchTest, DifferentFilesAreWrittenConcurrentlyAndAnsweredInCallOrder) {
    // The sink has to exist before the turn, since the log lines checked at the end are written
    // while it runs.
    base::log::CaptureSink logs;
    TurnOutcome out = turn({write("w1", "a.txt"), ToolCall{"w2", "write_file", {{"path", "b.txt"}, {"error", "disk full"}}},
                            write("w3", "c.txt", 50)});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(writer->runs, 3);
    // Two is enough: w2 has no delay and may be over before another write starts, while w1 and w3
    // are both slow enough to overlap.
    EXPECT_GE(writer->max_active, 2);
    EXPECT_EQ(kinds(out.events), (std::vector<std::string>{"tool_end", "tool_end", "tool_end"}));
    std::vector<std::string> ids;
    for (const auto* end : events_of<ToolEndEvent>(out.events)) ids.push_back(end->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w2", "w3"}));
    ASSERT_EQ(state.messages.size(), 3u);
    // Index 1 is the answer to w2. Its failure stays with that call: w3 at index 2 still succeeds,
    // and all three count towards tool_calls_count.
    EXPECT_EQ(result_text(state.messages[1]),
              "Tool execution error: disk full [permanent - do not retry without changing the arguments]");
    EXPECT_TRUE(result_is_error(state.messages[1]));
    EXPECT_FALSE(result_is_error(state.messages[2]));
    EXPECT_EQ(state.tool_calls_count, 3u);
    EXPECT_TRUE(state.recent_tool_signatures().empty());  // the batch remembers none
    bool batch_line = false;
    for (const auto& e : logs.events()) {
        // The batch path logs one line for the whole group in place of a start line for each call,
        // so both checks together show which path was taken.
        EXPECT_NE(e.message, "Tool execution started");
        if (e.message == "Parallel write batch: executing 3 independent file writes concurrently") batch_line = true;
    }
    EXPECT_TRUE(batch_line);
}

TEST_F(BatchTest, OneFileWrittenTwoWaysGoesOneCallAfterTheOther) {
    TurnOutcome out = turn({write("w1", "a.txt"), write("w2", "./a.txt")});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(writer->runs, 2);
    // Each write takes 150 ms, so running them together would have raised this to 2.
    EXPECT_EQ(writer->max_active, 1);
    EXPECT_EQ(state.recent_tool_signatures().size(), 2u);  // the sequential path
}

TEST_F(BatchTest, CallsTheGateRefusesAreAnsweredInTheirPlace) {
    // Without a checker the decision is ask, and the batch has nobody to ask.
    loop.config.permission_checker = nullptr;
    // Distinct paths, so the list is admitted as a batch and the refusal happens inside it.
    TurnOutcome out = turn({write("w1", "a.txt"), write("w2", "b.txt")});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(writer->runs, 0);
    // Both refusals come before the first tool_end: the gate is put to all the calls first, and
    // the answers follow in call order.
    EXPECT_EQ(kinds(out.events),
              (std::vector<std::string>{"permission_denied", "permission_denied", "tool_end", "tool_end"}));
    for (const auto& message : state.messages) {
        EXPECT_EQ(result_text(message),
                  "Tool 'write_file' requires confirmation but no HITL confirmation manager is configured. Configure a "
                  "confirmation policy to enable tool execution.");
    }
    // A deny rule for one refuses that one only.
    state = ExecutionLoopState({});
    auto creator = std::make_shared<ProbeTool>("create_file");
    loop.tool_executor->registry()->register_tool(creator);
    // Only create_file is denied; write_file still passes under this policy, which is what lets w2
    // run.
    loop.config.permission_checker = deny_policy({"create_file"});
    TurnOutcome mixed = turn({ToolCall{"c1", "create_file", {{"path", "new.txt"}}}, write("w2", "b.txt")});
    EXPECT_EQ(kinds(mixed.events), (std::vector<std::string>{"permission_denied", "tool_end", "tool_end"}));
    EXPECT_EQ(creator->runs, 0);
    // The counter spans the whole test. The first turn ran nothing, so this single run is w2.
    EXPECT_EQ(writer->runs, 1);
    // The state was replaced before this turn, so the indexes start again at c1.
    EXPECT_EQ(result_text(state.messages[0]), "Permission denied: Tool 'create_file' is blocked by permission policy.");
    EXPECT_EQ(result_text(state.messages[1]), "done");
}

TEST_F(PipelineTest, InnerCallsOfBatchMeetTheGate) {
    auto other = std::make_shared<ProbeTool>("probe2");
    loop.tool_executor->registry()->register_tool(other);
    // Both turns below send these same two invocations, so only the policy and the confirmation
    // manager change between them.
    nlohmann::json invocations = {{"invocations",
                                   {{{"tool", "probe"}, {"args", {{"reply", "inner one"}}}},
                                    {{"tool", "probe2"}, {"args", {{"reply", "inner two"}}}}}}};

    // A deny rule for probe: the batch call itself runs, its probe invocation is refused.
    loop.config.permission_checker = deny_policy({"probe"});
    turn({ToolCall{"b1", "batch", invocations}});
    EXPECT_EQ(probe->runs, 0);
    EXPECT_EQ(other->runs, 1);
    std::string text = last_result();
    // A refused invocation does not fail the outer call. It becomes an ERROR entry in the text of
    // the batch result, next to the output of the invocation that ran.
    EXPECT_NE(text.find("ERROR: Permission denied: Tool 'probe' is blocked by permission policy."), std::string::npos)
        << text;
    EXPECT_NE(text.find("inner two"), std::string::npos) << text;

    // An invocation that would need a human's answer is refused too; nobody is asked.
    auto policy = std::make_shared<permissions::PermissionPolicy>();
    policy->allow_all({"batch", "probe2"});  // probe falls to the default: ask
    loop.config.permission_checker = policy;
    // A working manager is configured so that the refusal cannot be put down to a lack of one:
    // inner calls are refused even where a person could be asked.
    loop.config.confirmation_manager = std::make_shared<confirmation::ConfirmationManager>(
        confirmation::ConfirmationPolicy::enabled_policy(), rt::Broadcast<AgentEvent>(4));
    TurnOutcome out = turn({ToolCall{"b2", "batch", invocations}});
    EXPECT_EQ(probe->runs, 0);
    // Cumulative: one run from the turn under the deny rule and one from this turn.
    EXPECT_EQ(other->runs, 2);
    text = last_result();
    EXPECT_NE(text.find("ERROR: " + inner_call_confirmation_refusal("probe")), std::string::npos) << text;
    for (const auto& kind : kinds(out.events)) EXPECT_FALSE(kind.starts_with("confirmation_")) << kind;
}

TEST_F(PipelineTest, InnerCallsOfAProgramMeetTheGate) {
    loop.config.permission_checker = deny_policy({"probe"});
    // The script lists probe in allowed_tools, yet the run's deny rule still holds. The refusal
    // reaches the script as an exception, and returning e.message carries its text into the
    // result, where 'ran' would show that the call went through.
    nlohmann::json args = {{"type", "script"},
                           {"source",
                             "async function run(ctx) {\n"
                             "  try { await ctx.tool('probe', {reply: 'x'}); return 'ran'; } catch (e) { return e.message; }\n"
                             "}"},
                            {"allowed_tools", {"probe"}}};
    turn({ToolCall{"p1", "program", args}});
    EXPECT_EQ(probe->runs, 0);
    EXPECT_NE(last_result().find("Permission denied: Tool 'probe' is blocked by permission policy."), std::string::npos)
        << last_result();
}

// Blocks pre_tool_use for one tool; records the tool and session of every pre/post_tool_use it sees.
class BlockOneTool final : public hooks::HookExecutor {
public:
    explicit BlockOneTool(std::string blocked) : blocked_(std::move(blocked)) {}
    std::string debug_string() const override { return "BlockOneTool"; }
    // The event is recorded before the block is decided, so a blocked call still leaves its "pre"
    // line. The lock is held to the end of the body, which is sound only while there is no
    // co_await in it.
    rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override {
        std::lock_guard lock(mutex_);
        if (auto* pre = std::get_if<hooks::PreToolUseEvent>(&event)) {
            seen_.push_back("pre " + pre->tool + " " + pre->session_id);
            if (pre->tool == blocked_) co_return hooks::HookResult{hooks::HookResult::Block{"inner calls are watched"}};
        } else if (auto* post = std::get_if<hooks::PostToolUseEvent>(&event)) {
            seen_.push_back("post " + post->tool + " " + post->session_id);
        }
        co_return hooks::HookResult::continue_with();
    }
    // Returns a copy taken under the lock, because post_tool_use may still be appending from
    // another task while the test polls.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::string blocked_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// The run's pre/post_tool_use hooks hold for the calls a tool makes for the model, whichever tool.
TEST_F(PipelineTest, InnerCallsFireTheRunsHooks) {
    struct Route {
        std::string tool;
        nlohmann::json args;
    };
    // Both tools make the same inner call to probe, and each hands back either its output or the
    // refusal text, so one set of checks serves both.
    const std::vector<Route> routes = {
        {"batch", {{"invocations", {{{"tool", "probe"}, {"args", {{"reply", "inner"}}}}}}}},
        {"program",
         {{"type", "script"},
          {"source",
           "async function run(ctx) { try { return (await ctx.tool('probe', {reply: 'inner'})).output; }"
           " catch (e) { return e.message; } }"}}},
    };
    for (const auto& route : routes) {
        // No tool in play is called "nothing", so that value is the case where the hook lets
        // everything through.
        for (const std::string blocked : {"probe", "nothing"}) {
            SCOPED_TRACE(route.tool + ", blocking " + blocked);
            // A fresh executor for each combination, so that seen() holds the events of this turn
            // only.
            auto hooks = std::make_shared<BlockOneTool>(blocked);
            loop.config.hook_executor = hooks;
            // The probe is shared by all four combinations, so its runs are compared as a
            // difference.
            const int runs_before = probe->runs;
            turn({ToolCall{"c1", route.tool, route.args}});
            const bool ran = blocked != "probe";
            EXPECT_EQ(probe->runs - runs_before, ran ? 1 : 0);
            // Checks both directions: the hook's message must be present when probe was blocked
            // and absent when it ran.
            EXPECT_EQ(last_result().find("Tool 'probe' blocked by hook: inner calls are watched") != std::string::npos,
                      !ran)
                << last_result();
            // post_tool_use is fired on its own task: wait for it.
            std::vector<std::string> want = {"pre " + route.tool + " s1", "pre probe s1"};
            // A blocked call gets no post_tool_use. Blocking probe under batch therefore leaves
            // three lines, and letting it run leaves four.
            if (ran) want.push_back("post probe s1");
            want.push_back("post " + route.tool + " s1");
            std::vector<std::string> seen;
            // Polls for up to 200 times 10 ms, about two seconds. The assignment in the condition
            // refreshes seen on each pass, so the comparison below uses the latest copy.
            for (int i = 0; i < 200 && (seen = hooks->seen()).size() < want.size(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The post events come from separate tasks and may arrive in either order, so both
            // lists are sorted and only their contents are compared.
            std::sort(want.begin(), want.end());
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, want);
        }
    }
}

}  // namespace
}  // namespace zelvor::core::agent
