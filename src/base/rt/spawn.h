// base/rt — spawning tasks onto the runtime: spawn / JoinHandle, spawn_detached, block_on.
#pragma once
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>

#include "base/error/result.h"
#include "base/rt/park.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/value_slot.h"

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

class SetState;

// The shared state of one spawned task, whatever its value type: its abort signal, how it ended and
// whoever waits for it. Compiled once (spawn.cc); the value itself sits in TaskCore<T>.
class TaskState : public std::enable_shared_from_this<TaskState> {
public:
    explicit TaskState(Executor strand);
    virtual ~TaskState();
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    const Executor& strand() const { return strand_; }

    // Thread-safe and idempotent. The signal is emitted on the task's strand, the only place the task's
    // cancellation state may be touched.
    void abort();
    bool abort_requested() const;
    bool is_finished() const;

    // How the task ended, once: ok when its value is in the slot (the caller's to take), else its error;
    // a second claim gets "task already joined". Cancelling the wait stops only the wait.
    static Task<base::Result<void>> join(std::shared_ptr<TaskState> state);
    // For threads outside the runtime.
    base::Result<void> wait_blocking();
    // As wait_blocking, giving up after `d`: nullopt when the task has not finished yet.
    std::optional<base::Result<void>> wait_blocking_for(std::chrono::milliseconds d);
    // As join, for a task known to have finished (a JoinSet's).
    base::Result<void> claim_finished();

    // Starts `body` on the strand, cancellable through the abort signal. `body` stores the task's value.
    static void launch(const std::shared_ptr<TaskState>& state, Task<void> body);

protected:
    // Drops a value the task stored: an aborted task reports cancelled, whatever it returned.
    virtual void drop_value() noexcept = 0;

private:
    friend class SetState;

    static Task<void> run(Task<void> body, std::shared_ptr<TaskState> state);
    static bool ready(void* state, std::uint64_t);
    // Called once, on the strand, after the task's frame is gone.
    void finish(std::optional<base::Error> error);
    base::Result<void> claim_locked();

    Executor strand_;
    boost::asio::cancellation_signal signal_;  // touched on the strand only
    mutable std::mutex mutex_;
    bool finished_ = false;
    bool abort_requested_ = false;
    bool joined_ = false;
    bool has_outcome_ = false;
    std::optional<base::Error> error_;
    ParkedQueue<> joiners_;
    std::condition_variable done_;
    // Membership of a JoinSet; `set_pos_` is guarded by the set's lock.
    std::weak_ptr<SetState> set_;
    std::list<std::shared_ptr<TaskState>>::iterator set_pos_;
};

// A task's state with the slot for its value.
template <typename T>
class TaskCore final : public TaskState {
public:
    using TaskState::TaskState;

    // Starts `task` on the runtime.
    static std::shared_ptr<TaskCore> start(Task<T> task) {
        auto core = std::make_shared<TaskCore>(runtime().new_task_executor());
        start(core, std::move(task));
        return core;
    }
    static void start(const std::shared_ptr<TaskCore>& core, Task<T> task) {
        launch(core, fill(std::move(task), &core->value_));
    }

    // The task's value after a successful claim, or the claim's error.
    base::Result<T> take(base::Result<void> claimed) {
        if (!claimed) return std::move(claimed).error();
        if constexpr (std::is_void_v<T>) {
            return base::ok();
        } else {
            return base::Result<T>(std::move(*std::exchange(value_, std::nullopt)));
        }
    }

    static Task<base::Result<T>> join(std::shared_ptr<TaskCore> core) {
        auto joining = TaskState::join(core);
        base::Result<void> claimed = co_await std::move(joining);
        co_return core->take(std::move(claimed));
    }

private:
    void drop_value() noexcept override { value_.reset(); }

    std::optional<Stored<T>> value_;  // written by the task, read by whoever claimed it
};

// Why block_on cannot wait on this thread, if it cannot.
std::optional<base::Error> block_on_refused();

// block_on's wait with an interrupt check, once for every predicate type.
using Interrupt = bool (*)(void* predicate);
base::Result<void> wait_interruptibly(TaskState& state, Interrupt interrupted, void* predicate,
                                      std::chrono::milliseconds check_every);
// As wait_interruptibly, but an interrupt only ends the wait: nullopt, the task left running.
std::optional<base::Result<void>> wait_until_interrupted(TaskState& state, Interrupt interrupted, void* predicate,
                                                         std::chrono::milliseconds check_every);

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

    // join() for threads outside the runtime, without a task of its own: waits on this thread,
    // waking every `check_every` to call `interrupted()` here. When that answers true before the task
    // has ended, only the wait ends: nullopt, and the task runs on, still owned by the handle. On a
    // runtime thread it fails at once, as block_on does.
    template <typename Interrupted>
        requires std::predicate<Interrupted&>
    std::optional<base::Result<T>> wait_blocking(Interrupted interrupted,
                                                 std::chrono::milliseconds check_every = std::chrono::milliseconds(100)) {
        if (!core_) return base::Result<T>(base::Error("task handle is empty"));
        if (auto refused = detail::block_on_refused()) return base::Result<T>(std::move(*refused));
        detail::Interrupt check = [](void* predicate) -> bool { return (*static_cast<Interrupted*>(predicate))(); };
        std::optional<base::Result<void>> ended = detail::wait_until_interrupted(*core_, check, &interrupted, check_every);
        if (!ended) return std::nullopt;
        return core_->take(std::move(*ended));
    }

private:
    static Task<base::Result<T>> empty_handle() { co_return base::Error("task handle is empty"); }

    std::shared_ptr<detail::TaskCore<T>> core_;
};

// Runs `task` on the runtime, on a strand of its own, and returns its handle. The task starts inside
// the logging span current here.
template <typename T>
[[nodiscard]] JoinHandle<T> spawn(Task<T> task) {
    return JoinHandle<T>(detail::TaskCore<T>::start(std::move(task)));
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
    auto core = detail::TaskCore<T>::start(std::move(task));
    return core->take(core->wait_blocking());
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
    auto core = detail::TaskCore<T>::start(std::move(task));
    detail::Interrupt check = [](void* predicate) -> bool { return (*static_cast<Interrupted*>(predicate))(); };
    return core->take(detail::wait_interruptibly(*core, check, &interrupted, check_every));
}

}  // namespace zelvor::rt
