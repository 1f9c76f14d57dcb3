// core/agent — the sending end of a session's AgentEvent bus, as tool contexts carry it
// (core/tools declares the name; tools that report progress send on `bus`).
// Uses: base/rt, events.h.
#pragma once
#include "base/rt/broadcast.h"
#include "core/agent/events.h"

namespace zelvor::core::tools {

struct AgentEventSender {
    rt::Broadcast<agent::AgentEvent> bus;
};

}  // namespace zelvor::core::tools
