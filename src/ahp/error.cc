/*
 * Builds the library's errors: an AhpError that keeps the kind and its data, a display text made
 * from it, and a base::ErrorKind that says whether time ran out. All three go into one
 * base::Error, and error_kind later gets the kind back from the payload.
 */
#include "ahp/error.h"

#include <fmt/format.h>

namespace zelvor::ahp {

std::string display(const AhpError& e) {
    // There is no default label, so a compiler can warn when a new kind lacks a case; the return
    // after the switch covers values outside the enumerators.
    switch (e.kind) {
        case AhpErrorKind::transport: return fmt::format("Transport error: {}", e.detail);
        case AhpErrorKind::protocol: return fmt::format("Protocol error: {}", e.detail);
        case AhpErrorKind::authentication: return fmt::format("Authentication failed: {}", e.detail);
        case AhpErrorKind::timeout: return fmt::format("Timeout after {}ms", e.timeout_ms);
        case AhpErrorKind::invalid_event_type: return fmt::format("Invalid event type: {}", e.detail);
        case AhpErrorKind::invalid_decision: return fmt::format("Invalid decision: {}", e.detail);
        case AhpErrorKind::serialization: return fmt::format("Serialization error: {}", e.detail);
        case AhpErrorKind::io: return fmt::format("IO error: {}", e.detail);
        case AhpErrorKind::connection_closed: return "Connection closed";
        case AhpErrorKind::capability_not_supported: return fmt::format("Capability not supported: {}", e.detail);
        case AhpErrorKind::other: return e.detail;
    }
    return e.detail;
}

base::Error make_error(AhpErrorKind kind, std::string detail) {
    AhpError e{kind, std::move(detail), 0};
    // The text is made before e is moved into the payload, since display needs e.detail intact.
    std::string text = display(e);
    base::ErrorKind base_kind = kind == AhpErrorKind::timeout ? base::ErrorKind::timed_out : base::ErrorKind::other;
    return base::Error::with_payload(std::move(e), std::move(text), base_kind);
}

// Separate from make_error, which sets timeout_ms to 0; an argument of 5000 gives "Timeout after
// 5000ms".
base::Error timeout_error(std::uint64_t timeout_ms) {
    AhpError e{AhpErrorKind::timeout, {}, timeout_ms};
    std::string text = display(e);
    return base::Error::with_payload(std::move(e), std::move(text), base::ErrorKind::timed_out);
}

base::Error timed_out_transport_error(std::string detail) {
    AhpError e{AhpErrorKind::transport, std::move(detail), 0};
    std::string text = display(e);
    return base::Error::with_payload(std::move(e), std::move(text), base::ErrorKind::timed_out);
}

base::Error connection_closed() { return make_error(AhpErrorKind::connection_closed, {}); }

AhpErrorKind error_kind(const base::Error& error) {
    // Errors without an AhpError payload fall through to other, so that result alone does not show
    // where an error came from.
    if (const AhpError* e = error.payload<AhpError>()) return e->kind;
    return AhpErrorKind::other;
}

}  // namespace zelvor::ahp
