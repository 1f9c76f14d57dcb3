// ahp — the client library's single error type.
// Every failure of the library is a base::Error whose message is the display text of one AhpError kind
// and whose payload (`find<AhpError>()`) names the kind; the library never retries or reconnects.
#pragma once
#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "base/error/result.h"

namespace zelvor::ahp {

enum class AhpErrorKind {
    transport,
    protocol,
    authentication,
    timeout,
    invalid_event_type,
    invalid_decision,
    serialization,
    io,
    connection_closed,
    capability_not_supported,
    other,
};

struct AhpError {
    AhpErrorKind kind = AhpErrorKind::other;
    std::string detail;           // the text inside the display form
    std::uint64_t timeout_ms = 0;  // timeout only
};

// "Transport error: {}", "Protocol error: {}", ... "Timeout after {}ms", "Connection closed", "{}".
std::string display(const AhpError& error);

base::Error make_error(AhpErrorKind kind, std::string detail);
base::Error timeout_error(std::uint64_t timeout_ms);
base::Error connection_closed();

inline base::Error transport_error(std::string detail) { return make_error(AhpErrorKind::transport, std::move(detail)); }
// A Transport error whose cause was the time limit running out (an HTTP request's whole-request limit):
// shown as any Transport error, but is_timed_out() tells callers the harness did not answer in time.
base::Error timed_out_transport_error(std::string detail);
inline base::Error protocol_error(std::string detail) { return make_error(AhpErrorKind::protocol, std::move(detail)); }

// The kind of an error made here; `other` for errors from elsewhere.
AhpErrorKind error_kind(const base::Error& error);

}  // namespace zelvor::ahp
