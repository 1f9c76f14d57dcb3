// base/rt — the process-wide runtime: worker threads running the I/O context, the watch that sends an
// idle worker to the queue while one is held by its handlers, and the blocking pool.
#pragma once
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/error/result.h"
#include "base/rt/task.h"

namespace zelvor::rt {

// A move-only `void()` job for the blocking pool.
class BlockingJob {
public:
    BlockingJob() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BlockingJob>>>
    BlockingJob(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    // Identifies the job across moves.
    const void* id() const noexcept { return impl_.get(); }
    void operator()() { impl_->run(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct Model final : Concept {
        explicit Model(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

// The one runtime of the process. Built by the first call to `runtime()`, never at load time; it is
// never destroyed, so nothing waits for its threads while the interpreter shuts down.
//
// fork(): a forked child starts with no runtime (its threads did not come along) and builds a fresh
// one on its first use; the parent's runtime is left untouched in the child and never waited for.
// Tasks, handles and clients made before the fork belong to the parent.
//
// Runtime threads keep SIGPIPE blocked, so a write to a peer that went away fails with EPIPE
// instead of ending a host process that does not ignore the signal.
class Runtime {
public:
    static constexpr std::size_t kMaxBlockingThreads = 512;

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The I/O context's executor. Work posted here may run on any worker thread at once.
    Executor executor() const;
    // A new strand over the I/O context: handlers posted to it never run concurrently. Every task of
    // the runtime runs on its own strand. Work handed to a strand from a worker thread runs on that
    // thread after the handler running there returns (rt.h).
    Executor new_strand() const;
    // A new strand for one task: like new_strand(), and whatever runs on it sees the logging span that
    // was current (in the calling task or thread) when it was made, across awaits and threads.
    Executor new_task_executor() const;
    // 2 × the CPUs this process may run on, at least 2, unless ZELVOR_WORKER_THREADS says otherwise
    // (cpus.h).
    std::size_t worker_count() const;

    // Runs `job` on the blocking pool, starting a pool thread when none is idle and fewer than
    // kMaxBlockingThreads exist; otherwise the job queues. Idle pool threads exit after a while.
    // Throws std::system_error when no pool thread exists and none can be started.
    void run_blocking(BlockingJob job);

private:
    friend base::Result<Runtime*> try_runtime();
    Runtime();
    ~Runtime();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, built on first use (again in a forked child). Failure to build it aborts
// the process with a message.
Runtime& runtime();
// As runtime(), but a failed build comes back as the error instead of ending the process, and the
// next call tries again. For hosts that report the failure themselves (the Python module).
base::Result<Runtime*> try_runtime();

// True on the runtime's worker threads (not on its blocking pool).
bool on_runtime_thread();
// True on the threads of the runtime's blocking pool.
bool on_blocking_pool_thread();

}  // namespace zelvor::rt
