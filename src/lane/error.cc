/*
 * Renders lane errors as display or debug text and carries them through the generic error type.
 * into_error() attaches the whole value as payload and from_error() looks for that payload first,
 * so kind, text and limit survive the round trip. The millisecond conversion clamps large limits.
 */
#include "lane/error.h"

#include <limits>

#include <fmt/format.h>

#include "base/util/duration.h"

namespace zelvor::lane {

LaneError LaneError::timeout(std::chrono::nanoseconds limit) {
    // The text stays empty because both renderings of a timeout are built from limit_.
    LaneError e(Kind::timeout, {});
    e.limit_ = limit;
    return e;
}

std::string LaneError::to_string() const {
    switch (kind_) {
        case Kind::lane_not_found:
            return fmt::format("Lane not found: {}", text_);
        case Kind::queue_error:
            return fmt::format("Queue error: {}", text_);
        case Kind::config_error:
            return fmt::format("Configuration error: {}", text_);
        case Kind::command_error:
            return fmt::format("Command execution error: {}", text_);
        case Kind::timeout:
            return fmt::format("Command timed out after {}", base::util::format_duration(limit_));
        case Kind::shutdown_in_progress:
            return "Queue is shutting down, not accepting new commands";
        case Kind::other:
            return text_;
    }
    return text_;
}

namespace {
// Escapes only quotes and backslashes, so a"b comes out as "a\"b"; newlines and other control
// characters pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}
}  // namespace

std::string LaneError::debug() const {
    switch (kind_) {
        case Kind::lane_not_found:
            return "LaneNotFound(" + quoted(text_) + ")";
        case Kind::queue_error:
            return "QueueError(" + quoted(text_) + ")";
        case Kind::config_error:
            return "ConfigError(" + quoted(text_) + ")";
        case Kind::command_error:
            return "CommandError(" + quoted(text_) + ")";
        case Kind::timeout:
            return "Timeout(" + base::util::format_duration(limit_) + ")";
        case Kind::shutdown_in_progress:
            return "ShutdownInProgress";
        case Kind::other:
            return "Other(" + quoted(text_) + ")";
    }
    return {};
}

base::Error LaneError::into_error() const {
    // Timeouts keep a kind of their own, so code that sees only the generic error can tell them
    // apart; the other kinds collapse into one.
    base::ErrorKind kind = kind_ == Kind::timeout ? base::ErrorKind::timed_out : base::ErrorKind::other;
    return base::Error::with_payload(*this, to_string(), kind);
}

LaneError LaneError::from_error(const base::Error& error) {
    // An error without this payload keeps only its message; its generic kind is lost, so even a
    // timed_out one becomes Other here.
    if (const LaneError* lane = error.find<LaneError>()) return *lane;
    return other(error.message());
}

std::chrono::nanoseconds saturating_millis(std::uint64_t ms) {
    // The largest count whose product with 1,000,000 still fits: with a 64-bit rep,
    // 9,223,372,036,854 ms. One millisecond more returns the maximum duration.
    constexpr std::uint64_t kMaxMillis =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
    if (ms > kMaxMillis) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(ms);
}

}  // namespace zelvor::lane
