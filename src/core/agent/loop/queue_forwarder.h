// core/agent/loop — QueueEventForwarder: while a run lasts, re-sends the events published on the
// session's agent-event bus (the lane queue's) into the run's channel. Confirmation and sub-agent
// events are left out: they reach the run they belong to through its own channel, once.
// It stops on the token's cancellation, a lagging or closed bus, a closed run channel, or when dropped.
#pragma once
#include <memory>
#include <optional>

#include "base/rt/broadcast.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/join_set.h"
#include "base/rt/spawn.h"
#include "core/agent/events.h"
#include "core/agent/loop/agent_loop.h"

namespace zelvor::core::agent {

class QueueEventForwarder {
public:
    // The run's sender as the task holds it: let go of by the forwarder when it is dropped, so the
    // run's channel can close with the run instead of when the task has ended.
    struct SenderSlot;

    QueueEventForwarder() = default;
    QueueEventForwarder(QueueEventForwarder&&) noexcept = default;
    QueueEventForwarder& operator=(QueueEventForwarder&& other) noexcept;
    ~QueueEventForwarder();

    // Starts nothing unless both the bus and the sender exist; subscribes before returning, so
    // every event published afterwards is seen.
    static QueueEventForwarder start(const std::optional<rt::Broadcast<AgentEvent>>& bus,
                                     const OptionalEventSender& event_tx, const rt::CancellationToken& cancel_token);
    bool has_task() const { return task_.has_value(); }

private:
    void stop();

    std::shared_ptr<SenderSlot> sender_;
    std::optional<rt::JoinHandle<void>> task_;  // detached when stopped: the task ends by the slot's token
};

}  // namespace zelvor::core::agent
