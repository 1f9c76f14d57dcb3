// base/rt — spawning tasks onto the runtime: spawn / JoinHandle, spawn_detached, block_on.
#pragma once
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <algorithm>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/error/result.h"
#include "base/rt/park.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"

namespace zelvor::rt {

// The errors block_on returns when called on a runtime thread: on a worker, waiting could deadlock
// the runtime; on a blocking-pool thread, many such waits could use up the pool.
inline constexpr std::string_view kBlockOnWorkerThreadError =
    "cannot block on the runtime from one of its own worker threads";
inline constexpr std::string_view kBlockOnBlockingThreadError =
    "cannot block on the runtime from one of its blocking-pool threads";

namespace detail {

// The error a task ends with when an exception escapes it: "task was cancelled" (kind cancelled) when
// it was aborted, else "task panicked: <what>".
base::Error task_failure(std::exception_ptr error, bool aborted);

template <typename T>
class SetCore;

// The shared state of one spawned task: its abort signal, its result and whoever waits for it.
template <typename T>
class TaskCore : public std::enable_shared_from_this<TaskCore<T>> {
public:
    explicit TaskCore(Executor strand) : strand_(std::move(strand)) {}

    const Executor& strand() const { return strand_; }
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // Thread-safe and idempotent. The signal is emitted on the task's strand, the only place the task's
    // cancellation state may be touched.
    void abort() {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || abort_requested_) return;
            abort_requested_ = true;
        }
        boost::asio::post(strand_, [self = this->shared_from_this()] {
            {
                std::lock_guard lock(self->mutex_);
                if (self->finished_) return;
            }
            self->signal_.emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool abort_requested() const {
        std::lock_guard lock(mutex_);
        return abort_requested_;
    }

    bool is_finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Called once, on the strand, after the task's frame is gone.
    void finish(base::Result<T> result) {
        std::shared_ptr<SetCore<T>> set;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            set = set_.lock();
            if (!set) {
                result_.emplace(std::move(result));
                joiners_.wake_all();
                done_.notify_all();
                return;
            }
        }
        set->task_finished(*this, std::move(result));
    }

    // The result, once; a second successful join gets an error.
    static Task<base::Result<T>> join(std::shared_ptr<TaskCore> core) {
        for (;;) {
            std::optional<base::Result<T>> out;
            {
                std::lock_guard lock(core->mutex_);
                if (core->joined_) {
                    out.emplace(base::Error("task already joined"));
                } else if (core->result_) {
                    core->joined_ = true;
                    out.emplace(std::move(*core->result_));
                    core->result_.reset();
                }
            }
            if (out) co_return std::move(*out);
            co_await wait_result(core);
        }
    }

    // For threads outside the runtime.
    base::Result<T> wait_blocking() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return result_.has_value(); });
        return take_locked();
    }

    // As wait_blocking, giving up after `d`: nullopt when the task has not finished yet.
    std::optional<base::Result<T>> wait_blocking_for(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, d, [this] { return result_.has_value(); })) return std::nullopt;
        return take_locked();
    }

private:
    friend class SetCore<T>;

    base::Result<T> take_locked() {
        base::Result<T> out = std::move(*result_);
        result_.reset();
        joined_ = true;
        return out;
    }

    // Not a coroutine: the lambdas must not be temporaries of a co_await expression (see rt.h).
    static Task<void> wait_result(const std::shared_ptr<TaskCore>& core) {
        return park(
            [core](const ParkedPtr<>& node) {
                std::lock_guard lock(core->mutex_);
                if (core->result_ || core->joined_) return true;
                core->joiners_.push_back(node);
                return false;
            },
            [core](const ParkedPtr<>& node) {
                std::lock_guard lock(core->mutex_);
                return core->joiners_.remove(node);
            });
    }

    Executor strand_;
    boost::asio::cancellation_signal signal_;  // touched on the strand only
    mutable std::mutex mutex_;
    bool finished_ = false;
    bool abort_requested_ = false;
    bool joined_ = false;
    std::optional<base::Result<T>> result_;
    ParkedQueue<> joiners_;
    std::condition_variable done_;
    // Membership of a JoinSet; `set_pos_` is guarded by the set's lock.
    std::weak_ptr<SetCore<T>> set_;
    typename std::list<std::shared_ptr<TaskCore>>::iterator set_pos_;
};

template <typename T>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskCore<T>> core) {
    std::optional<base::Result<T>> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.emplace();
        } else {
            out.emplace(co_await std::move(task));
        }
    } catch (...) {
        out.emplace(task_failure(std::current_exception(), core->abort_requested()));
    }
    // An aborted task reports cancelled, also when it caught the cancellation and returned.
    if (core->abort_requested()) out.emplace(task_failure(nullptr, true));
    core->finish(std::move(*out));
}

// Starts `task` on the core's strand, cancellable through the core's signal.
template <typename T>
void launch(const std::shared_ptr<TaskCore<T>>& core, Task<T> task) {
    // The coroutine's cancellation state lives inside the core's signal and is used up to the spawned
    // thread's very last step, after the result is out; so the completion handler keeps the core and
    // lets it go only in a later handler on the strand.
    boost::asio::co_spawn(core->strand(), run_task(std::move(task), core),
                          boost::asio::bind_cancellation_slot(core->slot(), [core](std::exception_ptr) mutable {
                              Executor strand = core->strand();
                              boost::asio::post(strand, [core = std::move(core)] {});
                          }));
}

Task<void> run_detached(Task<void> task);

// Why block_on cannot wait on this thread, if it cannot.
std::optional<base::Error> block_on_refused();

}  // namespace detail

// Owns a spawned task. Dropping the handle ABORTS the task (cancelling whatever it awaits, so it unwinds);
// `detach()` lets it run on unowned. Move-only.
template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            abort();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~JoinHandle() { abort(); }

    // Requests cancellation; the task ends at its next wait (a shielded section runs to its end first,
    // see cleanup.h) and join() then reports kind cancelled, whatever the task returned.
    void abort() {
        if (core_) core_->abort();
    }

    // Gives the task up: it runs to its end and its result is dropped. The handle becomes empty.
    void detach() { core_.reset(); }

    bool valid() const { return core_ != nullptr; }
    bool is_finished() const { return core_ && core_->is_finished(); }

    // Waits for the task: its value, or an error — kind cancelled ("task was cancelled") when it was
    // aborted before it finished (even if it caught the cancellation and returned something),
    // "task panicked: <what>" when an exception escaped it. The result is handed out once.
    // Cancelling the join stops only the wait, not the task.
    Task<base::Result<T>> join() {
        if (!core_) return empty_handle();
        return detail::TaskCore<T>::join(core_);
    }

private:
    static Task<base::Result<T>> empty_handle() { co_return base::Error("task handle is empty"); }

    std::shared_ptr<detail::TaskCore<T>> core_;
};

// Runs `task` on the runtime, on a strand of its own, and returns its handle. The task starts inside
// the logging span current here.
template <typename T>
[[nodiscard]] JoinHandle<T> spawn(Task<T> task) {
    auto core = std::make_shared<detail::TaskCore<T>>(runtime().new_task_executor());
    detail::launch(core, std::move(task));
    return JoinHandle<T>(std::move(core));
}

// Fire-and-forget: runs `task` on the runtime with no handle. An exception escaping it is dropped.
void spawn_detached(Task<void> task);

// Runs `task` on the runtime and waits for it on the calling thread. For threads outside the runtime
// (Python threads, main); on a worker thread it fails at once with kBlockOnWorkerThreadError instead of
// deadlocking, on a blocking-pool thread with kBlockOnBlockingThreadError. Errors as JoinHandle::join;
// not flattened, so a Task<Result<U>> gives Result<Result<U>> (outer: the task did not complete;
// inner: what the task returned).
template <typename T>
base::Result<T> block_on(Task<T> task) {
    if (auto refused = detail::block_on_refused()) return std::move(*refused);
    auto core = std::make_shared<detail::TaskCore<T>>(runtime().new_task_executor());
    detail::launch(core, std::move(task));
    return core->wait_blocking();
}

// As block_on, but the waiting thread wakes every `check_every` and calls `interrupted()` (on the
// waiting thread, so it may look at that thread's own state, e.g. pending Ctrl-C). When it returns
// true the task is aborted and, once it has ended (its shielded clean-up included), the result is
// the aborted task's: kind cancelled ("task was cancelled"), unless it had finished already.
template <typename T, typename Interrupted>
    requires std::predicate<Interrupted&>
base::Result<T> block_on(Task<T> task, Interrupted interrupted,
                         std::chrono::milliseconds check_every = std::chrono::milliseconds(100)) {
    if (auto refused = detail::block_on_refused()) return std::move(*refused);
    auto core = std::make_shared<detail::TaskCore<T>>(runtime().new_task_executor());
    detail::launch(core, std::move(task));
    check_every = std::max(check_every, std::chrono::milliseconds(1));
    for (;;) {
        if (auto done = core->wait_blocking_for(check_every)) return std::move(*done);
        if (interrupted()) {
            core->abort();
            return core->wait_blocking();
        }
    }
}

}  // namespace zelvor::rt
