// core/agent — the sending ends a tool call's context carries for agent events (core/tools declares
// the name): the session's AgentEvent bus and, while a run's call lasts, that run's own channel.
// Tools that report progress (the delegation tools) use report(), so that what they send reaches
// the run that called them, in order with the run's own events, and never another run.
// Uses: base/rt, events.h.
#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include "base/rt/broadcast.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/agent/events.h"

namespace zelvor::core::tools {

// The calling run's channel for the length of one tool call. Closed by the run when the call
// returns; after that (a background task reporting late) nothing more reaches the run, and the
// relay holds no sender that would keep the run's channel open.
class RunEventRelay {
public:
    explicit RunEventRelay(rt::Sender<agent::AgentEvent> run) : run_(std::move(run)) {}

    void close();
    // A sender on the run's channel while the relay is open. One taken just before the close still
    // delivers: the close only keeps later events out.
    std::optional<rt::Sender<agent::AgentEvent>> sender();

private:
    std::mutex mutex_;
    std::optional<rt::Sender<agent::AgentEvent>> run_;
};

struct AgentEventSender {
    rt::Broadcast<agent::AgentEvent> bus;
    std::shared_ptr<RunEventRelay> run;  // absent outside a run's call
};

// Sends into the calling run's channel while the call lasts; otherwise (no run, or the call has
// returned) publishes on the session's bus, which runs do not forward from.
rt::Task<void> report(const AgentEventSender& sender, agent::AgentEvent event);

// A copy of `sender` whose events go into `run` for as long as the relay stays open.
std::shared_ptr<AgentEventSender> with_run_relay(const std::shared_ptr<AgentEventSender>& sender,
                                                 std::shared_ptr<RunEventRelay> run);

}  // namespace zelvor::core::tools
