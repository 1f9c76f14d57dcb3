// lane — the lane queue library: commands run through named, prioritised lanes under concurrency
// limits, per-attempt time limits, retries with back-off and dead-lettering.
// Owns: Command, LaneConfig, Lane, CommandQueue and its 10 ms scheduler. Not here: the front that
// assembles a queue (manager.h), the session layer (core/queue).
// Uses: base/ only.
//
// Every 10 ms a queue's scheduler orders its lanes by effective priority (lower first) and starts at
// most one command per pass. The schedulers of all queues share one timer task. A scheduler holds
// its queue weakly: it ends at the first tick after the last owner let the queue go, and commands
// still pending then are dropped (their submitters see the reply slot closed). Started commands run
// on, each in a task of its own.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rt/mutex.h"
#include "base/rt/oneshot.h"
#include "base/rt/task.h"
#include "base/util/clock.h"
#include "lane/boost.h"
#include "lane/dlq.h"
#include "lane/error.h"
#include "lane/event.h"
#include "lane/ratelimit.h"
#include "lane/retry.h"
#include "lane/storage.h"

namespace zelvor::lane {

// A unit of queued work. `execute` runs once per attempt; its error should carry a LaneError
// (LaneError::into_error), anything else counts as Other with the error's message.
class Command {
public:
    virtual ~Command() = default;
    virtual rt::Task<LaneResult<nlohmann::json>> execute() = 0;
    virtual std::string command_type() const = 0;
    // True once its submitter no longer wants the outcome: the queue then drops it, neither retrying
    // nor dead-lettering it.
    virtual bool withdrawn() const { return false; }
};

// The final outcome of a submitted command.
using CommandOutcome = LaneResult<nlohmann::json>;
using CommandReceiver = rt::OneShotReceiver<CommandOutcome>;

struct LaneConfig {
    std::optional<std::size_t> pressure_threshold;
    std::optional<PriorityBoostConfig> priority_boost;
    RetryPolicy retry_policy;
    std::optional<std::chrono::nanoseconds> timeout;  // per attempt; absent: unlimited
    std::optional<RateLimit> rate_limit;
    std::size_t min_concurrency = 1;  // reported only
    std::size_t max_concurrency = 1;

    LaneConfig with_priority_boost(PriorityBoostConfig boost) && {
        priority_boost = std::move(boost);
        return std::move(*this);
    }
};

// One queued command.
struct CommandWrapper {
    std::optional<rt::OneShotSender<CommandOutcome>> reply;
    std::string id;  // UUID v4
    std::string command_type;
    std::string lane_id;
    RetryPolicy retry_policy;
    std::optional<std::chrono::nanoseconds> timeout;
    std::shared_ptr<Command> command;
    base::util::UtcTime created_at{};  // kept across retries; the boost counts from it
    std::uint32_t retry_count = 0;
};

struct LaneStatus {
    std::size_t pending = 0;
    std::size_t active = 0;
    std::size_t min_concurrency = 0;
    std::size_t max_concurrency = 0;
};

class Lane {
public:
    static std::shared_ptr<Lane> create(std::string id, LaneConfig config, std::uint8_t priority,
                                        std::shared_ptr<Storage> storage = nullptr);

    const std::string& id() const { return id_; }
    const std::shared_ptr<Storage>& storage() const { return storage_; }
    LaneStatus status() const;

    // Used by the queue and its tasks.
    std::pair<std::optional<std::chrono::nanoseconds>, RetryPolicy> submission_settings() const;
    void push_back(CommandWrapper wrapper);
    // Raises or clears the pressure flag; returns the event key to emit, if any.
    const char* check_pressure();
    std::uint8_t effective_priority() const;
    bool try_acquire_permit() const { return !rate_limiter_ || rate_limiter_->try_acquire(); }
    std::optional<CommandWrapper> try_dequeue();
    // Takes the pending command out of the lane; none when it is not pending here.
    std::optional<CommandWrapper> take_pending(const Command* command);
    void mark_completed();

    Lane(std::string id, LaneConfig config, std::uint8_t priority, std::shared_ptr<Storage> storage);

private:
    const std::string id_;
    mutable std::mutex mutex_;  // the lane state: held only for short reads and updates
    LaneConfig config_;
    std::deque<CommandWrapper> pending_;
    std::size_t active_ = 0;
    bool under_pressure_ = false;
    std::uint8_t priority_;
    std::optional<RateLimiter> rate_limiter_;
    std::optional<PriorityBooster> booster_;
    std::shared_ptr<Storage> storage_;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    // Plain, with a dead-letter queue of `dlq_size`, with storage, or with both.
    static std::shared_ptr<CommandQueue> create(EventEmitter emitter, std::optional<std::size_t> dlq_size = std::nullopt,
                                                std::shared_ptr<Storage> storage = nullptr);

    CommandQueue(EventEmitter emitter, std::optional<std::size_t> dlq_size, std::shared_ptr<Storage> storage);

    // Inserts the lane under its id, replacing a lane of the same id.
    rt::Task<void> register_lane(std::shared_ptr<Lane> lane);
    // Queues the command; the receiver resolves at completion or final failure. Fails with
    // ShutdownInProgress or LaneNotFound, dropping the command.
    rt::Task<LaneResult<CommandReceiver>> submit(std::string lane_id, std::shared_ptr<Command> command);
    // Takes a command that still waits in its lane out of the queue (its reply slot closes); false
    // when it is not pending (already started, finished, or waiting for a retry).
    rt::Task<bool> withdraw(std::shared_ptr<Command> command);
    bool is_shutting_down() const { return shutting_down_.load(); }
    // Starts the scheduler task and returns at once. Calling it twice runs two schedulers.
    static void start_scheduler(const std::shared_ptr<CommandQueue>& queue);
    // Lane id -> status, each lane read under its own lock.
    rt::Task<std::map<std::string, LaneStatus>> status();
    // One scheduling pass (the scheduler runs one every 10 ms).
    rt::Task<void> schedule_next();
    // The pass if the lane map is free now; false (and nothing done) when it is taken.
    bool try_schedule_next();

    const std::optional<DeadLetterQueue>& dlq() const { return dlq_; }
    const std::shared_ptr<Storage>& storage() const { return storage_; }
    const EventEmitter& emitter() const { return emitter_; }

private:
    void pass_locked();  // the pass proper; never waits

    rt::Mutex lanes_mutex_;  // held for a whole pass and a whole submission
    std::map<std::string, std::shared_ptr<Lane>> lanes_;
    std::vector<std::pair<std::uint8_t, Lane*>> pass_order_;  // scratch of a pass
    EventEmitter emitter_;
    std::atomic<bool> shutting_down_{false};
    std::optional<DeadLetterQueue> dlq_;
    std::shared_ptr<Storage> storage_;
};

inline constexpr std::chrono::milliseconds kSchedulerTick{10};

// Queue schedulers alive in the process (for tests and diagnostics).
std::size_t live_scheduler_tasks();

}  // namespace zelvor::lane
