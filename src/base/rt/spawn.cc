#include "base/rt/spawn.h"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/rt/join_set.h"

namespace zelvor::rt {
namespace detail {

base::Error task_failure(std::exception_ptr error, bool aborted) {
    if (aborted) return base::Error::cancelled("task was cancelled");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return base::Error(fmt::format("task panicked: {}", e.what()));
    } catch (...) {
        return base::Error("task panicked: unknown exception");
    }
}

TaskState::TaskState(Executor strand) : strand_(std::move(strand)) {}

TaskState::~TaskState() = default;

void TaskState::abort() {
    {
        std::lock_guard lock(mutex_);
        if (finished_ || abort_requested_) return;
        abort_requested_ = true;
    }
    boost::asio::defer(strand_, [self = shared_from_this()] {
        {
            std::lock_guard lock(self->mutex_);
            if (self->finished_) return;
        }
        self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
}

bool TaskState::abort_requested() const {
    std::lock_guard lock(mutex_);
    return abort_requested_;
}

bool TaskState::is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void TaskState::finish(std::optional<base::Error> error) {
    std::shared_ptr<SetState> set;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        has_outcome_ = true;
        error_ = std::move(error);
        set = set_.lock();
        if (!set) joiners_.wake_all();
    }
    if (set) {
        set->task_finished(shared_from_this());
        return;
    }
    // Once the lock is let go, so that a woken thread does not at once wait for it again. `this` lives
    // on: the task's own frame holds it.
    done_.notify_all();
}

base::Result<void> TaskState::claim_locked() {
    if (joined_) return base::Error("task already joined");
    joined_ = true;
    if (error_) {
        base::Error error = std::move(*error_);
        error_.reset();
        return error;
    }
    return base::ok();
}

bool TaskState::ready(void* state, std::uint64_t) {
    auto* self = static_cast<TaskState*>(state);
    return self->has_outcome_ || self->joined_;
}

Task<base::Result<void>> TaskState::join(std::shared_ptr<TaskState> state) {
    for (;;) {
        {
            std::lock_guard lock(state->mutex_);
            if (state->has_outcome_ || state->joined_) co_return state->claim_locked();
        }
        auto waiting = park_on(state, state->mutex_, state->joiners_, &TaskState::ready);
        co_await std::move(waiting);
    }
}

base::Result<void> TaskState::wait_blocking() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return has_outcome_; });
    return claim_locked();
}

std::optional<base::Result<void>> TaskState::wait_blocking_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, d, [this] { return has_outcome_; })) return std::nullopt;
    return claim_locked();
}

base::Result<void> TaskState::claim_finished() {
    std::lock_guard lock(mutex_);
    return claim_locked();
}

Task<void> TaskState::run(Task<void> body, std::shared_ptr<TaskState> state) {
    std::optional<base::Error> error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = task_failure(std::current_exception(), state->abort_requested());
    }
    // An aborted task reports cancelled, also when it caught the cancellation and returned.
    if (state->abort_requested()) {
        error = task_failure(nullptr, true);
        state->drop_value();
    }
    state->finish(std::move(error));
}

void TaskState::launch(const std::shared_ptr<TaskState>& state, Task<void> body) {
    // The coroutine's cancellation state lives inside the state's signal and is used up to the spawned
    // thread's very last step, after the result is out; so the completion handler keeps the state and
    // lets it go only in a later handler on the strand.
    auto handler = [state](std::exception_ptr) mutable {
        Executor strand = state->strand();
        boost::asio::defer(strand, [state = std::move(state)] {});
    };
    boost::asio::co_spawn(state->strand(), run(std::move(body), state),
                          boost::asio::bind_cancellation_slot(state->signal_.slot(), std::move(handler)));
}

base::Result<void> wait_interruptibly(TaskState& state, Interrupt interrupted, void* predicate,
                                      std::chrono::milliseconds check_every) {
    check_every = std::max(check_every, std::chrono::milliseconds(1));
    for (;;) {
        if (auto done = state.wait_blocking_for(check_every)) return std::move(*done);
        if (interrupted(predicate)) {
            state.abort();
            return state.wait_blocking();
        }
    }
}

std::optional<base::Result<void>> wait_until_interrupted(TaskState& state, Interrupt interrupted, void* predicate,
                                                         std::chrono::milliseconds check_every) {
    check_every = std::max(check_every, std::chrono::milliseconds(1));
    for (;;) {
        if (auto done = state.wait_blocking_for(check_every)) return done;
        // The task may have ended while the check ran: then its outcome is what the caller gets.
        if (interrupted(predicate)) return state.wait_blocking_for(std::chrono::milliseconds(0));
    }
}

namespace {

Task<void> run_detached(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        // Nobody is left to tell.
    }
}

}  // namespace

std::optional<base::Error> block_on_refused() {
    if (on_runtime_thread()) return base::Error(std::string(kBlockOnWorkerThreadError));
    if (on_blocking_pool_thread()) return base::Error(std::string(kBlockOnBlockingThreadError));
    return std::nullopt;
}

// JoinSet's shared state.

void SetState::add(const std::shared_ptr<SetState>& self, const std::shared_ptr<TaskState>& task) {
    std::lock_guard lock(mutex_);
    task->set_ = self;
    running_.push_back(task);
    task->set_pos_ = std::prev(running_.end());
}

void SetState::task_finished(std::shared_ptr<TaskState> task) {
    std::lock_guard lock(mutex_);
    running_.erase(task->set_pos_);
    done_.push_back(std::move(task));
    waiters_.wake_one();
}

void SetState::abort_all() {
    std::vector<std::shared_ptr<TaskState>> running;
    {
        std::lock_guard lock(mutex_);
        running.assign(running_.begin(), running_.end());
    }
    for (auto& task : running) task->abort();
}

std::size_t SetState::size() const {
    std::lock_guard lock(mutex_);
    return running_.size() + done_.size();
}

bool SetState::ready(void* set, std::uint64_t) {
    auto* self = static_cast<SetState*>(set);
    return !self->done_.empty() || self->running_.empty();
}

Task<std::shared_ptr<TaskState>> SetState::next_finished(std::shared_ptr<SetState> set) {
    for (;;) {
        {
            std::lock_guard lock(set->mutex_);
            if (!set->done_.empty()) {
                std::shared_ptr<TaskState> out = std::move(set->done_.front());
                set->done_.pop_front();
                // Another waiter may be owed the next result.
                if (!set->done_.empty()) set->waiters_.wake_one();
                co_return out;
            }
            if (set->running_.empty()) co_return nullptr;
        }
        auto waiting = park_on(set, set->mutex_, set->waiters_, &SetState::ready);
        co_await std::move(waiting);
    }
}

}  // namespace detail

void spawn_detached(Task<void> task) {
    // Nobody cancels a detached task as a whole, but it gets a cancellation slot all the same: the
    // waits inside it can then be cancelled one by one (unless_cancelled stops its task through it).
    // As in TaskState::launch, the signal is let go only in a later handler, after the coroutine's
    // very last step.
    Executor executor = runtime().new_task_executor();
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::cancellation_slot slot = signal->slot();
    auto done = [executor, signal = std::move(signal)](std::exception_ptr) mutable {
        boost::asio::defer(executor, [signal = std::move(signal)] {});
    };
    boost::asio::co_spawn(executor, detail::run_detached(std::move(task)),
                          boost::asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace zelvor::rt
