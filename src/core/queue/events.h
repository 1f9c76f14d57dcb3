// core/queue — the events the session lane queue publishes. Their JSON form ({"type": kind, fields
// in order}) is that of the agent events of the same kinds, so the session can re-send them on its
// event bus as they are.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"
#include "core/queue/config.h"

namespace zelvor::core::queue {

struct ExternalTaskPendingEvent {
    std::string task_id;
    std::string session_id;
    SessionLane lane = SessionLane::Execute;
    std::string command_type;
    nlohmann::json payload;
    std::uint64_t timeout_ms = 0;

    using E = ExternalTaskPendingEvent;
    static constexpr auto fields = json::fields(
        json::required("task_id", &E::task_id), json::required("session_id", &E::session_id),
        json::required("lane", &E::lane), json::required("command_type", &E::command_type),
        json::required("payload", &E::payload), json::required("timeout_ms", &E::timeout_ms));
};

struct ExternalTaskCompletedEvent {
    std::string task_id;
    std::string session_id;
    bool success = false;

    using E = ExternalTaskCompletedEvent;
    static constexpr auto fields = json::fields(json::required("task_id", &E::task_id),
                                                json::required("session_id", &E::session_id),
                                                json::required("success", &E::success));
};

struct SessionQueueEvent : std::variant<ExternalTaskPendingEvent, ExternalTaskCompletedEvent> {
    using variant::variant;
    static constexpr auto variants = json::tagged("type", "external_task_pending", "external_task_completed");
};

// Where the queue publishes: called from runtime worker threads, must not block. A sink that has
// nobody to deliver to simply drops the event.
using SessionQueueEventSink = std::function<void(const SessionQueueEvent&)>;

}  // namespace zelvor::core::queue
