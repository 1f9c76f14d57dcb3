#include "lane/queue.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "base/rt/spawn.h"
#include "base/rt/time.h"
#include "base/util/uuid.h"
#include "lane/telemetry.h"

namespace zelvor::lane {

namespace {

constexpr std::string_view kTarget = "zelvor_lane::queue";

std::atomic<std::size_t> g_live_schedulers{0};

nlohmann::json::object_t event_map(std::initializer_list<std::pair<const char*, nlohmann::json>> items) {
    nlohmann::json::object_t map;
    for (const auto& [key, value] : items) map.emplace(key, value);
    return map;
}

// What one attempt ended with; `timed_out` when the lane's limit ended it first.
struct Attempt {
    CommandOutcome outcome = nlohmann::json();
    bool timed_out = false;
};

rt::Task<Attempt> run_attempt_untimed(std::shared_ptr<Command> command) {
    Attempt attempt;
    // A command that throws fails its attempt like any other, so its slot in the lane is given back;
    // only cancellation (a lost race against the time limit) goes on unwinding.
    try {
        attempt.outcome = co_await command->execute();
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        attempt.outcome = LaneError::other(e.what()).into_error();
    } catch (const std::exception& e) {
        attempt.outcome = LaneError::other(e.what()).into_error();
    }
    co_return attempt;
}

rt::Task<Attempt> run_attempt(std::shared_ptr<Command> command, std::optional<std::chrono::nanoseconds> limit) {
    // A limit beyond a century counts as none: the clock could not represent its end reliably.
    constexpr auto kNoLimitFrom = std::chrono::hours(24 * 365 * 100);
    if (!limit || *limit >= kNoLimitFrom) co_return co_await run_attempt_untimed(std::move(command));
    base::Result<Attempt> raced = co_await rt::with_timeout(*limit, run_attempt_untimed(command));
    if (raced) co_return std::move(*raced);
    Attempt timed_out;
    timed_out.outcome = LaneError::timeout(*limit).into_error();
    timed_out.timed_out = true;
    co_return timed_out;
}

rt::Task<void> retry_later(std::shared_ptr<Lane> lane, CommandWrapper wrapper, std::chrono::nanoseconds delay) {
    co_await rt::sleep(delay);
    if (wrapper.command->withdrawn()) {
        if (lane->storage()) (void)co_await lane->storage()->remove_command(wrapper.id);
        co_return;
    }
    lane->push_back(std::move(wrapper));
}

void send_reply(CommandWrapper& wrapper, CommandOutcome outcome) {
    if (wrapper.reply) {
        (void)wrapper.reply->send(std::move(outcome));  // a submitter that left drops the outcome
        wrapper.reply.reset();
    }
}

rt::Task<void> run_command(std::shared_ptr<Lane> lane, CommandWrapper wrapper, EventEmitter emitter,
                           std::optional<DeadLetterQueue> dlq) {
    base::util::Instant start = base::util::Instant::now();
    Attempt attempt = co_await run_attempt(wrapper.command, wrapper.timeout);

    if (wrapper.command->withdrawn()) {
        // Nobody waits for it: whatever it ended with is neither retried nor kept.
        if (lane->storage()) (void)co_await lane->storage()->remove_command(wrapper.id);
        send_reply(wrapper, std::move(attempt.outcome));
        lane->mark_completed();
        co_return;
    }

    if (attempt.outcome) {
        if (lane->storage()) (void)co_await lane->storage()->remove_command(wrapper.id);
        double seconds = std::chrono::duration<double>(base::util::Instant::now() - start).count();
        telemetry::record_complete(lane->id(), seconds);
        emitter.emit(LaneEvent::with_map("queue.command.completed",
                                         event_map({{"lane_id", lane->id()}, {"command_id", wrapper.id}})));
        send_reply(wrapper, std::move(attempt.outcome));
        lane->mark_completed();
        co_return;
    }

    LaneError error = LaneError::from_error(attempt.outcome.error());
    if (wrapper.retry_count < wrapper.retry_policy.max_retries) {
        std::uint32_t next = wrapper.retry_count + 1;
        std::chrono::nanoseconds delay = wrapper.retry_policy.delay_for_attempt(next);
        base::log::info(kTarget, "zelvor.lane.retry: retrying command",
                        {{"command_id", wrapper.id}, {"retry_attempt", next}});
        emitter.emit(LaneEvent::with_map(
            "queue.command.retry",
            event_map({{"lane_id", lane->id()}, {"command_id", wrapper.id}, {"attempt", next}})));
        wrapper.retry_count = next;
        rt::spawn_detached(retry_later(lane, std::move(wrapper), delay));
        lane->mark_completed();
        co_return;
    }

    telemetry::record_failure(lane->id());
    if (lane->storage()) (void)co_await lane->storage()->remove_command(wrapper.id);
    std::string text = error.to_string();
    if (dlq) {
        dlq->push(DeadLetter{wrapper.id, wrapper.command_type, wrapper.lane_id, text, wrapper.retry_count + 1,
                             base::util::utc_now()});
        emitter.emit(LaneEvent::with_map("queue.command.dead_lettered",
                                         event_map({{"lane_id", lane->id()},
                                                    {"command_id", wrapper.id},
                                                    {"command_type", wrapper.command_type}})));
    }
    emitter.emit(LaneEvent::with_map(error.is_timeout() ? "queue.command.timeout" : "queue.command.failed",
                                     event_map({{"lane_id", lane->id()}, {"command_id", wrapper.id}, {"error", text}})));
    send_reply(wrapper, error.into_error());
    lane->mark_completed();
}

// The schedulers of all queues share one timer: every tick, one task runs the pass of each queue in
// turn (the pass itself never waits), so idle queues cost a pass each and no wake-up of their own.
// A queue whose lane map is taken by a submission gets its pass in a task of its own, which waits
// for the map as the pass must; that queue is left out of later ticks until its pass is done. A
// queue is held weakly: once its last owner lets it go, it leaves at the next tick, and the ticker
// ends when no queue is left.
class SchedulerHub {
public:
    static SchedulerHub& instance() {
        static SchedulerHub* hub = new SchedulerHub();  // never destroyed: tasks may tick at exit
        return *hub;
    }

    void add(const std::shared_ptr<CommandQueue>& queue) {
        auto entry = std::make_shared<Entry>();
        entry->queue = queue;
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
            g_live_schedulers.fetch_add(1);
            start = !std::exchange(ticking_, true);
        }
        // Outside the lock: on a runtime thread the ticker's first pass runs inline, and takes the lock.
        if (start) rt::spawn_detached(tick_loop());
    }

private:
    struct Entry {
        std::weak_ptr<CommandQueue> queue;
        std::atomic<bool> waiting{false};  // a pass of its own is waiting for the lane map
    };

    static rt::Task<void> own_pass(std::shared_ptr<CommandQueue> queue, std::shared_ptr<Entry> entry) {
        co_await queue->schedule_next();
        entry->waiting.store(false);
    }

    rt::Task<void> tick_loop() {
        std::vector<std::shared_ptr<Entry>> round;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                std::size_t before = entries_.size();
                std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return e->queue.expired(); });
                g_live_schedulers.fetch_sub(before - entries_.size());
                if (entries_.empty()) {
                    ticking_ = false;
                    co_return;
                }
                round = entries_;
            }
            for (const std::shared_ptr<Entry>& entry : round) {
                if (entry->waiting.load()) continue;
                std::shared_ptr<CommandQueue> queue = entry->queue.lock();
                if (!queue || queue->try_schedule_next()) continue;
                entry->waiting.store(true);
                rt::spawn_detached(own_pass(std::move(queue), entry));
            }
            round.clear();  // holds no queue across the sleep
            co_await rt::sleep(kSchedulerTick);
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    bool ticking_ = false;
};

}  // namespace

std::size_t live_scheduler_tasks() { return g_live_schedulers.load(); }

// ---- Lane ------------------------------------------------------------------------------------

Lane::Lane(std::string id, LaneConfig config, std::uint8_t priority, std::shared_ptr<Storage> storage)
    : id_(std::move(id)), config_(std::move(config)), priority_(priority), storage_(std::move(storage)) {
    if (config_.rate_limit) rate_limiter_ = RateLimiter::token_bucket(*config_.rate_limit);
    if (config_.priority_boost) booster_.emplace(*config_.priority_boost);
}

std::shared_ptr<Lane> Lane::create(std::string id, LaneConfig config, std::uint8_t priority,
                                   std::shared_ptr<Storage> storage) {
    return std::make_shared<Lane>(std::move(id), std::move(config), priority, std::move(storage));
}

LaneStatus Lane::status() const {
    std::lock_guard lock(mutex_);
    return {pending_.size(), active_, config_.min_concurrency, config_.max_concurrency};
}

std::pair<std::optional<std::chrono::nanoseconds>, RetryPolicy> Lane::submission_settings() const {
    std::lock_guard lock(mutex_);
    return {config_.timeout, config_.retry_policy};
}

void Lane::push_back(CommandWrapper wrapper) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(wrapper));
}

const char* Lane::check_pressure() {
    std::lock_guard lock(mutex_);
    if (!config_.pressure_threshold) return nullptr;
    if (pending_.size() >= *config_.pressure_threshold && !under_pressure_) {
        under_pressure_ = true;
        return "queue.lane.pressure";
    }
    if (pending_.empty() && under_pressure_) {
        under_pressure_ = false;
        return "queue.lane.idle";
    }
    return nullptr;
}

std::uint8_t Lane::effective_priority() const {
    std::lock_guard lock(mutex_);
    if (booster_ && !pending_.empty()) return booster_->calculate_priority(priority_, pending_.front().created_at);
    return priority_;
}

std::optional<CommandWrapper> Lane::try_dequeue() {
    std::lock_guard lock(mutex_);
    if (active_ >= config_.max_concurrency || pending_.empty()) return std::nullopt;
    ++active_;
    CommandWrapper front = std::move(pending_.front());
    pending_.pop_front();
    return front;
}

std::optional<CommandWrapper> Lane::take_pending(const Command* command) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [command](const CommandWrapper& w) { return w.command.get() == command; });
    if (it == pending_.end()) return std::nullopt;
    CommandWrapper taken = std::move(*it);
    pending_.erase(it);
    return taken;
}

void Lane::mark_completed() {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
}

// ---- CommandQueue ----------------------------------------------------------------------------

CommandQueue::CommandQueue(EventEmitter emitter, std::optional<std::size_t> dlq_size, std::shared_ptr<Storage> storage)
    : emitter_(std::move(emitter)), storage_(std::move(storage)) {
    if (dlq_size) dlq_.emplace(*dlq_size);
}

std::shared_ptr<CommandQueue> CommandQueue::create(EventEmitter emitter, std::optional<std::size_t> dlq_size,
                                                   std::shared_ptr<Storage> storage) {
    return std::make_shared<CommandQueue>(std::move(emitter), dlq_size, std::move(storage));
}

rt::Task<void> CommandQueue::register_lane(std::shared_ptr<Lane> lane) {
    auto guard = co_await lanes_mutex_.lock();
    std::string id = lane->id();
    lanes_[std::move(id)] = std::move(lane);
}

rt::Task<LaneResult<CommandReceiver>> CommandQueue::submit(std::string lane_id, std::shared_ptr<Command> command) {
    if (shutting_down_.load()) co_return LaneError::shutdown_in_progress().into_error();
    auto guard = co_await lanes_mutex_.lock();
    auto it = lanes_.find(lane_id);
    if (it == lanes_.end()) co_return LaneError::lane_not_found(std::move(lane_id)).into_error();
    std::shared_ptr<Lane> lane = it->second;

    auto [reply, receiver] = rt::oneshot<CommandOutcome>();
    auto [timeout, retry_policy] = lane->submission_settings();
    CommandWrapper wrapper;
    wrapper.reply.emplace(std::move(reply));
    wrapper.id = base::util::new_uuid_v4();
    wrapper.command_type = command->command_type();
    wrapper.lane_id = lane->id();
    wrapper.retry_policy = retry_policy;
    wrapper.timeout = timeout;
    wrapper.command = std::move(command);
    wrapper.created_at = base::util::utc_now();

    if (lane->storage()) {
        StoredCommand stored;
        stored.id = wrapper.id;
        stored.command_type = wrapper.command_type;
        stored.lane_id = wrapper.lane_id;
        stored.created_at = base::util::utc_now();
        (void)co_await lane->storage()->save_command(std::move(stored));  // storage errors never fail a command
    }
    lane->push_back(std::move(wrapper));
    emitter_.emit(LaneEvent::with_map("queue.command.submitted", event_map({{"lane_id", lane->id()}})));
    co_return std::move(receiver);
}

rt::Task<bool> CommandQueue::withdraw(std::shared_ptr<Command> command) {
    std::optional<CommandWrapper> taken;
    std::shared_ptr<Lane> from;
    {
        auto guard = co_await lanes_mutex_.lock();
        for (const auto& [id, lane] : lanes_) {
            taken = lane->take_pending(command.get());
            if (taken) {
                from = lane;
                break;
            }
        }
    }
    if (!taken) co_return false;
    if (from->storage()) (void)co_await from->storage()->remove_command(taken->id);
    co_return true;  // the wrapper goes here, closing its reply slot
}

void CommandQueue::start_scheduler(const std::shared_ptr<CommandQueue>& queue) { SchedulerHub::instance().add(queue); }

rt::Task<std::map<std::string, LaneStatus>> CommandQueue::status() {
    auto guard = co_await lanes_mutex_.lock();
    std::map<std::string, LaneStatus> out;
    for (const auto& [id, lane] : lanes_) out.emplace(id, lane->status());
    co_return out;
}

rt::Task<void> CommandQueue::schedule_next() {
    auto guard = co_await lanes_mutex_.lock();
    pass_locked();
}

bool CommandQueue::try_schedule_next() {
    std::optional<rt::MutexGuard> guard = lanes_mutex_.try_lock();
    if (!guard) return false;
    pass_locked();
    return true;
}

void CommandQueue::pass_locked() {
    for (const auto& [id, lane] : lanes_) {
        if (const char* key = lane->check_pressure()) {
            emitter_.emit(LaneEvent::with_map(key, event_map({{"lane_id", id}})));
        }
    }
    // Reused from pass to pass (under the map lock), so an idle pass allocates nothing.
    std::vector<std::pair<std::uint8_t, Lane*>>& order = pass_order_;
    order.clear();
    for (const auto& [id, lane] : lanes_) order.emplace_back(lane->effective_priority(), lane.get());
    // A stable insertion sort: a handful of lanes, and no buffer to allocate as stable_sort would.
    for (std::size_t i = 1; i < order.size(); ++i) {
        for (std::size_t j = i; j > 0 && order[j].first < order[j - 1].first; --j) std::swap(order[j], order[j - 1]);
    }

    for (const auto& [priority, lane] : order) {
        // The permit is asked before the lane is: a pass spends it even when nothing is pending.
        if (!lane->try_acquire_permit()) continue;
        std::optional<CommandWrapper> wrapper = lane->try_dequeue();
        if (!wrapper) continue;
        emitter_.emit(LaneEvent::with_map("queue.command.started",
                                          event_map({{"lane_id", lane->id()},
                                                     {"command_id", wrapper->id},
                                                     {"command_type", wrapper->command_type}})));
        rt::spawn_detached(run_command(lanes_.at(lane->id()), std::move(*wrapper), emitter_, dlq_));
        break;
    }
}

}  // namespace zelvor::lane
