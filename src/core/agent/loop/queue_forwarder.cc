#include "core/agent/loop/queue_forwarder.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/rt/spawn.h"

namespace zelvor::core::agent {

struct QueueEventRelay::State {
    struct Target {
        std::uint64_t id = 0;
        EventSender sender;
        rt::CancellationToken token;
    };

    explicit State(rt::Broadcast<AgentEvent> b) : bus(std::move(b)) {}

    std::mutex mutex;
    std::vector<Target> targets;
    std::uint64_t next_id = 1;
    // Held only until the relay subscribes: the relay must not keep the bus open itself.
    std::optional<rt::Broadcast<AgentEvent>> bus;

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        std::erase_if(targets, [id](const Target& t) { return t.id == id; });
    }
};

namespace {

using RelayState = QueueEventRelay::State;

std::vector<RelayState::Target> live_targets(RelayState& state) {
    std::lock_guard lock(state.mutex);
    return state.targets;
}

// Ends when the bus closes (the session and everything publishing for it are gone).
rt::Task<void> relay_events(rt::BroadcastReceiver<AgentEvent> receiver, std::shared_ptr<RelayState> state) {
    for (;;) {
        base::Result<AgentEvent> received = co_await receiver.recv();
        if (!received) {
            if (received.error().kind() == base::ErrorKind::closed) co_return;
            // Fell behind the bus: the runs registered now have missed events, so forwarding ends for
            // them; runs registered later are served from here on.
            std::lock_guard lock(state->mutex);
            state->targets.clear();
            continue;
        }
        std::vector<RelayState::Target> targets = live_targets(*state);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            RelayState::Target& target = targets[i];
            if (target.token.is_cancelled()) {
                state->remove(target.id);
                continue;
            }
            // The last run takes the event itself, the others a copy each.
            AgentEvent event = i + 1 == targets.size() ? AgentEvent(std::move(*received)) : AgentEvent(*received);
            base::Result<void> sent = co_await target.sender.send(std::move(event));
            if (!sent) state->remove(target.id);
        }
    }
}

}  // namespace

QueueEventRelay::QueueEventRelay(rt::Broadcast<AgentEvent> bus) : state_(std::make_shared<State>(std::move(bus))) {}

QueueEventForwarder::QueueEventForwarder(QueueEventForwarder&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

QueueEventForwarder& QueueEventForwarder::operator=(QueueEventForwarder&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

QueueEventForwarder::~QueueEventForwarder() { release(); }

void QueueEventForwarder::release() {
    if (!state_) return;
    state_->remove(id_);
    state_.reset();
}

QueueEventForwarder QueueEventForwarder::start(const std::shared_ptr<QueueEventRelay>& relay,
                                               const OptionalEventSender& event_tx,
                                               const rt::CancellationToken& cancel_token) {
    QueueEventForwarder forwarder;
    if (!relay || !event_tx) return forwarder;
    const std::shared_ptr<QueueEventRelay::State>& state = relay->state_;
    std::optional<rt::BroadcastReceiver<AgentEvent>> subscribed;
    {
        std::lock_guard lock(state->mutex);
        if (state->bus) {
            subscribed.emplace(state->bus->subscribe());
            state->bus.reset();
        }
        forwarder.id_ = state->next_id++;
        state->targets.push_back(RelayState::Target{forwarder.id_, *event_tx, cancel_token});
    }
    if (subscribed) rt::spawn_detached(relay_events(std::move(*subscribed), state));
    forwarder.state_ = state;
    return forwarder;
}

}  // namespace zelvor::core::agent
