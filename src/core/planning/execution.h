// core/planning — how one agent request runs: the execution entry (pre-analysis by the model, the
// run's style, the direct or the planning route, the end log and hooks) and the planning route
// (goal, plan, plan execution, achievement check, with their events).
// Uses: planner.h, plan_execution.h, core/agent/loop, core/hooks (end hooks).
//
//     Result<AgentResult> r = co_await execute_with_session(loop, history, "refactor the parser",
//                                                           session_id, event_tx, run_token);
//
// The run's token reaches every wait of the run: the pre-analysis, the planner calls, the plan's
// steps and the direct loop. The caller records the result; the entry never touches the session.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/task.h"
#include "core/agent/loop/agent_loop.h"
#include "core/planning/planner.h"

namespace zelvor::core::planning {

using agent::AgentLoop;
using agent::AgentResult;
using agent::OptionalEventSender;

// The route fixed once per request.
struct ExecutionRoute {
    std::optional<PreAnalysis> pre_analysis;
    std::string effective_input;  // the pre-analysis' optimized input, else the user message
    bool planning = false;
    context::AgentStyle style = context::AgentStyle::general_purpose;
};

// The pre-analysis intent, else the style detected locally from the user message.
context::AgentStyle resolve_execution_style(std::string_view user_message, const std::optional<PreAnalysis>& pre_analysis);

// Pre-analysis (unless planning is Disabled), style and route. Cancelled while the model is asked:
// the cancellation error.
rt::Task<base::Result<ExecutionRoute>> resolve_execution_route(const AgentLoop& loop, const std::string& user_message,
                                                               rt::CancellationToken cancel_token);

// One request from the user message to the route's result or error. Without a token the run gets
// one of its own that nobody else holds.
rt::Task<base::Result<AgentResult>> execute_with_session(AgentLoop& loop, std::vector<llm::Message> history,
                                                         std::string user_message,
                                                         std::optional<std::string> session_id,
                                                         OptionalEventSender event_tx,
                                                         std::optional<rt::CancellationToken> cancel_token);

// The entry in the shape a session's run lifecycle holds it (a function value): runs on a copy of
// the loop, with the session id as text (empty: none).
rt::Task<base::Result<AgentResult>> execute_session_prompt(const AgentLoop& loop, std::string session_id,
                                                           std::vector<llm::Message> history, std::string prompt,
                                                           OptionalEventSender event_tx,
                                                           rt::CancellationToken cancel_token);

// The planning route. Planner failures fall back locally; the only errors are the plan executor's
// and the run's cancellation.
rt::Task<base::Result<AgentResult>> execute_with_planning(AgentLoop& loop, const std::vector<llm::Message>& history,
                                                          std::string effective_input,
                                                          std::optional<std::string> session_id,
                                                          OptionalEventSender event_tx,
                                                          std::optional<PreAnalysis> pre_analysis,
                                                          rt::CancellationToken cancel_token);

}  // namespace zelvor::core::planning
