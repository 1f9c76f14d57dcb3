// base/rt — JoinSet<T>: a group of spawned tasks whose results are collected as they finish.
#pragma once
#include <cstddef>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/rt/park.h"
#include "base/rt/spawn.h"

namespace zelvor::rt {

namespace detail {

template <typename T>
class SetCore {
public:
    void add(const std::shared_ptr<SetCore>& self, const std::shared_ptr<TaskCore<T>>& task) {
        std::lock_guard lock(mutex_);
        task->set_ = self;
        running_.push_back(task);
        task->set_pos_ = std::prev(running_.end());
    }

    void task_finished(TaskCore<T>& task, base::Result<T> result) {
        std::lock_guard lock(mutex_);
        running_.erase(task.set_pos_);
        done_.push_back(std::move(result));
        waiters_.wake_one();
    }

    void abort_all() {
        std::vector<std::shared_ptr<TaskCore<T>>> running;
        {
            std::lock_guard lock(mutex_);
            running.assign(running_.begin(), running_.end());
        }
        for (auto& task : running) task->abort();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return running_.size() + done_.size();
    }

    static Task<std::optional<base::Result<T>>> join_next(std::shared_ptr<SetCore> core) {
        for (;;) {
            std::optional<base::Result<T>> out;
            bool empty = false;
            {
                std::lock_guard lock(core->mutex_);
                if (!core->done_.empty()) {
                    out.emplace(std::move(core->done_.front()));
                    core->done_.pop_front();
                    // Another waiter may be owed the next result.
                    if (!core->done_.empty()) core->waiters_.wake_one();
                } else if (core->running_.empty()) {
                    empty = true;
                }
            }
            if (out) co_return std::move(out);
            if (empty) co_return std::nullopt;
            co_await wait_done(core);
        }
    }

private:
    // Not a coroutine: the lambdas must not be temporaries of a co_await expression (see rt.h).
    static Task<void> wait_done(const std::shared_ptr<SetCore>& core) {
        return park(
            [core](const ParkedPtr<>& node) {
                std::lock_guard lock(core->mutex_);
                if (!core->done_.empty() || core->running_.empty()) return true;
                core->waiters_.push_back(node);
                return false;
            },
            [core](const ParkedPtr<>& node) {
                std::lock_guard lock(core->mutex_);
                return core->waiters_.remove(node);
            });
    }

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<TaskCore<T>>> running_;
    std::deque<base::Result<T>> done_;
    ParkedQueue<> waiters_;
};

}  // namespace detail

// Spawns tasks and hands back their results in the order they finish. Dropping the set aborts every task
// still in it. Move-only.
template <typename T>
class JoinSet {
public:
    JoinSet() : core_(std::make_shared<detail::SetCore<T>>()) {}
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
        detail::launch(task_core, std::move(task));
    }

    // The result of the next task to finish (errors as JoinHandle::join); nullopt when the set is empty.
    // Cancelling the call stops only the wait.
    Task<std::optional<base::Result<T>>> join_next() { return detail::SetCore<T>::join_next(core_); }

    // Aborts every task in the set; their results (kind cancelled) still come out of join_next.
    void abort_all() {
        if (core_) core_->abort_all();
    }

    // Tasks whose results have not been taken yet, running or finished.
    std::size_t size() const { return core_ ? core_->size() : 0; }
    bool empty() const { return size() == 0; }

private:
    std::shared_ptr<detail::SetCore<T>> core_;
};

}  // namespace zelvor::rt
