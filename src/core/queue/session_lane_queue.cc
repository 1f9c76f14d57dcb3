/*
 * Runs a session's commands through four lanes, either in this process, by an outside host, or in
 * this process with events that announce the work. create() sets up the lane manager from the
 * config, and try_submit() wraps each command in an adapter, submits that and returns a receiver
 * fed by a detached bridge task. In External mode the adapter puts a sender into a pending map
 * shared with the queue, publishes an event and waits until complete_external_task() takes the
 * entry out and answers. One mutex guards that map, and whoever removes an entry decides how its
 * wait ends.
 */
#include "core/queue/session_lane_queue.h"

#include <array>
#include <cmath>
#include <utility>

#include "base/json/json.h"
#include "base/rt/spawn.h"
#include "base/rt/time.h"
#include "lane/alerts.h"
#include "lane/boost.h"
#include "lane/error.h"
#include "lane/storage.h"

namespace zelvor::core::queue {

namespace {

using lane::LaneError;

// create() registers exactly these lanes and lane_from_id() searches them, so a lane left out here
// could be neither used nor reported in the stats.
constexpr std::array<SessionLane, 4> kLanes = {SessionLane::Control, SessionLane::Query, SessionLane::Execute,
                                               SessionLane::Generate};

// Handed to the lane builder with each lane. The return after the switch serves only a value
// outside the enum, which is treated like Generate.
std::uint8_t base_priority(SessionLane lane) {
    switch (lane) {
        case SessionLane::Control:
            return 1;
        case SessionLane::Query:
            return 2;
        case SessionLane::Execute:
            return 4;
        case SessionLane::Generate:
            return 5;
    }
    return 5;
}

// The switch has no default case, so that a compiler can warn when a new lane is not handled; the
// final 0 is reached only by a value outside the enum.
std::size_t max_concurrency(const SessionQueueConfig& config, SessionLane lane) {
    switch (lane) {
        case SessionLane::Control:
            return config.control_max_concurrency;
        case SessionLane::Query:
            return config.query_max_concurrency;
        case SessionLane::Execute:
            return config.execute_max_concurrency;
        case SessionLane::Generate:
            return config.generate_max_concurrency;
    }
    return 0;
}

// Every session lane retries a failed attempt three times: after 100, 200 and 400 ms.
lane::RetryPolicy session_retry_policy() {
    lane::RetryPolicy policy;
    policy.max_retries = 3;
    policy.initial_delay = std::chrono::milliseconds(100);
    policy.multiplier = 2.0;
    // Does not come into play with three retries, since the longest delay is 100 * 2 * 2 = 400 ms;
    // it would matter if max_retries were raised.
    policy.max_delay = std::chrono::seconds(30);
    return policy;
}

// Forwards the lane's outcome to the submitter, turning lane errors into their display texts.
rt::Task<void> bridge_reply(lane::CommandReceiver lane_reply, rt::OneShotSender<SessionOutcome> reply) {
    // There are two layers here: the outer result tells whether anything came through the channel,
    // the inner one whether the command succeeded.
    base::Result<lane::CommandOutcome> got = co_await lane_reply.recv();
    if (!got) {
        (void)reply.send(base::Error("Channel closed", base::ErrorKind::closed));
    } else if (*got) {
        (void)reply.send(std::move(**got));
    } else {
        (void)reply.send(LaneError::from_error(got->error()).into_error());
    }
}

// Removes an external registration when its wait ends without an answer, also when the lane
// abandons the attempt (its own time limit), so the pending list shows only awaited tasks.
class Registration {
public:
    Registration(std::shared_ptr<PendingExternal> pending, std::string task_id, std::uint64_t id)
        : pending_(std::move(pending)), task_id_(std::move(task_id)), id_(id) {}
    // A copy would take the entry out of the map on its destruction while the original is still
    // waiting for the answer.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        if (armed_) (void)remove();
    }

    // True when this registration was still there (and is now gone).
    bool remove() {
        // Cleared whatever the lookup finds, so the destructor does not search the map a second
        // time.
        armed_ = false;
        std::optional<PendingExternal::Entry> dropped;  // its sender is released outside the lock
        // Locked after "dropped" is declared: locals are destroyed in reverse order, so the mutex
        // is released before the sender goes.
        std::lock_guard lock(pending_->mutex);
        auto it = pending_->tasks.find(task_id_);
        // Retries share one task id, so the number tells the attempts apart. If attempt 0 was
        // abandoned and attempt 1 has replaced its entry, the guard of attempt 0 finds 1 != 0 and
        // leaves the newer entry alone.
        if (it == pending_->tasks.end() || it->second.registration != id_) return false;
        dropped.emplace(std::move(it->second));
        pending_->tasks.erase(it);
        return true;
    }
    // For a wait that ended with an answer: the one who sent it had already taken the entry out of
    // the map, so there is nothing left to remove.
    void disarm() { armed_ = false; }

private:
    // Shared ownership, because an attempt may still be unwinding after the queue that created the
    // map is destroyed.
    std::shared_ptr<PendingExternal> pending_;
    std::string task_id_;
    std::uint64_t id_;
    bool armed_ = true;
};

// What a withdrawn command ends with; nobody reads it (the lane drops it).
base::Error withdrawn_error() { return LaneError::command_error("Withdrawn by its submitter").into_error(); }

// Takes a withdrawn command out of its lane when it is still waiting there.
rt::Task<void> take_out_of_lane(std::weak_ptr<lane::CommandQueue> queue, std::weak_ptr<lane::Command> command) {
    // Both pointers are locked only for this call. If the lanes or the command are already gone,
    // there is nothing to take out.
    std::shared_ptr<lane::CommandQueue> lanes = queue.lock();
    std::shared_ptr<lane::Command> queued = command.lock();
    if (!lanes || !queued) co_return;
    (void)co_await lanes->withdraw(std::move(queued));
}

// Marks the command withdrawn (it will not start; a running attempt stops) and takes it out of its
// lane when it still waits there.
std::function<void()> withdrawal_action(std::shared_ptr<CommandWithdrawal> withdrawal,
                                        std::weak_ptr<lane::CommandQueue> queue, std::weak_ptr<lane::Command> command) {
    // Only the flag and the token are owned here. The weak pointers keep a receiver in the
    // caller's hands from prolonging the life of the lanes or the command.
    return [withdrawal = std::move(withdrawal), queue = std::move(queue), command = std::move(command)] {
        // The flag covers attempts that have yet to start, including a retry; the token below ends
        // the one that is running.
        withdrawal->withdrawn.store(true);
        withdrawal->stop.cancel();
        // Leaving the lane needs a coroutine but this callback is synchronous, so the work is
        // detached. The pointers are copied into the task, which may run longer than the callback
        // exists.
        rt::spawn_detached(take_out_of_lane(queue, command));
    };
}

// Folds both layers into one lane result. The host's error text becomes a command error, the same
// form in which run_inner() reports a command that failed in this process.
lane::LaneResult<nlohmann::json> from_external_answer(base::Result<SessionOutcome> got) {
    if (!got) return LaneError::command_error("Channel closed").into_error();
    if (*got) return std::move(**got);
    return LaneError::command_error(got->error().message()).into_error();
}

}  // namespace

// The ids the manager knows the lanes by, which are not the display names of lane_name(): Execute
// is "skill" and Generate is "prompt". Registration, submission and stats all go through these
// ids, so they have to stay in step.
std::string_view lane_id(SessionLane lane) {
    switch (lane) {
        case SessionLane::Control:
            return "control";
        case SessionLane::Query:
            return "query";
        case SessionLane::Execute:
            return "skill";
        case SessionLane::Generate:
            return "prompt";
    }
    return "skill";
}

// Inverts lane_id() by trying each lane, so there is no second table to maintain. "skill" gives
// Execute; the display name "Execute" gives nothing.
std::optional<SessionLane> lane_from_id(std::string_view id) {
    for (SessionLane lane : kLanes) {
        if (lane_id(lane) == id) return lane;
    }
    return std::nullopt;
}

// ---- SessionLaneQueue --------------------------------------------------------------------------

SessionLaneQueue::SessionLaneQueue(std::string session_id, lane::QueueManager manager,
                                   std::map<SessionLane, LaneHandlerConfig> handlers,
                                   std::optional<lane::QueueMetrics> metrics, SessionQueueEventSink events)
    : session_id_(std::move(session_id)),
      manager_(std::move(manager)),
      pending_external_(std::make_shared<PendingExternal>()),
      lane_handlers_(std::move(handlers)),
      events_(std::move(events)),
      metrics_(std::move(metrics)) {}

// Sets the lanes up but leaves start() to the caller. Opening the storage is the one step here
// that returns an error.
rt::Task<base::Result<std::shared_ptr<SessionLaneQueue>>> SessionLaneQueue::create(std::string session_id,
                                                                                   SessionQueueConfig config,
                                                                                   SessionQueueEventSink events) {
    lane::EventEmitter emitter(100);
    lane::QueueManagerBuilder builder(emitter);
    std::optional<std::chrono::nanoseconds> timeout;
    // One limit shared by all four lanes, left empty when the config has none. The config's
    // lane_timeouts are not consulted.
    if (config.default_timeout_ms) timeout = lane::saturating_millis(*config.default_timeout_ms);
    for (SessionLane lane : kLanes) {
        lane::LaneConfig lane_config;
        lane_config.min_concurrency = 1;
        lane_config.max_concurrency = max_concurrency(config, lane);
        lane_config.timeout = timeout;
        lane_config.retry_policy = session_retry_policy();
        // Only Generate gets a rate limit and a priority boost. Their values are fixed here; the
        // config's rate_limit and priority_boost are not read.
        if (lane == SessionLane::Generate) {
            lane_config.rate_limit = lane::RateLimit{60, std::chrono::seconds(60)};
            lane_config = std::move(lane_config).with_priority_boost(
                lane::PriorityBoostConfig::standard(std::chrono::seconds(300)));
        }
        // Each builder step consumes the builder and returns it, so the result must be assigned
        // back or the lanes added so far are lost.
        builder = std::move(builder).with_lane(std::string(lane_id(lane)), std::move(lane_config), base_priority(lane));
    }
    // dlq_max_size counts only when enable_dlq is set; without a size the limit is 1000.
    if (config.enable_dlq) builder = std::move(builder).with_dlq(config.dlq_max_size.value_or(1000));
    std::optional<lane::QueueMetrics> metrics;
    if (config.enable_metrics) {
        // Kept for the queue as well as given to the builder, because metrics_snapshot() reads
        // from it. It stays empty when metrics are off.
        metrics = lane::QueueMetrics::local();
        builder = std::move(builder).with_metrics(*metrics);
    }
    if (config.enable_alerts) builder = std::move(builder).with_alerts(lane::AlertManager::with_queue_depth_alerts(50, 100));
    if (config.storage_path) {
        auto storage = co_await lane::LocalStorage::open(*config.storage_path);
        // A storage path that cannot be opened fails the whole creation; the session does not go
        // on without the storage it asked for.
        if (!storage) co_return std::move(storage).error();
        builder = std::move(builder).with_storage(std::move(*storage));
    }
    lane::QueueManager manager = co_await std::move(builder).build();

    std::map<SessionLane, LaneHandlerConfig> handlers;
    // Fills in all four lanes, so one without a configured handler runs Internal with a limit of
    // 60000 ms.
    for (SessionLane lane : kLanes) {
        auto it = config.lane_handlers.find(lane);
        handlers[lane] = it != config.lane_handlers.end() ? it->second : LaneHandlerConfig{};
    }
    co_return std::make_shared<SessionLaneQueue>(std::move(session_id), std::move(manager), std::move(handlers),
                                                 std::move(metrics), std::move(events));
}

// "closed" is set under the mutex that register_and_wait() holds when it checks it, so no attempt
// can add an entry afterwards that nobody would answer. Attempts already waiting end with "Channel
// closed" once their senders are destroyed.
SessionLaneQueue::~SessionLaneQueue() {
    std::map<std::string, PendingExternal::Entry> dropped;  // closes the waiters' channels outside the lock
    std::lock_guard lock(pending_external_->mutex);
    pending_external_->closed = true;
    dropped.swap(pending_external_->tasks);
}

void SessionLaneQueue::start() { manager_.start(); }

LaneHandlerConfig SessionLaneQueue::get_lane_handler(SessionLane lane) const {
    std::lock_guard lock(handlers_mutex_);
    auto it = lane_handlers_.find(lane);
    return it != lane_handlers_.end() ? it->second : LaneHandlerConfig{};
}

// Affects only later submissions: a command already submitted keeps the mode and time limit its
// adapter was built with.
void SessionLaneQueue::set_lane_handler(SessionLane lane, LaneHandlerConfig config) {
    std::lock_guard lock(handlers_mutex_);
    lane_handlers_[lane] = config;
}

rt::Task<base::Result<SessionOutcomeReceiver>> SessionLaneQueue::try_submit(SessionLane lane,
                                                                            std::unique_ptr<SessionCommand> command) {
    LaneHandlerConfig handler = get_lane_handler(lane);
    // Relaxed order is enough, since the number only has to be unique. For session "s1" and number
    // 7 the task id is "s1-7"; a submission that is refused uses up its number too.
    std::uint64_t n = next_task_id_.fetch_add(1, std::memory_order_relaxed);
    std::string task_id = session_id_ + "-" + std::to_string(n);
    auto withdrawal = std::make_shared<CommandWithdrawal>();
    auto adapter = std::make_shared<SessionCommandAdapter>(std::move(task_id), session_id_, std::move(command),
                                                           pending_external_, events_, handler.timeout_ms,
                                                           handler.mode, lane, withdrawal);
    std::weak_ptr<lane::Command> weak_adapter = adapter;
    lane::LaneResult<lane::CommandReceiver> accepted = co_await manager_.submit(std::string(lane_id(lane)), adapter);
    // A refused command never entered a lane, so it gets neither a bridge task nor a withdrawal
    // action.
    if (!accepted) co_return LaneError::from_error(accepted.error()).into_error();
    // A second channel, because the lane's own reply carries lane errors. The bridge translates
    // them and runs detached, so it does not depend on the caller waiting.
    auto channel = rt::oneshot<SessionOutcome>();
    rt::spawn_detached(bridge_reply(std::move(*accepted), std::move(channel.first)));
    std::function<void()> withdraw = withdrawal_action(std::move(withdrawal), manager_.queue(), weak_adapter);
    co_return SessionOutcomeReceiver(std::move(channel.second), std::move(withdraw));
}

// Lets callers handle failure in one place: a refused submission comes back as a receiver whose
// channel already holds the error. Use try_submit() to tell a refusal from a command that failed.
rt::Task<SessionOutcomeReceiver> SessionLaneQueue::submit(SessionLane lane, std::unique_ptr<SessionCommand> command) {
    base::Result<SessionOutcomeReceiver> submitted = co_await try_submit(lane, std::move(command));
    if (submitted) co_return std::move(*submitted);
    auto channel = rt::oneshot<SessionOutcome>();
    (void)channel.first.send(std::move(submitted).error());
    co_return std::move(channel.second);
}

rt::Task<SessionOutcomeReceiver> SessionLaneQueue::submit_by_tool(std::string tool_name,
                                                                  std::unique_ptr<SessionCommand> command) {
    // This is not a coroutine, so the lane is chosen during the call itself and the task it
    // returns does not need tool_name any more.
    return submit(from_tool_name(tool_name), std::move(command));
}

// Looking up and erasing under one lock lets a single caller win. A second answer, or one that
// comes after the time limit removed the entry, finds nothing and returns false without publishing
// an event.
bool SessionLaneQueue::complete_external_task(const std::string& task_id, ExternalTaskResult result) {
    std::optional<PendingExternal::Entry> entry;
    {
        std::lock_guard lock(pending_external_->mutex);
        auto it = pending_external_->tasks.find(task_id);
        if (it == pending_external_->tasks.end()) return false;
        entry.emplace(std::move(it->second));
        pending_external_->tasks.erase(it);
    }
    // Called without the mutex, so a sink may call back into pending_external_tasks() without a
    // deadlock. It comes before the answer is sent, so the event precedes whatever the waiter does
    // next.
    if (events_) events_(ExternalTaskCompletedEvent{task_id, session_id_, result.success});
    // On success any error text is ignored; on failure any result value is, and a missing text
    // becomes "External task failed".
    if (result.success) {
        (void)entry->result_tx.send(std::move(result.result));
    } else {
        (void)entry->result_tx.send(base::Error(result.error.value_or("External task failed")));
    }
    // Means that the entry was taken, not that the waiter received the answer: the results of the
    // sends are discarded.
    return true;
}

// Returns copies that stay valid after the lock is released. They come in text order of their ids,
// so "s1-10" stands before "s1-9".
std::vector<ExternalTask> SessionLaneQueue::pending_external_tasks() const {
    std::lock_guard lock(pending_external_->mutex);
    std::vector<ExternalTask> out;
    out.reserve(pending_external_->tasks.size());
    for (const auto& [id, entry] : pending_external_->tasks) out.push_back(entry.task);
    return out;
}

// The lane figures, the handler modes and the external count are read one after another, so under
// load they may belong to slightly different moments.
rt::Task<SessionQueueStats> SessionLaneQueue::stats() {
    lane::QueueStats lanes = co_await manager_.stats();
    SessionQueueStats out;
    for (const auto& [id, status] : lanes.lanes) {
        out.total_pending += status.pending;
        out.total_active += status.active;
        std::optional<SessionLane> lane = lane_from_id(id);
        // A lane with an unknown id has been counted in the totals above but gets no entry of its
        // own, so the totals can exceed the sum over the map.
        if (!lane) continue;
        LaneStatus entry;
        entry.lane = *lane;
        entry.pending = status.pending;
        entry.active = status.active;
        entry.max_concurrency = status.max_concurrency;
        entry.handler_mode = get_lane_handler(*lane).mode;
        out.lanes.emplace(std::string(lane_name(*lane)), entry);
    }
    {
        std::lock_guard lock(pending_external_->mutex);
        out.external_pending = pending_external_->tasks.size();
    }
    co_return out;
}

std::optional<lane::MetricsSnapshot> SessionLaneQueue::metrics_snapshot() const {
    if (!metrics_) return std::nullopt;
    return metrics_->snapshot();
}

// An empty list means either that there are no dead letters or that the dead-letter queue is
// switched off.
std::vector<lane::DeadLetter> SessionLaneQueue::dead_letters() const {
    const auto& dlq = manager_.queue()->dlq();
    if (!dlq) return {};
    return dlq->list();
}

// ---- SessionCommandAdapter ---------------------------------------------------------------------

SessionCommandAdapter::SessionCommandAdapter(std::string task_id, std::string session_id,
                                             std::unique_ptr<SessionCommand> inner,
                                             std::shared_ptr<PendingExternal> pending, SessionQueueEventSink events,
                                             std::uint64_t timeout_ms, TaskHandlerMode mode, SessionLane lane,
                                             std::shared_ptr<CommandWithdrawal> withdrawal)
    : task_id_(std::move(task_id)),
      session_id_(std::move(session_id)),
      inner_(std::move(inner)),
      pending_(std::move(pending)),
      events_(std::move(events)),
      timeout_ms_(timeout_ms),
      mode_(mode),
      lane_(lane),
      withdrawal_(std::move(withdrawal)),
      command_type_(inner_->command_type()) {}

// Runs once per attempt. The check stops a command withdrawn while it waited in its lane or
// between two attempts; the token ends one already in progress, which shows as an empty optional.
rt::Task<lane::LaneResult<nlohmann::json>> SessionCommandAdapter::execute() {
    if (withdrawal_->withdrawn.load()) co_return withdrawn_error();
    auto running = execute_in_mode();
    std::optional<lane::LaneResult<nlohmann::json>> done =
        co_await rt::unless_cancelled(std::move(running), withdrawal_->stop);
    if (!done) co_return withdrawn_error();
    co_return std::move(*done);
}

// Not a coroutine itself: it hands back the task of the chosen mode. A value outside the enum runs
// like Internal.
rt::Task<lane::LaneResult<nlohmann::json>> SessionCommandAdapter::execute_in_mode() {
    switch (mode_) {
        case TaskHandlerMode::External:
            return register_and_wait();
        case TaskHandlerMode::Hybrid:
            return execute_with_notification();
        case TaskHandlerMode::Internal:
            break;
    }
    return run_inner();
}

rt::Task<lane::LaneResult<nlohmann::json>> SessionCommandAdapter::run_inner() {
    base::Result<nlohmann::json> result = co_await inner_->execute();
    // Keeps only the outermost message, as the lane's error takes a text.
    if (!result) co_return LaneError::command_error(result.error().message()).into_error();
    co_return std::move(*result);
}

// Built anew for each attempt: a retry has the same task id but a fresh payload and creation time.
ExternalTask SessionCommandAdapter::make_task() const {
    ExternalTask task;
    task.task_id = task_id_;
    task.session_id = session_id_;
    task.lane = lane_;
    task.command_type = inner_->command_type();
    task.payload = inner_->payload();
    task.timeout_ms = timeout_ms_;
    task.created_at = base::util::Instant::now();
    return task;
}

void SessionCommandAdapter::publish(SessionQueueEvent event) const {
    if (events_) events_(event);
}

// The order matters here: the entry goes into the map before the event is published, so that a
// host answering from within the sink already finds it. After that the wait ends by an answer, a
// closed channel or the time limit.
rt::Task<lane::LaneResult<nlohmann::json>> SessionCommandAdapter::register_and_wait() {
    auto channel = rt::oneshot<SessionOutcome>();
    rt::OneShotReceiver<SessionOutcome> answer = std::move(channel.second);
    ExternalTask task = make_task();
    // Copied now because the task itself is moved into the map below.
    ExternalTaskPendingEvent announced{task.task_id, task.session_id, task.lane,
                                       task.command_type, task.payload, task.timeout_ms};
    std::uint64_t id = 0;
    {
        std::optional<PendingExternal::Entry> replaced;  // closes the earlier waiter's channel, outside the lock
        std::lock_guard lock(pending_->mutex);
        if (pending_->closed) co_return LaneError::command_error("Channel closed").into_error();
        id = pending_->next_registration++;
        auto it = pending_->tasks.find(task_id_);
        // An abandoned attempt of the same command may have left its entry behind. Removing it
        // destroys its sender and so closes the channel of the earlier wait.
        if (it != pending_->tasks.end()) {
            replaced.emplace(std::move(it->second));
            pending_->tasks.erase(it);
        }
        pending_->tasks.emplace(task_id_, PendingExternal::Entry{std::move(task), std::move(channel.first), id});
    }
    // Created before publishing, so that an exception from the sink also removes the entry, and
    // after the block above, as its destructor locks the same mutex.
    Registration registration(pending_, task_id_, id);
    publish(std::move(announced));

    // An answer already there wins over the clock, also with a limit of zero.
    base::Result<SessionOutcome> ready = answer.try_recv();
    // would_block means only that nothing has arrived yet; any other error, such as a closed
    // channel, ends the wait here.
    if (ready || ready.error().kind() != base::ErrorKind::would_block) {
        registration.disarm();
        co_return from_external_answer(std::move(ready));
    }

    // 100 years are 3,153,600,000,000 ms, or about 3.15e18 ns, which still fits a signed 64-bit
    // nanosecond count (about 9.22e18). Shorter limits can therefore be converted without
    // overflow, and longer ones wait with no limit. The ull suffix keeps the product itself from
    // overflowing int.
    constexpr std::uint64_t kNoLimitFromMs = 100ull * 365 * 24 * 3600 * 1000;  // beyond the clock's reach
    if (timeout_ms_ >= kNoLimitFromMs) {
        base::Result<SessionOutcome> got = co_await answer.recv();
        registration.disarm();
        co_return from_external_answer(std::move(got));
    }
    base::Result<SessionOutcome> got = co_await rt::with_timeout(std::chrono::milliseconds(timeout_ms_), answer.recv());
    if (got || got.error().kind() != base::ErrorKind::timed_out) {
        registration.disarm();
        co_return from_external_answer(std::move(got));
    }
    // The deadline: withdraw the task first. If the host's completion already took it, its answer is
    // (or is about to be) in the channel and is taken instead of timing out.
    if (registration.remove()) co_return LaneError::timeout(std::chrono::milliseconds(timeout_ms_)).into_error();
    // Needs no time limit: whoever took the entry either sends an answer or destroys the sender,
    // and both end this wait. The second case gives "Channel closed".
    base::Result<SessionOutcome> late = co_await answer.recv();
    co_return from_external_answer(std::move(late));
}

// The command runs here and the events only inform the host. Nothing is put into the pending map,
// so complete_external_task() returns false for such a task. Each attempt that runs to its end
// publishes its own pair of events.
rt::Task<lane::LaneResult<nlohmann::json>> SessionCommandAdapter::execute_with_notification() {
    ExternalTask task = make_task();
    publish(ExternalTaskPendingEvent{task.task_id, task.session_id, task.lane, task.command_type, task.payload,
                                     task.timeout_ms});
    base::Result<nlohmann::json> result = co_await inner_->execute();
    publish(ExternalTaskCompletedEvent{task_id_, session_id_, result.has_value()});
    if (!result) co_return LaneError::command_error(result.error().message()).into_error();
    co_return std::move(*result);
}

// ---- SessionOutcomeReceiver --------------------------------------------------------------------

rt::Task<base::Result<SessionOutcome>> SessionOutcomeReceiver::recv() {
    base::Result<SessionOutcome> got = co_await receiver_.recv();
    // An outcome, or a slot that will never hold one: nothing left to withdraw. A wait ended by a
    // token leaves the command to be withdrawn.
    if (got || !got.error().is_cancelled()) withdraw_ = nullptr;
    co_return got;
}

base::Result<SessionOutcome> SessionOutcomeReceiver::try_recv() {
    base::Result<SessionOutcome> got = receiver_.try_recv();
    // Only would_block keeps the withdrawal action, since the command may then still be waiting or
    // running.
    if (got || got.error().kind() != base::ErrorKind::would_block) withdraw_ = nullptr;
    return got;
}

// ---- QueueControl ------------------------------------------------------------------------------

rt::Task<SessionQueueStats> QueueControl::stats() const {
    // Without a queue these methods give neutral answers instead of failing: zero counts here, no
    // metrics, empty lists and false below, and set_lane_handler() does nothing.
    if (!queue_) co_return SessionQueueStats{};
    co_return co_await queue_->stats();
}

std::optional<lane::MetricsSnapshot> QueueControl::metrics() const {
    return queue_ ? queue_->metrics_snapshot() : std::nullopt;
}

std::vector<lane::DeadLetter> QueueControl::dead_letters() const {
    return queue_ ? queue_->dead_letters() : std::vector<lane::DeadLetter>{};
}

void QueueControl::set_lane_handler(SessionLane lane, LaneHandlerConfig config) const {
    if (queue_) queue_->set_lane_handler(lane, config);
}

bool QueueControl::complete_external_task(const std::string& task_id, ExternalTaskResult result) const {
    // False therefore covers both an unknown task id and a session without a queue.
    return queue_ ? queue_->complete_external_task(task_id, std::move(result)) : false;
}

std::vector<ExternalTask> QueueControl::pending_external_tasks() const {
    return queue_ ? queue_->pending_external_tasks() : std::vector<ExternalTask>{};
}

// ---- host forms --------------------------------------------------------------------------------

std::string stats_json(const SessionQueueStats& stats) { return json::write(stats); }

std::string dead_letters_json(const std::vector<lane::DeadLetter>& letters) { return json::write(letters); }

nlohmann::ordered_json metrics_snapshot_json(const lane::MetricsSnapshot& snapshot) {
    // JSON has no NaN or infinity, and the library would write them as null. Writing 0 keeps these
    // fields numeric for the reader.
    auto number = [](double v) -> nlohmann::ordered_json {
        if (!std::isfinite(v)) return 0;
        return v;
    };
    nlohmann::ordered_json counters = nlohmann::ordered_json::object();
    for (const auto& [name, value] : snapshot.counters) counters[name] = value;
    nlohmann::ordered_json gauges = nlohmann::ordered_json::object();
    for (const auto& [name, value] : snapshot.gauges) gauges[name] = number(value);
    nlohmann::ordered_json histograms = nlohmann::ordered_json::object();
    for (const auto& [name, h] : snapshot.histograms) {
        // ordered_json keeps the order of insertion, so the keys come out as assigned below, which
        // is alphabetical.
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["count"] = h.count;
        // With no samples there is no maximum or minimum. Testing the count is needed because
        // number() would let a finite start value through.
        entry["max"] = h.count == 0 ? nlohmann::ordered_json(0) : number(h.max);
        entry["mean"] = number(h.mean);
        entry["min"] = h.count == 0 ? nlohmann::ordered_json(0) : number(h.min);
        entry["p50"] = number(h.p50);
        entry["p90"] = number(h.p90);
        entry["p95"] = number(h.p95);
        entry["p99"] = number(h.p99);
        entry["sum"] = number(h.sum);
        histograms[name] = std::move(entry);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["counters"] = std::move(counters);
    out["gauges"] = std::move(gauges);
    out["histograms"] = std::move(histograms);
    return out;
}

}  // namespace zelvor::core::queue
