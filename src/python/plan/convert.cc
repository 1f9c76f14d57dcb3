/*
 * Turns the plain option records into core values and hands back the first refusal as an Error
 * instead of throwing it. The functions keep no state between calls and build on one another: a
 * worker spec converts its nested permission policy with permission_policy_to_core, and a
 * confirmation policy reads its lanes with parse_lane. Choices given as text follow two rules.
 * Decisions, time-out actions and planning modes go through trim_lower first, while lanes, handler
 * modes and confirmation inheritance must match exactly.
 */
#include "python/plan/convert.h"

#include <fmt/format.h>

#include "base/util/unicode.h"
#include "core/hooks/events.h"

namespace zelvor::python::plan {

// Touches just the bytes A to Z, so the result doesn't depend on the locale and the bytes of
// multi-byte UTF-8 characters stay intact. " Allow " becomes "allow".
std::string trim_lower(std::string_view text) {
    std::string out(base::util::trim(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string debug(std::string_view text) { return core::hooks::quote_text(text); }

// Rules are parsed before the default decision is looked at, so a policy with a bad rule and a bad
// decision is refused for the rule.
base::Result<core::permissions::PermissionPolicy> permission_policy_to_core(const PermissionPolicyRec& rec) {
    using core::permissions::PermissionDecision;
    core::permissions::PermissionPolicy policy;
    // Pairs each list of texts with the core list it fills, so one loop body serves all three.
    // Deny comes first, which means its errors are reported ahead of those in allow and ask.
    for (const auto& [texts, rules] : {std::pair{&rec.deny, &policy.deny}, std::pair{&rec.allow, &policy.allow},
                                       std::pair{&rec.ask, &policy.ask}}) {
        // ZV_TRY leaves the function with the parser's error at the first bad rule; the partly
        // filled policy is dropped.
        for (const auto& text : *texts) rules->push_back(ZV_TRY(core::permissions::PermissionRule::parse(text)));
    }
    const std::string decision = trim_lower(rec.default_decision);
    if (decision == "allow") {
        policy.default_decision = PermissionDecision::allow;
    } else if (decision == "deny") {
        policy.default_decision = PermissionDecision::deny;
    } else if (decision == "ask") {
        policy.default_decision = PermissionDecision::ask;
    } else {
        // The message quotes the folded text: " Maybe" is reported as "maybe".
        return base::Error("default_decision must be 'allow', 'deny', or 'ask', got " + debug(decision));
    }
    policy.enabled = rec.enabled;
    return policy;
}

// Time-out, action and lanes are converted and checked for a disabled policy too, so a misspelt
// action is refused even when `enabled` is false.
base::Result<core::confirmation::ConfirmationPolicy> confirmation_policy_to_core(const ConfirmationPolicyRec& rec) {
    using core::confirmation::ConfirmationPolicy;
    using core::confirmation::TimeoutAction;
    // The starting point matters: an enabled record begins with the core's enabled policy, a
    // disabled one with the default-constructed policy. The settings below are laid over it.
    ConfirmationPolicy policy = rec.enabled ? ConfirmationPolicy::enabled_policy() : ConfirmationPolicy{};
    policy.default_timeout_ms = rec.default_timeout_ms;
    std::string action = trim_lower(rec.timeout_action);
    // Dashes count as underscores: "Auto-Approve" is folded to "auto-approve" and then becomes
    // "auto_approve". The joined spelling "AutoApprove" has no separator to convert, so it needs
    // its own comparison below.
    for (char& c : action) {
        if (c == '-') c = '_';
    }
    if (action == "reject") {
        policy.timeout_action = TimeoutAction::reject;
    } else if (action == "auto_approve" || action == "autoapprove") {
        policy.timeout_action = TimeoutAction::auto_approve;
    } else {
        return base::Error("timeout_action must be 'reject' or 'auto_approve', got " + debug(action));
    }
    // Lanes are gathered in full before the policy is touched, so one bad name refuses the whole
    // list.
    std::vector<core::queue::SessionLane> lanes;
    for (const auto& text : rec.yolo_lanes) {
        auto lane = parse_lane(text);
        if (!lane) return lane.error();
        lanes.push_back(*lane);
    }
    // An empty list skips the call and leaves the lanes of the starting policy alone. The call
    // consumes `policy` and returns the new one, so its result has to be assigned back.
    if (!lanes.empty()) policy = std::move(policy).with_yolo_lanes(lanes);
    return policy;
}

// Optional fields that are unset leave the core spec's own default in place for permissions, model
// and confirmation inheritance.
base::Result<core::subagent::WorkerAgentSpec> worker_agent_spec_to_core(const WorkerAgentSpecRec& rec) {
    namespace sub = core::subagent;
    // Trimming serves the test alone. A name of three spaces is refused, but " scout " is accepted
    // and stored with its spaces.
    if (base::util::trim(rec.name).empty()) return base::Error("worker agent name is required");
    if (base::util::trim(rec.description).empty()) return base::Error("worker agent description is required");
    auto kind = sub::worker_kind_from_str(rec.kind);
    if (!kind) return base::Error(kind.error().message());
    sub::WorkerAgentSpec spec;
    spec.name = rec.name;
    spec.description = rec.description;
    spec.kind = *kind;
    spec.hidden = rec.hidden;
    // The nested policy is checked by the same rules as a session's policy, and its error is
    // passed on unchanged.
    if (rec.permissions) {
        auto policy = permission_policy_to_core(*rec.permissions);
        if (!policy) return policy.error();
        spec.permissions = std::move(*policy);
    }
    if (rec.model) spec.model = sub::ModelConfig::from_model_ref(*rec.model);
    spec.prompt = rec.prompt;
    spec.max_steps = rec.max_steps;
    if (rec.confirmation_inheritance) {
        // Compared without folding, so "Auto_Approve" is refused here although the time-out action
        // of a confirmation policy would accept it.
        const std::string& text = *rec.confirmation_inheritance;
        if (text == "auto_approve") {
            spec.confirmation_inheritance = sub::ConfirmationInheritance::auto_approve;
        } else if (text == "deny_on_ask") {
            spec.confirmation_inheritance = sub::ConfirmationInheritance::deny_on_ask;
        } else if (text == "inherit_parent") {
            spec.confirmation_inheritance = sub::ConfirmationInheritance::inherit_parent;
        } else {
            return base::Error(fmt::format(
                "invalid confirmation_inheritance: '{}' (expected: auto_approve, deny_on_ask, inherit_parent)", text));
        }
    }
    return spec;
}

// Matching uses the folded key, while the error quotes the caller's text. " ON " gives "on" and so
// enabled; text that is blank after trimming matches nothing and is refused.
base::Result<core::context::PlanningMode> parse_planning_mode(std::string_view text) {
    using core::context::PlanningMode;
    const std::string key = trim_lower(text);
    if (key == "auto") return PlanningMode::auto_;
    for (const char* name : {"enabled", "enable", "on", "true", "force", "forced"}) {
        if (key == name) return PlanningMode::enabled;
    }
    for (const char* name : {"disabled", "disable", "off", "false"}) {
        if (key == name) return PlanningMode::disabled;
    }
    return base::Error(fmt::format("Invalid planning_mode '{}'. Expected 'auto', 'enabled', or 'disabled'", text));
}

// No trimming or folding takes place, so "Query" is an error. confirmation_policy_to_core relies
// on this for its lane names.
base::Result<core::queue::SessionLane> parse_lane(std::string_view text) {
    using core::queue::SessionLane;
    if (text == "control") return SessionLane::Control;
    if (text == "query") return SessionLane::Query;
    if (text == "execute") return SessionLane::Execute;
    if (text == "generate") return SessionLane::Generate;
    return base::Error(fmt::format("Invalid lane '{}'. Must be: control, query, execute, or generate", text));
}

base::Result<core::queue::TaskHandlerMode> parse_handler_mode(std::string_view text) {
    using core::queue::TaskHandlerMode;
    if (text == "internal") return TaskHandlerMode::Internal;
    if (text == "external") return TaskHandlerMode::External;
    if (text == "hybrid") return TaskHandlerMode::Hybrid;
    return base::Error(fmt::format("Invalid handler mode '{}'. Must be: internal, external, or hybrid", text));
}

// Presence decides, not the value: a limit of 0 is sent as 0, while an unset limit has no key at
// all, not even null. Query "cats" with limit 5 gives {"query":"cats","limit":5}.
nlohmann::json web_search_arguments(const WebSearchParamsRec& params) {
    nlohmann::json out = nlohmann::json::object();
    out["query"] = params.query;
    if (params.engines) out["engines"] = *params.engines;
    if (params.limit) out["limit"] = *params.limit;
    if (params.timeout) out["timeout"] = *params.timeout;
    if (params.proxy) out["proxy"] = *params.proxy;
    if (params.format) out["format"] = *params.format;
    return out;
}

namespace {

// Keeps "no token" apart from "a token": without one the transport carries no credential at all.
std::optional<ahp::AuthConfig> bearer(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    return ahp::AuthConfig::bearer_token(*token);
}

}  // namespace

// The overload is picked by the record's type at compile time, and each returns its own spec,
// which converts to the common Transport type.
ahp::Transport transport_to_core(const StdioTransportRec& rec) { return ahp::StdioTransportSpec{rec.program, rec.args}; }
ahp::Transport transport_to_core(const HttpTransportRec& rec) {
    return ahp::HttpTransportSpec{rec.url, bearer(rec.auth_token)};
}
ahp::Transport transport_to_core(const WebSocketTransportRec& rec) {
    return ahp::WebSocketTransportSpec{rec.url, bearer(rec.auth_token)};
}
ahp::Transport transport_to_core(const UnixSocketTransportRec& rec) { return ahp::UnixSocketTransportSpec{rec.path}; }

// Writes the header block that build_session_options gives straight to Skill::parse. Name "tidy",
// kind "persona" and content "Be brief." become a block with the lines "name: tidy" and "kind:
// persona" between two "---" lines, then the content.
std::string inline_skill_text(const InlineSkill& skill) {
    return "---\nname: " + skill.name + "\nkind: " + skill.kind + "\n---\n" + skill.content;
}

}  // namespace zelvor::python::plan
