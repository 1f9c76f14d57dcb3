// base/rt — JoinSet<T>: a group of spawned tasks whose results are collected as they finish.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error/result.h"
#include "base/rt/park.h"
#include "base/rt/spawn.h"

namespace zelvor::rt {

namespace detail {

// The tasks of one JoinSet, whatever their value type (spawn.cc).
class SetState {
public:
    void add(const std::shared_ptr<SetState>& self, const std::shared_ptr<TaskState>& task);
    void task_finished(std::shared_ptr<TaskState> task);
    void abort_all();
    std::size_t size() const;
    // The next task to finish; nullptr when the set is empty. Cancelling the call stops only the wait.
    static Task<std::shared_ptr<TaskState>> next_finished(std::shared_ptr<SetState> set);

private:
    static bool ready(void* set, std::uint64_t);

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<TaskState>> running_;
    std::deque<std::shared_ptr<TaskState>> done_;
    ParkedQueue<> waiters_;
};

}  // namespace detail

// Spawns tasks and hands back their results in the order they finish. Dropping the set aborts every task
// still in it. Move-only.
template <typename T>
class JoinSet {
public:
    JoinSet() : core_(std::make_shared<detail::SetState>()) {}
    JoinSet(JoinSet&&) noexcept = default;
    JoinSet& operator=(JoinSet&& other) noexcept {
        if (this != &other) {
            abort_all();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~JoinSet() { abort_all(); }

    // Runs `task` on the runtime as a member of this set.
    void spawn(Task<T> task) {
        auto task_core = std::make_shared<detail::TaskCore<T>>(runtime().new_task_executor());
        core_->add(core_, task_core);
        detail::TaskCore<T>::start(task_core, std::move(task));
    }

    // The result of the next task to finish (errors as JoinHandle::join); nullopt when the set is empty.
    // Cancelling the call stops only the wait.
    Task<std::optional<base::Result<T>>> join_next() { return join_next_of(core_); }

    // Aborts every task in the set; their results (kind cancelled) still come out of join_next.
    void abort_all() {
        if (core_) core_->abort_all();
    }

    // Tasks whose results have not been taken yet, running or finished.
    std::size_t size() const { return core_ ? core_->size() : 0; }
    bool empty() const { return size() == 0; }

private:
    static Task<std::optional<base::Result<T>>> join_next_of(std::shared_ptr<detail::SetState> set) {
        auto waiting = detail::SetState::next_finished(std::move(set));
        std::shared_ptr<detail::TaskState> done = co_await std::move(waiting);
        if (!done) co_return std::nullopt;
        auto& core = static_cast<detail::TaskCore<T>&>(*done);
        co_return core.take(core.claim_finished());
    }

    std::shared_ptr<detail::SetState> core_;
};

}  // namespace zelvor::rt
