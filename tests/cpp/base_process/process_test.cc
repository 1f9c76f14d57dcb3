/*
 * Spawns small real programs through Command and checks what the Child handles, pipes and line
 * readers report: exit statuses, collected output, spawn errors, time-outs and what a child
 * inherits. Each test passes run_io a coroutine lambda; failed checks inside it go to gtest, and
 * an exception is rethrown on the test's own thread. Tests about killing a group first read the
 * pid of a background sleep from the shell, so that it is known before the kill and can be probed
 * afterwards. Pids needed after the coroutine has ended are kept in locals of the test body.
 */
#include "base/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base_process/process_test_support.h"
#include "support/temp_tree.h"

namespace zelvor::base::process {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using zelvor::testing::TempTree;

// ASSERT_* returns, which a coroutine may not; this one co_returns.
#define CO_ASSERT(cond)                             \
    do {                                            \
        if (!(cond)) {                              \
            ADD_FAILURE() << "failed: " #cond;      \
            co_return;                              \
        }                                           \
    } while (0)

// Drives one test coroutine on an io_context run by this thread and `extra_threads` more, as
// the runtime's worker pool would. The coroutine gets the executor as a parameter: GCC 12 cannot
// compile a braced list and a co_await in one full expression.
template <typename MakeTask>
void run_io(MakeTask&& make, int extra_threads = 0) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    // This only queues the coroutine; it starts once a thread calls run(). It has to be queued
    // before the workers start, because run() returns at once on a context with no work. A
    // coroutine lambda reaches its captures through the closure object, and that object lives
    // until run_io returns, which is after the coroutine has ended.
    boost::asio::co_spawn(io, make(rt::Executor(io.get_executor())), [&](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> workers;
    for (int i = 0; i < extra_threads; ++i) workers.emplace_back([&] { io.run(); });
    io.run();
    // The completion handler may have run on a worker, so `failure` is read only after every
    // worker has been joined.
    for (auto& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

// True once `pid` is no longer a child of ours, i.e. someone reaped it. Never reaps it itself.
bool reaped_eventually(pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        siginfo_t info{};
        // waitid returns 0 both for a running child and for a zombie, which WNOWAIT leaves in
        // place, so the loop goes on in both cases. Only -1 with ECHILD means that the status has
        // been collected elsewhere.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The script travels as one argument after `-c`, so quoting, redirection and `&` are handled by
// the shell and not by Command.
Command shell(std::string script) { return Command("sh").args({"-c", std::move(script)}); }

TEST(Process, ExitStatusOfTheChild) {
    struct Case {
        std::string script;
        ExitStatus want;
    };
    // In the last two scripts `$$` is the shell's own pid, so the direct child dies of the signal.
    // The wanted status is the signal itself, not the 128+n number a shell would print for it (143
    // for TERM, 137 for KILL).
    const Case cases[] = {
        {"exit 0", ExitStatus::exited(0)},
        {"exit 3", ExitStatus::exited(3)},
        {"exit 255", ExitStatus::exited(255)},
        {"kill -TERM $$", ExitStatus::signaled(SIGTERM)},
        {"kill -KILL $$", ExitStatus::signaled(SIGKILL)},
    };
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.script);
            auto child = shell(c.script).spawn(ex);
            CO_ASSERT(child);
            auto status = co_await child->wait();
            CO_ASSERT(status);
            EXPECT_EQ(*status, c.want) << status->to_string();
            // Of the five cases only `exit 0` counts as success; a signal does not.
            EXPECT_EQ(status->success(), c.want == ExitStatus::exited(0));
            // Waiting again gives the same status.
            auto again = co_await child->wait();
            CO_ASSERT(again);
            EXPECT_EQ(*again, c.want);
        }
    });
}

// sleep is spawned without a shell and leaves both signals at their default action. If a signal
// did not arrive, wait() would give exited(0) after 30 seconds and the comparison would fail.
TEST(Process, KillAndTerminateSignalTheChild) {
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        for (bool use_kill : {true, false}) {
            auto child = Command("sleep").arg("30").spawn(ex);
            CO_ASSERT(child);
            CO_ASSERT(use_kill ? child->kill() : child->terminate());
            auto status = co_await child->wait();
            CO_ASSERT(status);
            EXPECT_EQ(*status, ExitStatus::signaled(use_kill ? SIGKILL : SIGTERM));
        }
    });
}

TEST(Process, OutputKeepsStdoutAndStderrApart) {
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        // The stderr text is written between two pieces of stdout, so a mix-up of the pipes would
        // show in either string. Exit code 4 also shows that a failing command is still a
        // successful collection, with the code in `status`.
        auto child = shell("printf 'to out\\n'; printf 'to err' >&2; printf 'more out'; exit 4")
                         .stdout_mode(Stdio::piped)
                         .stderr_mode(Stdio::piped)
                         .spawn(ex);
        CO_ASSERT(child);
        auto out = co_await child->output();
        CO_ASSERT(out);
        EXPECT_EQ(out->out, "to out\nmore out");
        EXPECT_EQ(out->err, "to err");
        EXPECT_EQ(out->status, ExitStatus::exited(4));
        EXPECT_FALSE(out->timed_out);
        EXPECT_FALSE(out->out_truncated);
    });
}

TEST(Process, OutputCapKeepsTheFirstBytesAndLetsTheChildFinish) {
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        // Far more than a pipe holds: the child only finishes if the excess is drained.
        auto child = shell("head -c 1000000 /dev/zero | tr '\\0' x; printf e >&2")
                         .stdout_mode(Stdio::piped)
                         .stderr_mode(Stdio::piped)
                         .spawn(ex);
        CO_ASSERT(child);
        // The cap counts for each stream on its own: stdout keeps 1000 of its 1000000 bytes and
        // sets its flag, while the single byte on stderr arrives whole and leaves its flag false.
        auto out = co_await child->output({.max_bytes = 1000, .timeout = 60s});
        CO_ASSERT(out);
        EXPECT_EQ(out->out, std::string(1000, 'x'));
        EXPECT_TRUE(out->out_truncated);
        EXPECT_EQ(out->err, "e");
        EXPECT_FALSE(out->err_truncated);
        EXPECT_EQ(out->status, ExitStatus::exited(0));
        EXPECT_FALSE(out->timed_out);
    }, 3);  // the two readers and the wait may run on different threads
}

TEST(Process, StdinIsDevNullUnlessPiped) {
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        // Not piped: cat reads end of input at once and exits.
        auto quiet = Command("cat").stdout_mode(Stdio::piped).spawn(ex);
        CO_ASSERT(quiet);
        // The time-out turns a hang into a failed check: a cat waiting on an inherited terminal
        // would otherwise block the test.
        auto out = co_await quiet->output({.timeout = 60s});
        CO_ASSERT(out);
        EXPECT_FALSE(out->timed_out);
        EXPECT_EQ(out->out, "");
        EXPECT_EQ(out->status, ExitStatus::exited(0));

        // Piped: what we write comes back, and closing the pipe ends the child's input.
        auto echo = Command("cat").stdin_mode(Stdio::piped).stdout_mode(Stdio::piped).spawn(ex);
        CO_ASSERT(echo);
        auto in = echo->take_stdin();
        CO_ASSERT(in.has_value());
        std::string big(200000, 'z');  // more than a pipe holds: the write has to wait for room
        auto reader = echo->take_stdout();
        CO_ASSERT(reader.has_value());
        std::string got;
        // The second write is tried only if the first succeeded, so `r` holds the first error. The
        // pipe is closed on either path, because cat ends its output only after its input has
        // ended, and read_all waits for that end.
        auto write_then_close = [&]() -> rt::Task<Result<void>> {
            auto r = co_await in->write_all("hello\n");
            if (r) r = co_await in->write_all(big);
            in->close();
            co_return r;
        };
        // An empty chunk marks the end of the pipe; anything else is appended, since one write may
        // arrive in several chunks.
        auto read_all = [&]() -> rt::Task<Result<void>> {
            for (;;) {
                auto chunk = co_await reader->read_chunk();
                if (!chunk) co_return std::move(chunk).error();
                if (chunk->empty()) co_return ok();
                got += *chunk;
            }
        };
        // Both sides must run together. cat stops reading its input once its own output pipe is
        // full, so writing all 200006 bytes before reading any would leave the two processes
        // waiting for each other.
        auto [wrote, read] = co_await (write_then_close() && read_all());
        EXPECT_TRUE(wrote) << wrote.error().message();
        EXPECT_TRUE(read) << read.error().message();
        EXPECT_EQ(got, "hello\n" + big);
        auto status = co_await echo->wait();
        CO_ASSERT(status);
        EXPECT_EQ(*status, ExitStatus::exited(0));
    });
}

TEST(Process, WritingToAChildThatStoppedReadingFailsWithoutKillingUs) {
    // SIGPIPE keeps its default action here: a stray one would end the test binary.
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        auto child = Command("true").stdin_mode(Stdio::piped).spawn(ex);
        CO_ASSERT(child);
        auto in = child->take_stdin();
        CO_ASSERT(in.has_value());
        // Waiting for the exit first guarantees that the child's end of the pipe is closed.
        // Without it the short text could still fit in the pipe's buffer and the write would
        // succeed.
        auto status = co_await child->wait();
        CO_ASSERT(status);
        auto wrote = co_await in->write_all("nobody reads this");
        CO_ASSERT(!wrote);
        EXPECT_EQ(wrote.error().message(), "Broken pipe (os error 32)");
    });
}

TEST(Process, LineReaderSplitsLinesAcrossReads) {
    struct Case {
        std::string name;
        std::string script;
        LineOptions options;
        std::vector<std::string> want;
    };
    // With max_line_bytes = 10 the 26 letters come out as pieces of 10, 10 and 6, and the newline
    // then ends the third piece without adding an empty one. Under strip_crlf a carriage return
    // goes only together with the newline after it, so the unterminated `z\r` keeps its own.
    const Case cases[] = {
        {"plain", "printf 'a\\nb\\n'", {}, {"a", "b"}},
        {"last line unterminated", "printf 'a\\nb'", {}, {"a", "b"}},
        {"empty lines", "printf '\\n\\nz\\n'", {}, {"", "", "z"}},
        {"no output", "true", {}, {}},
        {"partial lines across writes", "printf 'a'; sleep 0.1; printf 'b\\nc'; sleep 0.1; printf 'd\\n'; printf e",
         {}, {"ab", "cd", "e"}},
        {"crlf kept by default", "printf 'x\\r\\ny\\r\\n'", {}, {"x\r", "y\r"}},
        {"crlf stripped", "printf 'x\\r\\ny\\r\\nz\\r'", {.ending = LineEnding::strip_crlf}, {"x", "y", "z\r"}},
        {"endings kept", "printf 'x\\r\\ny\\nz'", {.ending = LineEnding::keep}, {"x\r\n", "y\n", "z"}},
        {"long line in pieces", "printf 'abcdefghijklmnopqrstuvwxyz\\n12'", {.max_line_bytes = 10},
         {"abcdefghij", "klmnopqrst", "uvwxyz", "12"}},
        {"line longer than any single read", "head -c 300000 /dev/zero | tr '\\0' a; printf '\\ntail\\n'", {},
         {std::string(300000, 'a'), "tail"}},
    };
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto child = shell(c.script).stdout_mode(Stdio::piped).spawn(ex);
            CO_ASSERT(child);
            auto pipe = child->take_stdout();
            CO_ASSERT(pipe.has_value());
            EXPECT_FALSE(child->take_stdout().has_value());  // taken once
            LineReader lines(std::move(*pipe), c.options);
            std::vector<std::string> got;
            for (;;) {
                auto line = co_await lines.next_line();
                CO_ASSERT(line);
                // Two layers are told apart here: a failed Result is a read error, caught by the
                // check above, while a successful one holding an empty optional is the end of the
                // output. An empty line is a present but empty string, so it does not stop the
                // loop.
                if (!*line) break;
                got.push_back(std::move(**line));
            }
            EXPECT_EQ(got, c.want);
            auto after_end = co_await lines.next_line();  // stays at the end
            EXPECT_TRUE(after_end && !*after_end);
        }
    });
}

TEST(Process, SpawnFailuresCarryTheSystemText) {
    // The tree is a local of the test body, so its script and directory exist for as long as the
    // coroutine spawns from them.
    TempTree tree{{"not_executable.sh", "#!/bin/sh\necho hi\n"}};
    ::chmod((tree.root() / "not_executable.sh").c_str(), 0644);
    struct Case {
        std::string name;
        Command command;
        std::string message;
        ErrorKind kind;
    };
    // These failures come back from spawn itself, not as an exit status of a child that started.
    // The last two are rejected with a text of the library's own, hence no os error number and the
    // kind invalid_input. The explicit length 3 is needed for the NUL case, as a plain literal
    // would be cut to "a".
    const Case cases[] = {
        {"missing program", Command("zelvor-test-no-such-program"), "No such file or directory (os error 2)",
         ErrorKind::io},
        {"missing path", Command("/nonexistent/dir/prog"), "No such file or directory (os error 2)", ErrorKind::io},
        {"not executable", Command((tree.root() / "not_executable.sh").string()), "Permission denied (os error 13)",
         ErrorKind::io},
        {"a directory", Command(tree.root().string()), "Permission denied (os error 13)", ErrorKind::io},
        {"bad working directory", Command("true").current_dir(tree.root() / "missing"),
         "No such file or directory (os error 2)", ErrorKind::io},
        {"empty program", Command(""), "No such file or directory (os error 2)", ErrorKind::io},
        {"NUL in an argument", Command("echo").arg(std::string("a\0b", 3)), "a process argument contains a NUL byte",
         ErrorKind::invalid_input},
        {"'=' in a variable name", Command("true").env("A=B", "c"),
         "environment variable names must be non-empty and contain no '=' or NUL byte", ErrorKind::invalid_input},
    };
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto child = c.command.spawn(ex);
            CO_ASSERT(!child);
            EXPECT_EQ(child.error().message(), c.message);
            EXPECT_EQ(child.error().kind(), c.kind);
        }
    });
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    pid_t group = 0;
    pid_t grandchild = 0;
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        // The shell stays in the foreground as group leader while the background sleep is a
        // grandchild of the test. Its pid is printed first, so reading one line is enough to know
        // that it is running.
        auto child = shell("sleep 30 & echo $!; sleep 30; wait").stdout_mode(Stdio::piped).spawn(ex);
        CO_ASSERT(child);
        group = child->id();
        LineReader lines(*child->take_stdout());
        auto first = co_await lines.next_line();
        CO_ASSERT(first && *first);
        grandchild = std::stoi(**first);

        // 200 ms is far below the 30 second sleeps, so the time-out is what ends this wait.
        auto status = co_await child->wait_with_timeout(200ms);
        CO_ASSERT(!status);
        EXPECT_TRUE(status.error().is_timed_out()) << status.error().message();
        // The background sleep shared the group, so it died with the shell.
        EXPECT_TRUE(gone_eventually(grandchild));
        // The handle remains usable after the time-out, and a further wait reports how the shell
        // ended.
        auto killed = co_await child->wait();
        CO_ASSERT(killed);
        EXPECT_EQ(*killed, ExitStatus::signaled(SIGKILL));
        // With the group dead, the pipe reaches its end even though a grandchild had a copy.
        auto rest = co_await lines.next_line();
        EXPECT_TRUE(rest && !*rest);
    });
    // `group` is still 0 if the coroutine stopped before the spawn succeeded. Negating that would
    // make the next check probe the test's own process group, which never disappears. The check
    // also has to stay outside the coroutine: it may reap the leader, which is only allowed once
    // the Child handle is gone.
    ASSERT_GT(group, 0);
    EXPECT_TRUE(gone_eventually(-group));
}

TEST(Process, CancellingAnAwaitedOperationKillsTheGroup) {
    enum class Op { wait, read_chunk, read_line, write };
    for (Op op : {Op::wait, Op::read_chunk, Op::read_line, Op::write}) {
        SCOPED_TRACE(static_cast<int>(op));
        pid_t grandchild = 0;
        run_io([&](rt::Executor ex) -> rt::Task<void> {
            // The child neither exits, writes, nor reads its input.
            auto child = shell("sleep 30 & echo $! >&2; sleep 30")
                             .stdin_mode(Stdio::piped)
                             .stdout_mode(Stdio::piped)
                             .stderr_mode(Stdio::piped)
                             .spawn(ex);
            CO_ASSERT(child);
            // The pid comes over stderr because stdout has to stay silent: any output there would
            // let the two read operations finish before the timer.
            LineReader err(*child->take_stderr());
            auto first = co_await err.next_line();
            CO_ASSERT(first && *first);
            grandchild = std::stoi(**first);

            // The timer starts counting when it is built, which is after the pid has been read, so
            // a slow shell start does not use up its 100 ms.
            boost::asio::steady_timer timer(ex, 100ms);
            auto in = child->take_stdin();
            auto out = child->take_stdout();
            std::optional<LineReader> lines;
            // The reader takes over the pipe, so it is made only for the case that needs it;
            // read_chunk uses `out` directly.
            if (op == Op::read_line) lines.emplace(std::move(*out));
            std::string flood(4 * 1024 * 1024, 'x');  // far more than the pipe holds
            // Each branch would return only when its operation ends by itself. The child gives it
            // no cause to within 30 seconds, and the 4 MiB write stalls as soon as the pipe is
            // full.
            auto operation = [&]() -> rt::Task<bool> {
                switch (op) {
                    case Op::wait: co_return (co_await child->wait()).has_value();
                    case Op::read_chunk: co_return (co_await out->read_chunk()).has_value();
                    case Op::read_line: co_return (co_await lines->next_line()).has_value();
                    case Op::write: co_return (co_await in->write_all(flood)).has_value();
                }
                co_return false;
            };
            // `||` cancels the side that loses and waits for it to finish before it returns, so
            // the operation no longer uses the child or its pipes afterwards. Index 0 would be the
            // operation, index 1 is the timer.
            auto raced = co_await (operation() || timer.async_wait(boost::asio::use_awaitable));
            EXPECT_EQ(raced.index(), 1u);  // the timer won
            // Nothing in this test sends a signal, so a SIGKILL status shows that the cancelled
            // operation itself brought the group down. For Op::wait this is also a second wait on
            // a handle whose first one was cancelled.
            auto status = co_await child->wait();
            CO_ASSERT(status);
            EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
        }, 3);
        EXPECT_TRUE(gone_eventually(grandchild));
    }
}

TEST(Process, DroppingTheHandleKillsTheGroupAndReapsTheChild) {
    pid_t group = 0;
    pid_t grandchild = 0;
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        auto child = shell("sleep 30 & echo $!; sleep 30").stdout_mode(Stdio::piped).spawn(ex);
        CO_ASSERT(child);
        group = child->id();
        LineReader lines(*child->take_stdout());
        auto first = co_await lines.next_line();
        CO_ASSERT(first && *first);
        grandchild = std::stoi(**first);
        // Storing an error in the Result replaces the Child it held, and the Child's destructor
        // runs here, with both sleeps still going.
        child = Error("dropped");  // destroys the handle while the child runs
    });
    // The order of these checks matters. reaped_eventually only looks, whereas
    // gone_eventually(-group) collects zombies itself and, if run first, would hide a leader that
    // the library had not reaped. A group of 0 must not get that far, since it would name the
    // test's own group.
    ASSERT_GT(group, 0);
    EXPECT_TRUE(reaped_eventually(group));  // by the library: no zombie is left behind
    EXPECT_TRUE(gone_eventually(grandchild));
    EXPECT_TRUE(gone_eventually(-group));
}

TEST(Process, OutputTimeOutReturnsWhatWasReadAndBoundsTheExitWait) {
    struct Case {
        std::string name;
        std::string script;
        std::string out;
    };
    // In the second script the shell closes its stdout and stderr but lives on, so both readers
    // reach their end right after "early". The time-out then has to cover the remaining wait for
    // the exit as well.
    const Case cases[] = {
        {"still printing", "printf partial; sleep 30", "partial"},
        // Closing both pipes must not leave the collector waiting for the exit without bound.
        {"pipes closed, still running", "printf early; exec >&- 2>&-; sleep 30", "early"},
    };
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto child = shell(c.script).stdout_mode(Stdio::piped).stderr_mode(Stdio::piped).spawn(ex);
            CO_ASSERT(child);
            // Long enough for the shell to have printed under any load; the sleep outlasts it anyway.
            auto out = co_await child->output({.timeout = 3s});
            // Unlike wait_with_timeout, output() does not turn a time-out into an error: the
            // result holds a value with timed_out set, the partial text and the status after the
            // kill.
            CO_ASSERT(out);
            EXPECT_TRUE(out->timed_out);
            EXPECT_EQ(out->out, c.out);
            EXPECT_EQ(out->status, ExitStatus::signaled(SIGKILL));
        }
    });
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    // The directory holds one empty file, so `ls` prints exactly "marker" and proves that the
    // child runs in `sub`.
    TempTree tree{{"sub/marker", ""}};
    ::setenv("ZELVOR_TEST_INHERITED", "from-parent", 1);
    ::setenv("ZELVOR_TEST_REMOVED", "should-not-show", 1);
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        // `${NAME-unset}` prints "unset" only when the variable does not exist, so a removed
        // variable is told apart from one that is merely empty.
        auto child = shell("pwd; ls; echo \"$ZELVOR_TEST_INHERITED|${ZELVOR_TEST_REMOVED-unset}|$ZELVOR_TEST_SET\"")
                         .current_dir(tree.root() / "sub")
                         .env("ZELVOR_TEST_SET", "first")
                         .env("ZELVOR_TEST_SET", "second")  // the later change wins
                         .env_remove("ZELVOR_TEST_REMOVED")
                         .stdout_mode(Stdio::piped)
                         .spawn(ex);
        CO_ASSERT(child);
        auto out = co_await child->output({.timeout = 60s});
        CO_ASSERT(out);
        EXPECT_EQ(out->out, (tree.root() / "sub").string() + "\nmarker\nfrom-parent|unset|second\n");

        // A cleared environment holds exactly what was set; the program is still found on our PATH.
        auto bare = Command("env").env_clear().env("ONLY", "this").stdout_mode(Stdio::piped).spawn(ex);
        CO_ASSERT(bare);
        auto listed = co_await bare->output({.timeout = 60s});
        CO_ASSERT(listed);
        // The whole output is compared, so any variable added or left over, PATH included, would
        // fail the test.
        EXPECT_EQ(listed->out, "ONLY=this\n");
    });
    ::unsetenv("ZELVOR_TEST_INHERITED");
    ::unsetenv("ZELVOR_TEST_REMOVED");
}

#if defined(__linux__)
// Returns what follows `key:` on the first line that starts with it, leading tab included, which
// is why the SigBlk check expects "\t" before the digits. An unknown key gives an empty string, on
// which std::stoull throws.
std::string status_line(const std::string& status, const std::string& key) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

TEST(Process, ChildStartsClean) {
    // State of this process that must not reach the child: an inheritable descriptor, an
    // ignored signal and a blocked one.
    int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD picks the lowest free number from 50 up, away from the low descriptors that a shell
    // uses for itself.
    int leaked = ::fcntl(opened, F_DUPFD, 50);  // F_DUPFD: deliberately without close-on-exec
    ::close(opened);
    ASSERT_GE(leaked, 50);
    // Ignored signals and the signal mask both survive exec, so a child would inherit them unless
    // spawn resets them. They are put back right after run_io, and a failed CO_ASSERT leaves only
    // the coroutine, so the restoring calls still run.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    // The mask belongs to the calling thread. run_io is used without extra threads here, so spawn
    // is called on this same thread with SIGUSR1 blocked.
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    std::string fds, status;
    pid_t pid = 0;
    run_io([&](rt::Executor ex) -> rt::Task<void> {
        auto lister = shell("for f in /proc/$$/fd/*; do echo ${f##*/}; done").stdout_mode(Stdio::piped)
                          .spawn(ex);
        CO_ASSERT(lister);
        auto listed = co_await lister->output({.timeout = 60s});
        CO_ASSERT(listed);
        fds = listed->out;
        // cat runs without a shell, so /proc/self describes the direct child and its pid equals
        // cat->id(). The stat file is named second and is a single line, which makes it the last
        // line of the output.
        auto cat = Command("cat").args({"/proc/self/status", "/proc/self/stat"}).stdout_mode(Stdio::piped)
                       .spawn(ex);
        CO_ASSERT(cat);
        pid = cat->id();
        auto shown = co_await cat->output({.timeout = 60s});
        CO_ASSERT(shown);
        status = shown->out;
    });
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaked);

    // The shell's own directory listing may hold one descriptor of its own; ours must be absent.
    EXPECT_TRUE(fds.starts_with("0\n1\n2\n")) << fds;
    EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
    // Signals 1..31 have their default action and none is blocked. (The C library itself leaves
    // its two reserved real-time signals ignored; no program can use those anyway.)
    unsigned long long ignored = std::stoull(status_line(status, "SigIgn"), nullptr, 16);
    // SigIgn is a hexadecimal mask in which signal n is bit n-1, so 0x7fffffff covers signals 1 to
    // 31. SIGPIPE, number 13, would show up as 0x1000 if it were still ignored.
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << status_line(status, "SigIgn");
    EXPECT_EQ(status_line(status, "SigBlk"), "\t0000000000000000");
    // /proc/self/stat: "pid (comm) state ppid pgrp ..." — the child leads its own group.
    std::string last_line = status.substr(status.rfind('\n', status.size() - 2) + 1);
    // The command name in parentheses may itself contain spaces or parentheses, so splitting
    // starts after the last ')'. Adding 2 skips that ')' and the space behind it, and the first
    // field read is the state.
    std::istringstream fields(last_line.substr(last_line.rfind(')') + 2));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, std::to_string(pid));
}
#endif

}  // namespace
}  // namespace zelvor::base::process
