#include "base/rt/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>

#include <atomic>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "base/log/log.h"
#include "base/rt/cpus.h"
#include "base/rt/heap.h"
#include "base/rt/sigpipe.h"
#include "base/rt/thread_name.h"

namespace zelvor::rt {
namespace {

constexpr const char* kThreadName = "zelvor-code-worker";
// How long a pool thread waits for another job before it exits.
constexpr auto kBlockingIdleTimeout = std::chrono::seconds(10);

thread_local bool t_on_worker = false;
thread_local bool t_on_blocking_pool = false;

[[noreturn]] void fatal(const char* why) {
    std::fprintf(stderr, "zelvor-code: the asynchronous runtime could not be created: %s\n", why);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

namespace detail {

// Named outside the anonymous namespace: Runtime::Impl holds one.
class BlockingPool {
public:
    void submit(BlockingJob job) {
        const void* mine = job.id();
        bool start_thread = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (jobs_.size() > idle_ && threads_ < Runtime::kMaxBlockingThreads) {
                ++threads_;  // counted now, so racing submitters do not over-start
                start_thread = true;
            }
        }
        cv_.notify_one();
        if (!start_thread) return;
        // Started outside the lock: creating a thread can take a while, and the lock is every job's.
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            std::lock_guard lock(mutex_);
            --threads_;
            // With other pool threads alive the job still runs, later; with none it never would.
            if (threads_ == 0) {
                auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const BlockingJob& j) { return j.id() == mine; });
                if (it != jobs_.end()) {
                    jobs_.erase(it);
                    throw;
                }
            }
        }
    }

private:
    void run() {
        detail::set_current_thread_name(kThreadName);
        block_sigpipe_on_this_thread();
        t_on_blocking_pool = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                bool got = cv_.wait_for(lock, kBlockingIdleTimeout, [this] { return !jobs_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            BlockingJob job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                // Jobs report their own failures; one escaping here must not take the process down.
                std::fprintf(stderr, "zelvor-code: blocking job failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "zelvor-code: blocking job failed\n");
            }
            job = BlockingJob();  // destroy its captures outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<BlockingJob> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// Keeps the workers' queue moving while a worker is held by its handler.
//
// The context runs with a concurrency hint of 1, so that work a worker hands on (what a poll of the
// sockets and timers completes, a job it posts) stays queued for that worker, which takes it as soon
// as its handler returns, instead of waking an idle worker to take it: a wake-up for nearly every
// socket event, several per model request, each costing more than the work it hands on. What that
// gives up, another worker taking queued work (the poll among it) while one handler holds its
// thread, the watch gives back: every tick it looks at what each worker is doing, and for a worker
// found in a handler at two looks in a row (one handler held that long, or handlers without a
// pause) posts an empty job from outside the workers, which wakes an idle worker, or the one
// polling, and that worker takes what is queued. A worker held by one handler is answered once.
// After a tick in which no handler ran, the watch sleeps until a worker starts one.
class Watch {
public:
    static constexpr auto kTick = std::chrono::milliseconds(10);

    Watch(boost::asio::io_context& io, std::size_t workers) : io_(io), slots_(workers) {}

    // On worker `index`, before it runs the context.
    void enter_worker(std::size_t index) {
        t_slot = &slots_[index];
        t_watch = this;
    }

    // Around every handler run for the runtime's executors (nested ones count once).
    static void handler_starts() noexcept {
        if (t_slot == nullptr || t_depth++ != 0) return;
        t_slot->runs.fetch_add(1, std::memory_order_seq_cst);  // odd while in a handler
        if (t_watch->asleep_.load(std::memory_order_seq_cst) && t_watch->asleep_.exchange(false)) {
            t_watch->asleep_.notify_one();
        }
    }
    static void handler_ends() noexcept {
        if (t_slot == nullptr || --t_depth != 0) return;
        t_slot->runs.fetch_add(1, std::memory_order_release);
    }

    // Forgets this thread's worker (a forked child's copy of a worker thread is none).
    static void forget_thread() noexcept {
        t_slot = nullptr;
        t_watch = nullptr;
        t_depth = 0;
    }

    [[noreturn]] void run() {
        std::vector<std::uint64_t> seen(slots_.size(), 0);
        std::vector<std::uint64_t> answered(slots_.size(), 0);  // odd values only: 0 is never one
        for (;;) {
            std::this_thread::sleep_for(kTick);
            bool active = false;
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                const std::uint64_t now = slots_[i].runs.load(std::memory_order_seq_cst);
                const bool in_handler = (now & 1) != 0;
                if (now != seen[i] || in_handler) active = true;
                if (in_handler && (seen[i] & 1) != 0 && answered[i] != now) {
                    boost::asio::post(io_, [] {});
                    answered[i] = now;
                }
                seen[i] = now;
            }
            if (active) continue;
            asleep_.store(true, std::memory_order_seq_cst);
            // A handler begun since the look above may have found the watch awake: look again first.
            bool begun = false;
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (slots_[i].runs.load(std::memory_order_seq_cst) != seen[i]) begun = true;
            }
            if (!begun) asleep_.wait(true, std::memory_order_seq_cst);
            asleep_.store(false, std::memory_order_relaxed);
        }
    }

private:
    // What one worker is doing, on a cache line of its own: the count of handler starts and ends.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> runs{0};
    };

    static thread_local Slot* t_slot;
    static thread_local Watch* t_watch;
    static thread_local int t_depth;

    boost::asio::io_context& io_;
    std::vector<Slot> slots_;
    std::atomic<bool> asleep_{false};
};

thread_local Watch::Slot* Watch::t_slot = nullptr;
thread_local Watch* Watch::t_watch = nullptr;
thread_local int Watch::t_depth = 0;

}  // namespace detail

namespace {

// Throws std::system_error when the thread cannot be started.
void start_worker(boost::asio::io_context& io, detail::Watch& watch, std::size_t index) {
    std::thread([&io, &watch, index] {
        detail::set_current_thread_name(kThreadName);
        block_sigpipe_on_this_thread();
        t_on_worker = true;
        watch.enter_worker(index);
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zelvor-code: runtime handler failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "zelvor-code: runtime handler failed\n");
            }
        }
    }).detach();
}

// Throws std::system_error when the thread cannot be started.
void start_watch(detail::Watch& watch) {
    std::thread([&watch] {
        detail::set_current_thread_name(kThreadName);
        block_sigpipe_on_this_thread();
        watch.run();
    }).detach();
}

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// What an executor without spans carries in their place: nothing, so that the context's own executor
// stays small enough to be held without an allocation.
struct NoSpans {
    friend bool operator==(NoSpans, NoSpans) noexcept { return true; }
};

// The executor of a runtime strand (new_strand, new_task_executor), and of the context itself
// (executor). The watch sees every handler run through it.
//
// Work handed to it from one of the runtime's worker threads is queued as a continuation of the handler
// running there: it joins the context's queue, behind whatever is queued already, only once that
// handler has returned, and this thread is then the one to take it, so a hand-off from one task to the
// next (a wake-up, a strand's next handler) wakes no other thread. Nothing runs inside the call that
// hands it over, and a continuation waits its turn behind work queued before it, so a chain of tasks
// waking each other cannot keep other work from the workers. From any other thread the work is queued
// and an idle worker woken, as usual.
//
// With `kSpans`, the task's logging spans are made current around every handler that runs for it, so
// spans follow the task across awaits and threads.
template <typename Inner, bool kSpans>
class RuntimeExecutor {
public:
    using Spans = std::conditional_t<kSpans, std::shared_ptr<base::log::SpanContext>, NoSpans>;

    RuntimeExecutor(Inner inner, Spans spans) noexcept
        : inner_(std::move(inner)), spans_(std::move(spans)) {}

    template <typename F>
    void execute(F&& f) const {
        auto continuing = boost::asio::prefer(inner_, boost::asio::execution::relationship.continuation);
        if constexpr (kSpans) {
            continuing.execute(InContext<std::decay_t<F>>{std::forward<F>(f), spans_});
        } else {
            continuing.execute(Watched<std::decay_t<F>>{std::forward<F>(f)});
        }
    }

    template <typename Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> RuntimeExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>, kSpans> {
        return {boost::asio::require(inner_, p), spans_};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> RuntimeExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>, kSpans> {
        return {boost::asio::prefer(inner_, p), spans_};
    }

    friend bool operator==(const RuntimeExecutor& a, const RuntimeExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.spans_ == b.spans_;
    }
    friend bool operator!=(const RuntimeExecutor& a, const RuntimeExecutor& b) noexcept { return !(a == b); }

private:
    struct InHandler {
        InHandler() noexcept { detail::Watch::handler_starts(); }
        ~InHandler() { detail::Watch::handler_ends(); }
        InHandler(const InHandler&) = delete;
        InHandler& operator=(const InHandler&) = delete;
    };

    template <typename F>
    struct Watched {
        F f;
        void operator()() {
            InHandler handler;
            std::move(f)();
        }
    };

    template <typename F>
    struct InContext {
        F f;
        std::shared_ptr<base::log::SpanContext> spans;
        void operator()() {
            InHandler handler;
            base::log::SpanContext::Scope scope(spans);
            std::move(f)();
        }
    };

    Inner inner_;
    [[no_unique_address]] Spans spans_;
};

static_assert(sizeof(RuntimeExecutor<boost::asio::io_context::executor_type, false>) ==
              sizeof(boost::asio::io_context::executor_type));

// The runtime of this process; reset in a forked child, whose copy of the parent's runtime has no
// threads. The old one is leaked, never touched again: its locks may be held by threads that did
// not come along, and its epoll set is shared with the parent.
std::atomic<Runtime*> g_runtime{nullptr};
std::mutex* g_build_mutex = new std::mutex;

void forget_runtime_in_child() {
    g_runtime.store(nullptr, std::memory_order_relaxed);
    g_build_mutex = new std::mutex;  // the old one may have been held by another thread
    t_on_worker = false;
    t_on_blocking_pool = false;
    detail::Watch::forget_thread();
}

}  // namespace

struct Runtime::Impl {
    // A concurrency hint of 1 for any number of workers: see Watch.
    explicit Impl(std::size_t workers)
        : workers(workers), io(1), guard(boost::asio::make_work_guard(io)), watch(io, workers) {}

    std::size_t workers;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    detail::Watch watch;
    detail::BlockingPool pool;
};

Runtime::Runtime() {
    return_large_blocks();
    impl_ = std::make_unique<Impl>(worker_threads_for(available_cpus(), std::getenv("ZELVOR_WORKER_THREADS")));
    try {
        for (std::size_t i = 0; i < impl_->workers; ++i) start_worker(impl_->io, impl_->watch, i);
        // With one worker there is no other to send.
        if (impl_->workers > 1) start_watch(impl_->watch);
    } catch (...) {
        // The workers already started still use the context: stop them and leave it to them, so a
        // failed build can be retried without waiting for threads.
        impl_->guard.reset();
        impl_->io.stop();
        (void)impl_.release();
        throw;
    }
}

Runtime::~Runtime() = default;

Executor Runtime::executor() const {
    return RuntimeExecutor<boost::asio::io_context::executor_type, false>(impl_->io.get_executor(), {});
}

Executor Runtime::new_strand() const {
    return RuntimeExecutor<Strand, false>(boost::asio::make_strand(impl_->io.get_executor()), {});
}

Executor Runtime::new_task_executor() const {
    return RuntimeExecutor<Strand, true>(boost::asio::make_strand(impl_->io.get_executor()),
                                        base::log::SpanContext::inherit_current());
}

std::size_t Runtime::worker_count() const { return impl_->workers; }

void Runtime::run_blocking(BlockingJob job) { impl_->pool.submit(std::move(job)); }

Runtime& runtime() {
    base::Result<Runtime*> built = try_runtime();
    if (!built) fatal(built.error().message().c_str());
    return **built;
}

base::Result<Runtime*> try_runtime() {
    if (Runtime* built = g_runtime.load(std::memory_order_acquire)) return built;
    std::lock_guard lock(*g_build_mutex);
    if (Runtime* built = g_runtime.load(std::memory_order_relaxed)) return built;
    static bool fork_handler = false;
    if (!fork_handler) {
        pthread_atfork(nullptr, nullptr, &forget_runtime_in_child);
        fork_handler = true;
    }
    // Deliberately never destroyed. A failed build leaves the cell empty for the next caller.
    Runtime* built = nullptr;
    try {
        built = new Runtime();
    } catch (const std::exception& e) {
        return base::Error(std::string(e.what()));
    } catch (...) {
        return base::Error(std::string("unknown error"));
    }
    g_runtime.store(built, std::memory_order_release);
    return built;
}

bool on_runtime_thread() { return t_on_worker; }

bool on_blocking_pool_thread() { return t_on_blocking_pool; }

}  // namespace zelvor::rt
