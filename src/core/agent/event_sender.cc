/*
 * Routes each agent event either into the calling run's channel or onto the session bus, asking
 * the relay for a sender anew at every report.
 */
#include "core/agent/event_sender.h"

namespace zelvor::core::tools {

void RunEventRelay::close() {
    // Declared ahead of the lock because locals are destroyed in reverse order: the mutex is
    // released first, then the sender's destructor runs.
    std::optional<rt::Sender<agent::AgentEvent>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(run_);  // dropped after the lock, with `gone`
}

std::optional<rt::Sender<agent::AgentEvent>> RunEventRelay::sender() {
    std::lock_guard lock(mutex_);
    return run_;
}

rt::Task<void> report(const AgentEventSender& sender, agent::AgentEvent event) {
    std::optional<rt::Sender<agent::AgentEvent>> run = sender.run ? sender.run->sender() : std::nullopt;
    if (run) {
        (void)co_await run->send(std::move(event));  // a run that is gone drops it
        co_return;
    }
    sender.bus.send(std::move(event));  // nobody listening is fine
}

std::shared_ptr<AgentEventSender> with_run_relay(const std::shared_ptr<AgentEventSender>& sender,
                                                 std::shared_ptr<RunEventRelay> run) {
    auto out = std::make_shared<AgentEventSender>(*sender);
    out->run = std::move(run);
    return out;
}

}  // namespace zelvor::core::tools
