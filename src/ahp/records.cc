/*
 * Builds the JSON-RPC envelopes, converts records to free-form JSON and reads responses from text.
 * Only requests get an id, a fresh UUID for each call, so a reply can be matched to its request.
 */
#include "ahp/records.h"

#include "base/util/uuid.h"

namespace zelvor::ahp {

nlohmann::json write_event(const AhpEvent& event) { return to_free_form(event); }

AhpRequest AhpRequest::make(std::string method, nlohmann::json params) {
    AhpRequest r;
    r.id = base::util::new_uuid_v4();
    r.method = std::move(method);
    r.params = std::move(params);
    return r;
}

AhpNotification AhpNotification::make(std::string method, nlohmann::json params) {
    AhpNotification n;
    n.method = std::move(method);
    n.params = std::move(params);
    return n;
}

base::Result<AhpResponse> read_response(std::string_view text) { return json::read<AhpResponse>(text); }

nlohmann::json write_handshake_request(const HandshakeRequest& request) { return to_free_form(request); }

// A list of its own, not derived from EventType: batch, skill_load and skill_unload have no
// enumerator, so changes to the enum have to be carried over by hand.
std::vector<std::string> handshake_capabilities() {
    return {"pre_action",    "post_action", "pre_prompt",        "post_response", "session_start", "session_end",
            "error",         "context_perception", "success",    "memory_recall", "planning",      "reasoning",
            "rate_limit",    "confirmation", "idle",             "heartbeat",     "query",         "batch",
            "skill_load",    "skill_unload", "run_lifecycle",    "task_list",     "verification"};
}

}  // namespace zelvor::ahp
