// core/queue — SessionLaneQueue: the optional per-session queue over the lane library, with the
// session's four lanes, lane handler modes (Internal, External, Hybrid) and external tasks.
// Owns: SessionLaneQueue, SessionCommandAdapter, QueueControl (the answers of a session without a
// queue), the statistics and metrics JSON forms for the host.
// Uses: lane/, base/.
//
// Lanes: Control "control" (priority 1), Query "query" (2), Execute "skill" (4), Generate "prompt" (5,
// token bucket of 60 per minute and a 300 s deadline boost). Every lane retries a failed attempt up
// to three times (100 ms, 200 ms, 400 ms). The queue's scheduler ends when the last owner of the
// SessionLaneQueue lets it go.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/oneshot.h"
#include "base/rt/task.h"
#include "core/queue/config.h"
#include "core/queue/events.h"
#include "core/queue/session_command.h"
#include "lane/dlq.h"
#include "lane/manager.h"
#include "lane/metrics.h"

namespace zelvor::core::queue {

// The outcome a submitter receives: the command's JSON value, or an error whose message is the text
// callers log ("Command execution error: ...", "Command timed out after 60s", "Channel closed").
using SessionOutcome = base::Result<nlohmann::json>;

// The submitter's wish, shared with the queued command: once withdrawn, the command does not start, a
// running attempt is stopped and an external task is taken back from the host.
struct CommandWithdrawal {
    std::atomic<bool> withdrawn{false};
    rt::CancellationToken stop;
};

// Where a submitted command's one outcome arrives. Dropped before the outcome came (its run was
// cancelled), it withdraws the command: taken out of its lane when still queued, stopped when running.
class SessionOutcomeReceiver {
public:
    // An outcome slot with nothing to withdraw.
    SessionOutcomeReceiver(rt::OneShotReceiver<SessionOutcome> receiver) : receiver_(std::move(receiver)) {}
    SessionOutcomeReceiver(rt::OneShotReceiver<SessionOutcome> receiver, std::function<void()> withdraw)
        : receiver_(std::move(receiver)), withdraw_(std::move(withdraw)) {}
    SessionOutcomeReceiver(SessionOutcomeReceiver&& other) noexcept
        : receiver_(std::move(other.receiver_)), withdraw_(std::move(other.withdraw_)) {
        other.withdraw_ = nullptr;
    }
    SessionOutcomeReceiver& operator=(SessionOutcomeReceiver&&) = delete;
    SessionOutcomeReceiver(const SessionOutcomeReceiver&) = delete;
    ~SessionOutcomeReceiver() {
        if (withdraw_) withdraw_();
    }

    // The outcome, waiting until it comes; kind closed when it never will. Cancellable: the command
    // stays queued until the receiver is dropped.
    rt::Task<base::Result<SessionOutcome>> recv();
    // Without waiting: kind would_block while the outcome is still to come.
    base::Result<SessionOutcome> try_recv();

private:
    rt::OneShotReceiver<SessionOutcome> receiver_;
    std::function<void()> withdraw_;  // cleared once the outcome (or the end of the slot) was taken
};

// "control", "query", "skill", "prompt".
std::string_view lane_id(SessionLane lane);
std::optional<SessionLane> lane_from_id(std::string_view id);

// External tasks waiting for the host's answer; shared by the queue and its adapters.
struct PendingExternal {
    struct Entry {
        ExternalTask task;
        rt::OneShotSender<SessionOutcome> result_tx;
        std::uint64_t registration = 0;  // tells a later registration under the same id apart
    };
    std::mutex mutex;
    std::map<std::string, Entry> tasks;
    std::uint64_t next_registration = 1;
    bool closed = false;  // the queue is gone: nobody can answer a task any more
};

class SessionLaneQueue {
public:
    // Builds the four lanes from `config`. Fails only when the storage directory cannot be created
    // ("Failed to create storage directory: {}").
    static rt::Task<base::Result<std::shared_ptr<SessionLaneQueue>>> create(std::string session_id,
                                                                            SessionQueueConfig config,
                                                                            SessionQueueEventSink events);

    // Starts the lane scheduler; call once.
    void start();

    // Queues `command` on `lane` with the lane's handler settings of this moment.
    rt::Task<SessionOutcomeReceiver> submit(SessionLane lane, std::unique_ptr<SessionCommand> command);
    // On the lane from_tool_name gives for the tool.
    rt::Task<SessionOutcomeReceiver> submit_by_tool(std::string tool_name, std::unique_ptr<SessionCommand> command);
    // As submit, but a refused submission (shutting down, unknown lane) is this call's error, so a
    // caller can tell a command that never ran from one that ran and failed.
    rt::Task<base::Result<SessionOutcomeReceiver>> try_submit(SessionLane lane, std::unique_ptr<SessionCommand> command);

    LaneHandlerConfig get_lane_handler(SessionLane lane) const;
    // Commands submitted later take the new settings; queued and running ones keep theirs.
    void set_lane_handler(SessionLane lane, LaneHandlerConfig config);

    // True when a task was waiting under that id: its waiter gets the answer, and
    // "external_task_completed" is published. False (and nothing happens) otherwise.
    bool complete_external_task(const std::string& task_id, ExternalTaskResult result);
    std::vector<ExternalTask> pending_external_tasks() const;

    rt::Task<SessionQueueStats> stats();
    std::optional<lane::MetricsSnapshot> metrics_snapshot() const;
    std::vector<lane::DeadLetter> dead_letters() const;

    const std::string& session_id() const { return session_id_; }

    SessionLaneQueue(std::string session_id, lane::QueueManager manager, std::map<SessionLane, LaneHandlerConfig> handlers,
                     std::optional<lane::QueueMetrics> metrics, SessionQueueEventSink events);
    // Ends the waits of external tasks (they fail with "Channel closed"), since nobody can answer
    // them once the queue is gone; the scheduler ends at its next pass.
    ~SessionLaneQueue();
    SessionLaneQueue(const SessionLaneQueue&) = delete;
    SessionLaneQueue& operator=(const SessionLaneQueue&) = delete;

private:
    const std::string session_id_;
    lane::QueueManager manager_;
    std::shared_ptr<PendingExternal> pending_external_;
    mutable std::mutex handlers_mutex_;
    std::map<SessionLane, LaneHandlerConfig> lane_handlers_;
    SessionQueueEventSink events_;
    std::atomic<std::uint64_t> next_task_id_{1};
    std::optional<lane::QueueMetrics> metrics_;
};

// Makes a SessionCommand a lane command and applies the lane's handler mode.
class SessionCommandAdapter final : public lane::Command {
public:
    SessionCommandAdapter(std::string task_id, std::string session_id, std::unique_ptr<SessionCommand> inner,
                          std::shared_ptr<PendingExternal> pending, SessionQueueEventSink events,
                          std::uint64_t timeout_ms, TaskHandlerMode mode, SessionLane lane,
                          std::shared_ptr<CommandWithdrawal> withdrawal = std::make_shared<CommandWithdrawal>());

    rt::Task<lane::LaneResult<nlohmann::json>> execute() override;
    std::string command_type() const override { return command_type_; }
    bool withdrawn() const override { return withdrawal_->withdrawn.load(); }

private:
    rt::Task<lane::LaneResult<nlohmann::json>> execute_in_mode();
    rt::Task<lane::LaneResult<nlohmann::json>> run_inner();
    rt::Task<lane::LaneResult<nlohmann::json>> register_and_wait();
    rt::Task<lane::LaneResult<nlohmann::json>> execute_with_notification();
    ExternalTask make_task() const;
    void publish(SessionQueueEvent event) const;

    std::string task_id_;
    std::string session_id_;
    std::unique_ptr<SessionCommand> inner_;
    std::shared_ptr<PendingExternal> pending_;
    SessionQueueEventSink events_;
    std::uint64_t timeout_ms_;
    TaskHandlerMode mode_;
    SessionLane lane_;
    std::shared_ptr<CommandWithdrawal> withdrawal_;
    std::string command_type_;
};

// A session's view of its optional queue: forwards to it, or gives the answers of a session without
// one (zero statistics, no metrics, no dead letters, false, nothing pending).
class QueueControl {
public:
    explicit QueueControl(std::shared_ptr<SessionLaneQueue> queue = nullptr) : queue_(std::move(queue)) {}

    const std::shared_ptr<SessionLaneQueue>& queue() const { return queue_; }
    rt::Task<SessionQueueStats> stats() const;
    std::optional<lane::MetricsSnapshot> metrics() const;
    std::vector<lane::DeadLetter> dead_letters() const;
    void set_lane_handler(SessionLane lane, LaneHandlerConfig config) const;
    bool complete_external_task(const std::string& task_id, ExternalTaskResult result) const;
    std::vector<ExternalTask> pending_external_tasks() const;

private:
    std::shared_ptr<SessionLaneQueue> queue_;
};

// The host's forms: statistics and dead letters as compact JSON, the metrics snapshot as an object
// of "counters", "gauges", "histograms" with names sorted and non-finite numbers written as 0.
std::string stats_json(const SessionQueueStats& stats);
std::string dead_letters_json(const std::vector<lane::DeadLetter>& letters);
nlohmann::ordered_json metrics_snapshot_json(const lane::MetricsSnapshot& snapshot);

}  // namespace zelvor::core::queue
