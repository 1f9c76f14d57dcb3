/*
 * Converts the confirmation policy to and from JSON, with its lanes as an array, and names timeout
 * actions for events and replies.
 */
#include "core/confirmation/policy.h"

#include "base/json/json.h"

namespace zelvor::core::confirmation {

std::string_view action_text(TimeoutAction action) {
    return action == TimeoutAction::auto_approve ? "auto_approved" : "rejected";
}

bool LaneSetCodec::read(json::ValueRef v, std::set<SessionLane>& out, json::ReadContext& c) {
    std::vector<SessionLane> lanes;
    // Reads into a temporary, so a failed read leaves `out` untouched.
    if (!json::read_value(v, lanes, c)) return false;
    out = std::set<SessionLane>(lanes.begin(), lanes.end());
    return true;
}

void LaneSetCodec::write(json::Writer& w, const std::set<SessionLane>& lanes) {
    w.begin_array();
    // Set order makes the output independent of the order in which lanes were added.
    for (SessionLane lane : lanes) json::write_value(w, lane);
    w.end_array();
}

std::string write_policy_pretty(const ConfirmationPolicy& policy) { return json::write_pretty(policy); }

base::Result<ConfirmationPolicy> read_policy(std::string_view text) { return json::read<ConfirmationPolicy>(text); }

}  // namespace zelvor::core::confirmation
