#include "core/agent/loop/queue_forwarder.h"

#include <mutex>
#include <variant>

namespace zelvor::core::agent {

struct QueueEventForwarder::SenderSlot {
    std::mutex mutex;
    OptionalEventSender sender;
    // Fired when the forwarder is dropped (and with the run's token): the task's waits end with a
    // value and the task returns by itself, with no exception thrown through it.
    rt::CancellationToken stop;

    OptionalEventSender get() {
        std::lock_guard lock(mutex);
        return sender;
    }
    void release() {
        OptionalEventSender gone;
        std::lock_guard lock(mutex);
        gone.swap(sender);  // dropped after the lock, with `gone`
    }
};

namespace {

// Events a run gets by way of its own channel, never from the bus: a confirmation wait forwards its
// events to the run itself, and a delegated child's events reach the run that called the tool.
bool reaches_runs_directly(const AgentEvent& event) {
    const auto& v = static_cast<const AgentEvent::variant&>(event);
    return std::holds_alternative<ConfirmationRequiredEvent>(v) || std::holds_alternative<ConfirmationReceivedEvent>(v) ||
           std::holds_alternative<ConfirmationTimeoutEvent>(v) || std::holds_alternative<SubagentStartEvent>(v) ||
           std::holds_alternative<SubagentProgressEvent>(v) || std::holds_alternative<SubagentEndEvent>(v);
}

rt::Task<void> forward_events(rt::BroadcastReceiver<AgentEvent> receiver,
                              std::shared_ptr<QueueEventForwarder::SenderSlot> slot) {
    const rt::CancellationToken stop = slot->stop;
    while (!stop.is_cancelled()) {
        auto receiving = receiver.recv();
        std::optional<base::Result<AgentEvent>> raced = co_await rt::unless_cancelled(std::move(receiving), stop);
        if (!raced) co_return;
        base::Result<AgentEvent>& received = *raced;
        if (!received) co_return;  // closed, or fell behind the bus: forwarding ends for this run
        if (reaches_runs_directly(*received)) continue;
        // A copy for this send only: a send waiting for room keeps the channel open until it is cut.
        OptionalEventSender sender = slot->get();
        if (!sender) co_return;  // the forwarder was dropped
        auto sending = sender->send(std::move(received).value());
        std::optional<base::Result<void>> sent = co_await rt::unless_cancelled(std::move(sending), stop);
        if (!sent || !*sent) co_return;
    }
}

}  // namespace

QueueEventForwarder& QueueEventForwarder::operator=(QueueEventForwarder&& other) noexcept {
    if (this != &other) {
        stop();
        sender_ = std::move(other.sender_);
        task_ = std::move(other.task_);
    }
    return *this;
}

QueueEventForwarder::~QueueEventForwarder() { stop(); }

void QueueEventForwarder::stop() {
    if (sender_) {
        sender_->release();
        sender_->stop.cancel();
    }
    sender_.reset();
    // The token ends the task's waits: it returns by itself, soon, without waiting for anyone.
    if (task_) task_->detach();
    task_.reset();
}

QueueEventForwarder QueueEventForwarder::start(const std::optional<rt::Broadcast<AgentEvent>>& bus,
                                               const OptionalEventSender& event_tx,
                                               const rt::CancellationToken& cancel_token) {
    QueueEventForwarder forwarder;
    if (!bus || !event_tx) return forwarder;
    forwarder.sender_ = std::make_shared<SenderSlot>();
    forwarder.sender_->sender = event_tx;
    forwarder.sender_->stop = cancel_token.child_token();
    auto task = forward_events(bus->subscribe(), forwarder.sender_);
    forwarder.task_.emplace(rt::spawn(std::move(task)));
    return forwarder;
}

}  // namespace zelvor::core::agent
