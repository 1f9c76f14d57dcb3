#include "core/agent/loop/queue_forwarder.h"

#include <variant>

namespace zelvor::core::agent {

namespace {

rt::Task<void> forward_events(rt::BroadcastReceiver<AgentEvent> receiver, EventSender sender,
                              rt::CancellationToken cancel_token) {
    while (!cancel_token.is_cancelled()) {
        auto receiving = receiver.recv();
        std::optional<base::Result<AgentEvent>> raced = co_await rt::unless_cancelled(std::move(receiving), cancel_token);
        if (!raced) co_return;
        base::Result<AgentEvent>& received = *raced;
        if (!received) co_return;  // closed, or fell behind the bus: forwarding ends for this run
        base::Result<void> sent = co_await sender.send(std::move(received).value());
        if (!sent) co_return;
    }
}

}  // namespace

QueueEventForwarder QueueEventForwarder::start(const std::optional<rt::Broadcast<AgentEvent>>& bus,
                                               const OptionalEventSender& event_tx,
                                               const rt::CancellationToken& cancel_token) {
    QueueEventForwarder forwarder;
    if (!bus || !event_tx) return forwarder;
    auto task = forward_events(bus->subscribe(), *event_tx, cancel_token);
    forwarder.task_.emplace(rt::spawn(std::move(task)));
    return forwarder;
}

}  // namespace zelvor::core::agent
