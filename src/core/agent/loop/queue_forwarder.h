// core/agent/loop — the events published on a session's agent-event bus (lane-queue and confirmation
// events, a delegated child's events among them) re-sent into the channels of the session's runs.
// QueueEventRelay: one per session. It subscribes to the bus when the first run registers and, from
// one task of its own that ends when the bus closes, re-sends each event to every run registered at
// that moment, in the bus's order. A run costs a registration, not a task: a plain run whose bus
// stays quiet starts, wakes and stops nothing.
// QueueEventForwarder: one run's registration. Forwarding to the run stops when its token is
// cancelled, its channel closes, the relay falls behind the bus, or the registration is dropped
// (which lets go of the run's sender at once, so the run's channel closes with the run).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "base/rt/broadcast.h"
#include "base/rt/cancellation_token.h"
#include "core/agent/events.h"
#include "core/agent/loop/agent_loop.h"

namespace zelvor::core::agent {

class QueueEventRelay {
public:
    explicit QueueEventRelay(rt::Broadcast<AgentEvent> bus);

    struct State;  // shared with the relay's task; defined in queue_forwarder.cc

private:
    friend class QueueEventForwarder;
    std::shared_ptr<State> state_;
};

class QueueEventForwarder {
public:
    QueueEventForwarder() = default;
    QueueEventForwarder(QueueEventForwarder&& other) noexcept;
    QueueEventForwarder& operator=(QueueEventForwarder&& other) noexcept;
    QueueEventForwarder(const QueueEventForwarder&) = delete;
    QueueEventForwarder& operator=(const QueueEventForwarder&) = delete;
    ~QueueEventForwarder();

    // Registers nothing unless both the relay and the sender exist; registered before returning, so
    // every event the relay reads from the bus afterwards reaches the run.
    static QueueEventForwarder start(const std::shared_ptr<QueueEventRelay>& relay,
                                     const OptionalEventSender& event_tx, const rt::CancellationToken& cancel_token);
    bool is_registered() const { return state_ != nullptr; }

private:
    void release();

    std::shared_ptr<QueueEventRelay::State> state_;
    std::uint64_t id_ = 0;
};

}  // namespace zelvor::core::agent
