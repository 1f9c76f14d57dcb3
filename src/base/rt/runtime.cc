#include "base/rt/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/rt/thread_name.h"

namespace zelvor::rt {
namespace {

constexpr const char* kThreadName = "zelvor-code-worker";
// How long a pool thread waits for another job before it exits.
constexpr auto kBlockingIdleTimeout = std::chrono::seconds(10);

thread_local bool t_on_worker = false;

[[noreturn]] void fatal(const char* why) {
    std::fprintf(stderr, "zelvor-code: the asynchronous runtime could not be created: %s\n", why);
    std::fflush(stderr);
    std::abort();
}

class BlockingPool {
public:
    void submit(BlockingJob job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_ < Runtime::kMaxBlockingThreads) {
            ++threads_;
            try {
                std::thread([this] { run(); }).detach();
            } catch (...) {
                --threads_;
                // With other pool threads alive the job still runs, later; with none it never would.
                if (threads_ == 0) {
                    jobs_.pop_back();
                    throw;
                }
            }
        }
        cv_.notify_one();
    }

private:
    void run() {
        detail::set_current_thread_name(kThreadName);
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

// Started workers keep running `io`, so a failure here cannot unwind: it ends the process.
void start_worker(boost::asio::io_context& io) {
    try {
        std::thread([&io] {
            detail::set_current_thread_name(kThreadName);
            t_on_worker = true;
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
    } catch (const std::exception& e) {
        fatal(e.what());
    }
}

}  // namespace

struct Runtime::Impl {
    explicit Impl(std::size_t workers)
        : workers(workers), io(static_cast<int>(workers)), guard(boost::asio::make_work_guard(io)) {}

    std::size_t workers;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    BlockingPool pool;
};

Runtime::Runtime() {
    std::size_t cpus = std::thread::hardware_concurrency();
    impl_ = std::make_unique<Impl>(std::max<std::size_t>(2, 2 * cpus));
    for (std::size_t i = 0; i < impl_->workers; ++i) start_worker(impl_->io);
}

Runtime::~Runtime() = default;

Executor Runtime::executor() const { return impl_->io.get_executor(); }

Executor Runtime::new_strand() const { return boost::asio::make_strand(impl_->io.get_executor()); }

std::size_t Runtime::worker_count() const { return impl_->workers; }

void Runtime::run_blocking(BlockingJob job) { impl_->pool.submit(std::move(job)); }

Runtime& runtime() {
    // Built on the first call (callers racing here wait for it) and deliberately never destroyed.
    static Runtime* const instance = [] {
        try {
            return new Runtime();
        } catch (const std::exception& e) {
            fatal(e.what());
        } catch (...) {
            fatal("unknown error");
        }
    }();
    return *instance;
}

bool on_runtime_thread() { return t_on_worker; }

}  // namespace zelvor::rt
