// core/confirmation — the confirmation policy and the records a confirmation wait exchanges.
// Uses: base/json, core/queue (SessionLane).
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/fields.h"
#include "base/json/read_context.h"
#include "base/json/writer.h"
#include "core/queue/config.h"

namespace zelvor::core::confirmation {

using queue::SessionLane;

enum class TimeoutAction { reject, auto_approve };
constexpr auto json_enum(TimeoutAction) { return json::enum_names<TimeoutAction>("Reject", "AutoApprove"); }

// "rejected" or "auto_approved", as time-out events and replies name the action.
std::string_view action_text(TimeoutAction action);

// A set of lanes, written as an array in the set's order; duplicates collapse when read.
struct LaneSetCodec {
    static bool read(json::ValueRef v, std::set<SessionLane>& out, json::ReadContext& c);
    static void write(json::Writer& w, const std::set<SessionLane>& lanes);
};

struct ConfirmationPolicy {
    bool enabled = false;
    std::uint64_t default_timeout_ms = 30000;
    TimeoutAction timeout_action = TimeoutAction::reject;
    std::set<SessionLane> yolo_lanes;  // lanes whose tools never need confirmation

    // The defaults with confirmation switched on.
    static ConfirmationPolicy enabled_policy() {
        ConfirmationPolicy p;
        p.enabled = true;
        return p;
    }
    ConfirmationPolicy with_yolo_lanes(const std::vector<SessionLane>& lanes) && {
        yolo_lanes = std::set<SessionLane>(lanes.begin(), lanes.end());
        return std::move(*this);
    }

    // All four keys are required when read; unknown keys are ignored.
    static constexpr auto fields = json::fields(
        json::required("enabled", &ConfirmationPolicy::enabled),
        json::required("default_timeout_ms", &ConfirmationPolicy::default_timeout_ms),
        json::required("timeout_action", &ConfirmationPolicy::timeout_action),
        json::required("yolo_lanes", &ConfirmationPolicy::yolo_lanes).with<LaneSetCodec>());

    friend bool operator==(const ConfirmationPolicy&, const ConfirmationPolicy&) = default;
};

std::string write_policy_pretty(const ConfirmationPolicy& policy);
base::Result<ConfirmationPolicy> read_policy(std::string_view text);

struct ConfirmationResponse {
    bool approved = false;
    std::optional<std::string> reason;
    friend bool operator==(const ConfirmationResponse&, const ConfirmationResponse&) = default;
};

// A read-only view of one waiting request.
struct PendingConfirmationInfo {
    std::string tool_id;  // the model's id of the call, as shown to the human
    std::string tool_name;
    nlohmann::json args;
    std::uint64_t remaining_ms = 0;  // 0 once expired
    std::string request_id;          // the manager's own id of the request: what an answer names

    static constexpr auto fields = json::fields(
        json::required("tool_id", &PendingConfirmationInfo::tool_id),
        json::required("tool_name", &PendingConfirmationInfo::tool_name),
        json::required("args", &PendingConfirmationInfo::args),
        json::required("remaining_ms", &PendingConfirmationInfo::remaining_ms),
        json::required("request_id", &PendingConfirmationInfo::request_id));
};

}  // namespace zelvor::core::confirmation
