// lane — lane events and the emitter that broadcasts them.
// Owns: LaneEvent, EventPayload, EventEmitter. Not here: who reacts to events (nobody, by default).
// Uses: base/rt (Broadcast), base/util (UTC clock), nlohmann::json.
#pragma once
#include <cstddef>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/rt/broadcast.h"
#include "base/util/clock.h"

namespace zelvor::lane {

// Empty, a text, or a map of named JSON values; the queue only produces maps.
using EventPayload = std::variant<std::monostate, std::string, nlohmann::json::object_t>;

struct LaneEvent {
    std::string key;  // "queue.command.submitted", ...
    EventPayload payload;
    base::util::UtcTime timestamp{};

    static LaneEvent with_map(std::string key, nlohmann::json::object_t map);
};

// A cheap, copyable handle on one broadcast channel of lane events. Emitting never waits and never
// fails: with no subscriber the event is dropped.
class EventEmitter {
public:
    // A capacity of 0 throws std::invalid_argument.
    explicit EventEmitter(std::size_t capacity) : channel_(capacity) {}

    void emit(LaneEvent event) const { channel_.send(std::move(event)); }
    // A receiver of the events emitted from now on; it lags (and is told so) beyond the capacity.
    rt::BroadcastReceiver<LaneEvent> subscribe() const { return channel_.subscribe(); }

private:
    rt::Broadcast<LaneEvent> channel_;
};

}  // namespace zelvor::lane
