// python/plan — conversions of the option records into core values. A refusal is an Error whose
// message is the text the Python caller raises as ValueError.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ahp/client.h"
#include "base/error/result.h"
#include "core/confirmation/policy.h"
#include "core/context/prompts.h"
#include "core/permissions/policy.h"
#include "core/queue/config.h"
#include "core/subagent/definition.h"
#include "python/plan/records.h"

namespace zelvor::python::plan {

// Trimmed of white space, ASCII letters lower-cased.
std::string trim_lower(std::string_view text);
// In double quotes with backslash escapes, as the messages and text forms show texts.
std::string debug(std::string_view text);

base::Result<core::permissions::PermissionPolicy> permission_policy_to_core(const PermissionPolicyRec& rec);
base::Result<core::confirmation::ConfirmationPolicy> confirmation_policy_to_core(const ConfirmationPolicyRec& rec);
base::Result<core::subagent::WorkerAgentSpec> worker_agent_spec_to_core(const WorkerAgentSpecRec& rec);
// "auto", "enabled" (enable, on, true, force, forced), "disabled" (disable, off, false), after
// trimming and case folding.
base::Result<core::context::PlanningMode> parse_planning_mode(std::string_view text);
// Exact lower-case names.
base::Result<core::queue::SessionLane> parse_lane(std::string_view text);
base::Result<core::queue::TaskHandlerMode> parse_handler_mode(std::string_view text);

// The arguments object of the web_search tool: unset values are left out.
nlohmann::json web_search_arguments(const WebSearchParamsRec& params);

// The harness transports; a token becomes a bearer credential.
ahp::Transport transport_to_core(const StdioTransportRec& rec);
ahp::Transport transport_to_core(const HttpTransportRec& rec);
ahp::Transport transport_to_core(const WebSocketTransportRec& rec);
ahp::Transport transport_to_core(const UnixSocketTransportRec& rec);

// The skill file text of one inline skill.
std::string inline_skill_text(const InlineSkill& skill);

}  // namespace zelvor::python::plan
