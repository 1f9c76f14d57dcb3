/*
 * Builds map-payload events, stamped with the UTC time of the call.
 */
#include "lane/event.h"

namespace zelvor::lane {

LaneEvent LaneEvent::with_map(std::string key, nlohmann::json::object_t map) {
    return LaneEvent{std::move(key), EventPayload(std::move(map)), base::util::utc_now()};
}

}  // namespace zelvor::lane
