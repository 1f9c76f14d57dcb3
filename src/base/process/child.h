// base/process — a running child process and its process group.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "base/process/exit_status.h"
#include "base/process/pipe.h"
#include "base/rt/task.h"

namespace zelvor::base::process {

struct OutputOptions {
    // Per stream: bytes beyond this are read (so the child never stalls on a full pipe) and dropped.
    std::size_t max_bytes = 8 * 1024 * 1024;
    // Bounds the whole collection, waiting for the exit included; on expiry the process group is
    // killed and what was read so far is returned with `timed_out` set. None: no bound.
    std::optional<std::chrono::milliseconds> timeout;
};

struct Output {
    ExitStatus status;  // after a time-out normally the kill's SIGKILL (unless the child had exited)
    std::string out;    // standard output, at most max_bytes
    std::string err;    // standard error, at most max_bytes
    bool out_truncated = false;
    bool err_truncated = false;
    std::uint64_t out_total = 0;  // bytes the child wrote to standard output, kept or not
    std::uint64_t err_total = 0;
    bool timed_out = false;
};

// A child started by Command::spawn. The child leads its own process group, which also holds
// everything it starts unless those move themselves elsewhere.
//
// Lifetime: destroying the handle kills the whole group (SIGKILL) and reaps the child, handing
// the reaping to a background thread when the child has not died yet, so no runtime thread
// blocks. Until then an exited child stays unreaped, so its id, which is also the group's id,
// cannot be reused while this handle could still signal it.
//
// Cancellation: an awaited wait(), read or write that is cancelled (for example raced against a
// timer with `||` and losing) kills the whole group. A time-out is therefore a race with a
// timer; wait_with_timeout() and output() do it for you. Reading stdout and stderr together
// must use `&&` or separate tasks, never `||`, which would kill the child.
//
// Threads: one handle's operations must not run concurrently with each other, except kill() and
// terminate(), which any thread may call; pipes taken from it are independent objects. The
// handle must outlive its pending operations.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    // The child's process id, which is also its process group id.
    int id() const;

    // The parent's ends of the piped streams; each can be taken once, nullopt when not piped.
    std::optional<PipeWriter> take_stdin();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // Waits for the child to exit. Closes stdin first if the handle still holds it, so a child
    // reading its input is not left waiting for more. Can be called again; the status stays.
    rt::Task<Result<ExitStatus>> wait();
    // As wait(); after `timeout` the group is killed and the error is of kind timed_out.
    rt::Task<Result<ExitStatus>> wait_with_timeout(std::chrono::milliseconds timeout);
    // Collects stdout and stderr (the pipes still held here) and waits for the exit. Closes stdin first.
    rt::Task<Result<Output>> output(OutputOptions options = {});

    // After a normal exit: lets whatever the child left running in its group (background jobs)
    // outlive this handle. The handle then only reaps the child when it goes; kill() and
    // terminate() still reach the group until then.
    void release_group();

    // SIGKILL / SIGTERM to every process of the group. No effect once the handle is gone.
    Result<void> kill();
    Result<void> terminate();

    struct Impl;

private:
    friend class Command;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Kills (SIGKILL) the process group of every child this process started whose handle still holds
// it (its leader not reaped yet), and from then on kills any child at once as it starts (spawn fails).
// Runs by itself when the process exits normally; an embedding interpreter also calls it when it
// finalises. Groups let go with Child::release_group() whose leader has been reaped are left alone.
// Thread-safe; later calls do nothing more. A forked copy of this process never kills the original's
// children.
void kill_all_process_groups() noexcept;

}  // namespace zelvor::base::process
