/*
 * Runs real shell commands through the bash tool in a temporary tree and checks their output, exit
 * codes, time limits and what becomes of their processes. The fixture supplies the tool and its
 * context, and `run` blocks until a call ends. Where processes matter, the command writes its pids
 * to files, `pid_from` reads them back and `gone_eventually` polls until they have vanished. Tests
 * that expect a whole group to die first assert that this process adopts orphans. Streaming tests
 * put a channel's sender in the context, and the sandbox tests put a fake there that answers in
 * place of the local shell.
 */
#include "core/tools/builtin/bash_tool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvor::testing::TempTree;
using Json = nlohmann::json;

// Orphaned grandchildren are re-parented to this process rather than to init, so the checks below
// can reap them and see them really gone, whatever init does.
const bool kSubreaper = [] {
#if defined(__linux__)
    // Runs during static initialisation, before any test starts a shell, so no orphan is adopted
    // elsewhere.
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
    // Without this Linux feature the tests that assert kSubreaper stop at their first line.
    return false;
#endif
}();

// True once nothing answers to `target` (a pid, or -pgid for a whole group).
bool gone_eventually(pid_t target) {
    // The limit is generous because it only matters on failure; a process that is gone ends the
    // loop early.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        // A dead child still answers kill with signal 0 until it is reaped. For a group one
        // waitpid call collects only one member, so it is repeated until none is ready.
        while (::waitpid(target, nullptr, WNOHANG) > 0) {
        }
        // Only ESRCH means that nothing is there. Another error, such as EPERM, would mean the
        // process still exists.
        if (::kill(target, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A pid the command wrote into `file`, waiting (boundedly) for it to appear.
pid_t pid_from(const TempTree& tree, std::string_view file) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        std::string text = tree.read(file);
        // The shell creates the file before echo writes to it, so the text can be empty for a
        // moment. The closing newline shows that the whole number has arrived.
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the command never wrote " << file;
    return 0;
}

// Flattens two layers of result: the outer one says whether the runtime finished the task, the
// inner one is the tool's own answer. An error in either comes back as the error.
base::Result<ToolOutput> run(const Tool& tool, const Json& args, const ToolContext& context) {
    base::Result<base::Result<ToolOutput>> outer = rt::block_on(tool.execute(args, context));
    if (!outer) return std::move(outer).error();
    return std::move(*outer);
}

class BashToolTest : public ::testing::Test {
protected:
    // Must stay declared before `context`, which is initialised from its root.
    TempTree tree;
    std::shared_ptr<Tool> bash = make_bash_tool();
    ToolContext context{tree.root()};
};

TEST_F(BashToolTest, ReportsOutputAndExitCode) {
    struct Case {
        std::string_view command;
        std::string_view content;
        int exit_code;
    };
    // Carriage returns before a newline are dropped, and a last line without a newline gains one.
    // The octal \377 is the byte 0xFF, which comes back as the three-byte replacement character;
    // that literal is split in two so the following "b" is not read as part of the hex escape.
    const Case kCases[] = {
        {"echo hi", "hi\n", 0},
        {"exit 3", "", 3},
        {"echo err >&2; exit 1", "err\n", 1},
        {"kill -KILL $$", "", -1},  // ended by a signal
        {"printf 'a\\r\\nb\\r\\n'", "a\nb\n", 0},
        {"printf 'no newline'", "no newline\n", 0},
        {"printf 'ab'; sleep 0.2; printf 'cd\\n'", "abcd\n", 0},  // one line, two writes
        // Stdout, then stderr: collected in arrival order, each line ending in "\n".
        {"echo out; sleep 0.3; echo err >&2", "out\nerr\n", 0},
        // Bytes that are not UTF-8 are replaced; they do not end the stream.
        {"printf 'a\\377b\\nafter\\n'", "a\xEF\xBF\xBD" "b\nafter\n", 0},
        // No inherited stdin: reading it meets the end at once.
        {"read -r line; echo \"read=$?\"", "read=1\n", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.command);
        base::Result<ToolOutput> out = run(*bash, Json{{"command", c.command}}, context);
        // A command that fails is still a proper output. Errors are kept for calls where the
        // command could not be run at all.
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_EQ(out->content, c.content);
        EXPECT_EQ(out->metadata, (Json{{"exit_code", c.exit_code}}));
        EXPECT_EQ(out->succeeded, c.exit_code == 0);
        EXPECT_TRUE(out->images.empty());
    }
}

TEST_F(BashToolTest, RunsInTheWorkspaceWithHostAndExtraEnvironment) {
    ::setenv("ZV_BASH_HOST_ONLY", "from host", 1);
    ::setenv("ZV_BASH_OVERRIDDEN", "host value", 1);
    // One variable is new and one is also set in the host environment, to show that the context's
    // value wins while the other host variables stay visible.
    context.command_env = std::make_shared<const CommandEnv>(
        CommandEnv{{"ZV_BASH_EXTRA", "extra value"}, {"ZV_BASH_OVERRIDDEN", "extra wins"}});
    base::Result<ToolOutput> out = run(
        *bash, Json{{"command", "pwd; echo \"$ZV_BASH_HOST_ONLY\"; echo \"$ZV_BASH_EXTRA\"; echo \"$ZV_BASH_OVERRIDDEN\""}},
        context);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->content, tree.root().string() + "\nfrom host\nextra value\nextra wins\n");
}

TEST_F(BashToolTest, MissingOrMistypedCommandIsReportedToTheModel) {
    // The last two are not objects at all; the tool has to cope with them without throwing.
    const Json kArgs[] = {
        Json::object(),
        Json{{"command", 5}},
        Json{{"command", nullptr}},
        Json{{"cmd", "echo hi"}},
        Json(nullptr),
        Json::array({"echo hi"}),
    };
    for (const Json& args : kArgs) {
        SCOPED_TRACE(args.dump());
        base::Result<ToolOutput> out = run(*bash, args, context);
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_EQ(out->content, "command parameter is required");
        EXPECT_FALSE(out->succeeded);
        // Nothing ran, so there is no exit code to report.
        EXPECT_FALSE(out->metadata);
    }
}

TEST_F(BashToolTest, StreamsEachLineAsItArrives) {
    // Nothing reads rx until the call has returned, so the three events have to wait in the
    // channel's buffer.
    auto [tx, rx] = rt::channel<ToolStreamEvent>(kToolStreamCapacity);
    context.stream_tx = std::move(tx);
    base::Result<ToolOutput> out = run(*bash, Json{{"command", "echo one; printf 'two\\r\\n'; printf three"}}, context);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->content, "one\ntwo\nthree\n");
    std::vector<ToolStreamEvent> events;
    // Takes what is buffered and stops at the first failed receive.
    for (base::Result<ToolStreamEvent> e = rx.try_recv(); e; e = rx.try_recv()) events.push_back(std::move(*e));
    // The events carry the same tidied lines as the content: no carriage return after "two", and a
    // newline added to "three".
    EXPECT_EQ(events, (std::vector<ToolStreamEvent>{ToolStreamEvent::output_delta("one\n"),
                                                    ToolStreamEvent::output_delta("two\n"),
                                                    ToolStreamEvent::output_delta("three\n")}));
}

// Totals of what came through the stream, so the test need not keep every line.
struct Drained {
    std::size_t events = 0;
    std::size_t bytes = 0;
};

// Takes the receiver by value so that the coroutine owns it while it runs on its own. The loop
// ends when recv yields no event, which happens once the senders are gone.
rt::Task<Drained> drain(rt::Receiver<ToolStreamEvent> rx) {
    Drained d;
    while (std::optional<ToolStreamEvent> e = co_await rx.recv()) {
        ++d.events;
        d.bytes += std::get<ToolStreamEvent::OutputDelta>(e->event).text.size();
    }
    co_return d;
}

TEST_F(BashToolTest, CollectsUpToTheCapButStreamsEverything) {
    auto [tx, rx] = rt::channel<ToolStreamEvent>(kToolStreamCapacity);
    // Started before the command, so events are taken off the channel while the lines are still
    // being produced.
    rt::JoinHandle<Drained> drainer = rt::spawn(drain(std::move(rx)));
    context.stream_tx = std::move(tx);
    // 2000 lines of 99 digits and a newline: 200000 bytes.
    base::Result<ToolOutput> out =
        run(*bash, Json{{"command", "for i in $(seq 2000); do printf '%099d\\n' \"$i\"; done"}}, context);
    context.stream_tx.reset();  // the drainer ends once the last sender is gone
    // Must follow the reset above; with a sender still held in the context, the drainer would
    // never end and this would wait for ever.
    base::Result<base::Result<Drained>> drained = rt::block_on(drainer.join());

    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_TRUE(out->succeeded);
    // Each line is 100 bytes and is kept or dropped whole. The line that reaches the cap is still
    // kept, so the overshoot is less than one line.
    EXPECT_GE(out->content.size(), kBashCollectCap);
    EXPECT_LT(out->content.size(), kBashCollectCap + 100);
    // "%099d" pads the number 1 with 98 zeros.
    EXPECT_THAT(out->content, StartsWith(std::string(98, '0') + "1\n"));
    ASSERT_TRUE(drained && *drained);
    EXPECT_EQ((*drained)->events, 2000u);
    EXPECT_EQ((*drained)->bytes, 200000u);
}

// Also covers the answer given on a time-out: the output so far, then the notice, and no exit
// code.
TEST_F(BashToolTest, TimeOutKillsTheWholeGroup) {
    ASSERT_TRUE(kSubreaper);
    // One grandchild keeps the output pipes open, one has let go of them: both must die.
    const std::string command =
        "echo started; echo $$ > leader; "
        "sleep 300 & echo $! > holder; "
        "(exec >/dev/null 2>&1; sleep 300) & echo $! > detached; "
        "wait";
    // Three seconds leave the shell time to write all three pid files before it is killed.
    base::Result<ToolOutput> out = run(*bash, Json{{"command", command}, {"timeout", 3000}}, context);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->content, "started\n\n\n[Command timed out after 3000ms]");
    EXPECT_FALSE(out->succeeded);
    EXPECT_FALSE(out->metadata);

    // The shell's pid is also the id of its process group, so the negated value below asks about
    // the group as a whole.
    pid_t leader = pid_from(tree, "leader");
    EXPECT_TRUE(gone_eventually(pid_from(tree, "holder")));
    EXPECT_TRUE(gone_eventually(pid_from(tree, "detached")));
    EXPECT_TRUE(gone_eventually(-leader));
}

TEST_F(BashToolTest, BackgroundJobOfAFinishedCommandOutlivesTheCall) {
    // Detached from the output pipes, so the call itself ends at once.
    auto out = run(*bash, Json{{"command", "sleep 60 >/dev/null 2>&1 & echo $! > bg.pid"}}, context);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->succeeded);
    pid_t background = pid_from(tree, "bg.pid");
    // pid_from returns 0 on failure, and kill with pid 0 would signal this test's own process
    // group.
    ASSERT_GT(background, 0);
    // Leaves time for a mistaken kill to take effect before the job is looked at.
    std::this_thread::sleep_for(200ms);
    // A killed job lingers as a zombie of this (subreaper) process, so look at its state too.
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string pid_field, comm, state;
    // The first three fields are the pid, the name in brackets and the state. Reading by words
    // works because "sleep" contains no space.
    stat >> pid_field >> comm >> state;
    // This alone would also succeed for a zombie, which is why the state is checked as well.
    EXPECT_EQ(::kill(background, 0), 0);
    EXPECT_NE(state, "Z") << "a finished command's background job was killed";
    ::kill(background, SIGKILL);
    // Reaps the job as well as waiting for it, so no zombie is left for later tests.
    EXPECT_TRUE(gone_eventually(background));
}

TEST_F(BashToolTest, WaitForTheExitAfterThePipesCloseIsBounded) {
    ASSERT_TRUE(kSubreaper);
    base::Result<ToolOutput> out =
        run(*bash, Json{{"command", "exec >&- 2>&-; echo $$ > leader; sleep 300"}, {"timeout", 2000}}, context);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->content, "\n\n[Command timed out after 2000ms]");
    EXPECT_FALSE(out->succeeded);
    EXPECT_TRUE(gone_eventually(-pid_from(tree, "leader")));
}

TEST_F(BashToolTest, TimeOutIsHonouredInMilliseconds) {
    struct Case {
        Json timeout;
        std::string_view command;
        std::optional<std::string_view> timed_out;  // the expected text when it must time out
    };
    // With a limit of zero even "echo hi" would be at risk, so its finishing shows that the
    // default was used. Zero itself is a valid limit and is applied as given.
    const Case kCases[] = {
        // Below a second still lets a quick command finish.
        {900, "echo hi", std::nullopt},
        // Values that are not non-negative integers mean the default, not zero.
        {2.5, "echo hi", std::nullopt},
        {-5, "echo hi", std::nullopt},
        {"5", "echo hi", std::nullopt},
        {nullptr, "echo hi", std::nullopt},
        {0, "sleep 300", "\n\n[Command timed out after 0ms]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.timeout.dump());
        base::Result<ToolOutput> out = run(*bash, Json{{"command", c.command}, {"timeout", c.timeout}}, context);
        ASSERT_TRUE(out) << out.error().chain();
        if (c.timed_out) {
            EXPECT_EQ(out->content, *c.timed_out);
            EXPECT_FALSE(out->succeeded);
        } else {
            EXPECT_EQ(out->content, "hi\n");
            EXPECT_TRUE(out->succeeded);
        }
    }
}

// Covers two ways of giving up on a call from outside. No timeout is passed to the tool, so its
// own limit is not what ends the command.
TEST_F(BashToolTest, AbandonedCallKillsTheWholeGroup) {
    ASSERT_TRUE(kSubreaper);
    const Json args{{"command", "echo $$ > leader; sleep 300 & echo $! > child; wait"}};

    {
        SCOPED_TRACE("the caller's own time-out");
        rt::Task<base::Result<ToolOutput>> call = bash->execute(args, context);
        base::Result<base::Result<ToolOutput>> out = rt::block_on(rt::with_timeout(2s, std::move(call)));
        ASSERT_TRUE(out);
        // The outer result only says that the runtime finished; the time-out is an error one layer
        // further in.
        ASSERT_FALSE(*out);
        EXPECT_TRUE(out->error().is_timed_out());
        pid_t leader = pid_from(tree, "leader");
        EXPECT_TRUE(gone_eventually(pid_from(tree, "child")));
        EXPECT_TRUE(gone_eventually(-leader));
    }
    // Emptied so that pid_from waits for the second command's pids and does not return those of
    // the first.
    tree.write("leader", "");
    tree.write("child", "");
    {
        SCOPED_TRACE("the run's task aborted");
        rt::JoinHandle<base::Result<ToolOutput>> handle = rt::spawn(bash->execute(args, context));
        pid_t leader = pid_from(tree, "leader");
        pid_t child = pid_from(tree, "child");
        // Comes after both pids have been read, so the shell and its child are known to be running
        // when the task is aborted.
        handle.abort();
        // Three layers: the runtime, the join and the tool. The abort shows up in the middle one,
        // and the tool's own result never exists.
        base::Result<base::Result<base::Result<ToolOutput>>> joined = rt::block_on(handle.join());
        ASSERT_TRUE(joined);
        ASSERT_FALSE(*joined);  // the task ended by the abort, not with an output
        EXPECT_TRUE(joined->error().is_cancelled()) << joined->error().chain();
        EXPECT_TRUE(gone_eventually(child));
        EXPECT_TRUE(gone_eventually(-leader));
    }
}

TEST_F(BashToolTest, ShellThatCannotStartIsAnError) {
    // The shell is started in the workspace, so a missing directory keeps it from starting at all.
    ToolContext nowhere(tree.root() / "missing-dir");
    base::Result<ToolOutput> out = run(*bash, Json{{"command", "echo hi"}}, nowhere);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), StartsWith("Failed to spawn shell: "));
}

// Takes the place of a sandbox. It notes what it was asked to run, then answers, fails or stays
// silent according to its mode.
class FakeSandbox final : public BashSandbox {
public:
    enum class Mode { answer, fail, hang };
    explicit FakeSandbox(Mode mode) : mode_(mode) {}

    rt::Task<base::Result<SandboxOutput>> exec(std::string command, std::string working_dir) override {
        // Noted before the mode is looked at, so the request can be inspected whatever the
        // outcome.
        command_ = command;
        working_dir_ = working_dir;
        if (mode_ == Mode::fail) co_return base::Error("sandbox is down");
        // An hour is far beyond the limit the test sets, so only the tool's own time-out can end
        // the wait.
        if (mode_ == Mode::hang) co_await rt::sleep(1h);
        SandboxOutput out;
        out.stdout_text = "out\n";
        out.stderr_text = "err\n";
        out.exit_code = 2;
        co_return out;
    }

    std::string command_;
    std::string working_dir_;

private:
    Mode mode_;
};

TEST_F(BashToolTest, SandboxRunsTheCommandInstead) {
    // A pointer of the concrete type is kept so the recorded fields can be read after the call.
    auto sandbox = std::make_shared<FakeSandbox>(FakeSandbox::Mode::answer);
    context.sandbox = sandbox;
    base::Result<ToolOutput> out = run(*bash, Json{{"command", "touch should-not-exist"}}, context);
    ASSERT_TRUE(out) << out.error().chain();
    // The sandbox hands back two separate texts; the tool puts standard output before standard
    // error.
    EXPECT_EQ(out->content, "out\nerr\n");
    EXPECT_EQ(out->metadata, (Json{{"exit_code", 2}}));
    EXPECT_FALSE(out->succeeded);
    EXPECT_EQ(sandbox->command_, "touch should-not-exist");
    // The sandbox is given its own fixed directory, not the path of the workspace on the host.
    EXPECT_EQ(sandbox->working_dir_, "/workspace");
    // Shows that the command was not also run locally.
    EXPECT_FALSE(std::filesystem::exists(tree.root() / "should-not-exist"));
}

TEST_F(BashToolTest, SandboxFailureAndSilenceAreReported) {
    context.sandbox = std::make_shared<FakeSandbox>(FakeSandbox::Mode::fail);
    base::Result<ToolOutput> failed = run(*bash, Json{{"command", "echo hi"}}, context);
    // A sandbox that breaks is an error of the call, unlike a command in it that exits with a
    // failure.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Sandbox bash execution failed: sandbox is down");

    // A sandbox that never answers is bounded by the time-out like a local command.
    context.sandbox = std::make_shared<FakeSandbox>(FakeSandbox::Mode::hang);
    base::Result<ToolOutput> silent = run(*bash, Json{{"command", "echo hi"}, {"timeout", 200}}, context);
    ASSERT_TRUE(silent) << silent.error().chain();
    EXPECT_EQ(silent->content, "\n\n[Command timed out after 200ms]");
    EXPECT_FALSE(silent->succeeded);
}

TEST_F(BashToolTest, DescribesItselfToTheModel) {
    EXPECT_EQ(bash->name(), "bash");
    Json schema = bash->parameters();
    EXPECT_EQ(schema["required"], Json::array({"command"}));
    EXPECT_EQ(schema["properties"]["command"]["type"], "string");
    EXPECT_EQ(schema["properties"]["timeout"]["type"], "integer");
    EXPECT_EQ(schema["additionalProperties"], false);
    ASSERT_EQ(schema["examples"].size(), 2u);
    // Index 1 is the second and last example, and it shows a timeout in milliseconds.
    EXPECT_EQ(schema["examples"][1], (Json{{"command", "npm test"}, {"timeout", 300000}}));
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
