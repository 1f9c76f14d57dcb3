// core/confirmation — ToolConfirmationRuntime: while a tool call waits for a human answer, puts
// the wait's confirmation events into the run's own event channel as well, and turns the answer
// into either nothing (the call may run) or the refusal text the model receives.
// Uses: base/rt, core/agent (AgentEvent), manager.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/agent/events.h"
#include "core/confirmation/manager.h"

namespace zelvor::core::confirmation {

class ToolConfirmationRuntime {
public:
    // Both are borrowed for one confirmation wait; `events` is absent when the run has no channel.
    ToolConfirmationRuntime(ConfirmationProvider& provider, const rt::Sender<agent::AgentEvent>* events)
        : provider_(provider), events_(events) {}

    // Waits for room in the run's channel; a missing or closed channel drops the event.
    rt::Task<void> forward_event(agent::AgentEvent event);
    rt::Task<void> forward_timeout(std::string tool_id, std::string action_taken);

    // Registers the request, announces it to the run, waits at most `timeout_ms` for the answer and
    // reports it. Nothing: the call may run. Otherwise the refusal text for the model. The request is
    // withdrawn once `run_token` fires or the wait is abandoned.
    rt::Task<std::optional<std::string>> resolve(std::string tool_id, std::string tool_name, nlohmann::json args,
                                                 std::uint64_t timeout_ms, TimeoutAction timeout_action,
                                                 std::optional<rt::CancellationToken> run_token = std::nullopt);

private:
    ConfirmationProvider& provider_;
    const rt::Sender<agent::AgentEvent>* events_;
};

}  // namespace zelvor::core::confirmation
