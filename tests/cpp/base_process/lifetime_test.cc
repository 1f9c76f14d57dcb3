// Children do not outlive the program: the exit kills every live process group it started, and a
// forked copy of the program never touches the original's children.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base_process/process_test_support.h"
#include "base/rt/rt.h"

namespace zelvor::base::process {
namespace {

using namespace std::chrono_literals;

// Both tests end a forked copy of this threaded program with exit(): under the leak checker the copy,
// which lacks the original's threads, reports what those threads held, so the sanitizer builds skip them.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_LEAK_CHECKER() GTEST_SKIP() << "the leak checker cannot see a forked copy's missing threads"
#else
#define SKIP_UNDER_LEAK_CHECKER() (void)0
#endif

// The exit status of a forked test program, or -1 when it did not end in time.
int wait_program(pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Starts a shell running `sleep 30` with a second one in the background; its group leader's pid and
// the background job's pid.
struct Started {
    Child child;
    pid_t background = -1;
};

rt::Task<Result<Started>> start_sleepers() {
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    Command command("sh");
    command.args({"-c", "sleep 30 & echo $!; exec sleep 30"}).stdout_mode(Stdio::piped);
    Result<Child> child = command.spawn(ex);
    if (!child) co_return std::move(child).error();
    LineReader lines(std::move(*child->take_stdout()));
    Result<std::optional<std::string>> line = co_await lines.next_line();
    if (!line || !*line) co_return Error("no pid from the shell");
    co_return Started{std::move(*child), static_cast<pid_t>(std::stoi(**line))};
}

Result<Started> start() {
    Result<Result<Started>> r = rt::block_on(start_sleepers());
    if (!r) return std::move(r).error();
    return std::move(*r);
}

TEST(Lifetime, ExitWithARunningCommandLeavesNoProcess) {
    SKIP_UNDER_LEAK_CHECKER();
    ASSERT_TRUE(kSubreaper);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::alarm(60);
        ::close(report[0]);
        Result<Started> started = start();
        if (!started) ::_exit(2);
        auto* kept = new Started(std::move(*started));  // still running, its handle alive, at exit
        std::string pids = std::to_string(kept->child.id()) + " " + std::to_string(kept->background) + "\n";
        if (::write(report[1], pids.data(), pids.size()) != static_cast<ssize_t>(pids.size())) ::_exit(3);
        std::exit(0);  // a normal exit, as when a Python program ends while a command runs
    }
    ::close(report[1]);
    char buf[64] = {};
    ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    ::close(report[0]);
    EXPECT_EQ(wait_program(program), 0);
    ASSERT_GT(n, 0);
    pid_t leader = 0;
    pid_t background = 0;
    ASSERT_EQ(std::sscanf(buf, "%d %d", &leader, &background), 2);
    EXPECT_TRUE(gone_eventually(leader));
    EXPECT_TRUE(gone_eventually(background));
}

TEST(Lifetime, AForkedCopyNeverKillsTheOriginalsChildren) {
    SKIP_UNDER_LEAK_CHECKER();
    Result<Started> started = start();
    ASSERT_TRUE(started) << started.error().message();
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::alarm(60);
        kill_all_process_groups();
        // The copy's own list is closed now: a new child is refused and does not survive.
        Result<Child> late = Command("true").spawn(rt::runtime().executor());
        bool refused = !late && late.error().message() == "the process is shutting down: no new child processes are started";
        std::exit(refused ? 0 : 1);
    }
    EXPECT_EQ(wait_program(program), 0);
    EXPECT_EQ(::kill(started->child.id(), 0), 0);
    EXPECT_EQ(::kill(started->background, 0), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(started->child.id()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0);  // still running
    pid_t background = started->background;
    { Started done = std::move(*started); }  // kills its group
    EXPECT_TRUE(gone_eventually(background));
}

}  // namespace
}  // namespace zelvor::base::process
