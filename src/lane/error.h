// lane — LaneError: the one error type of the lane queue library, with fixed display texts.
// Uses: base/error only.
#pragma once
#include <chrono>
#include <string>

#include "base/error/result.h"

namespace zelvor::lane {

class LaneError {
public:
    enum class Kind { lane_not_found, queue_error, config_error, command_error, timeout, shutdown_in_progress, other };

    static LaneError lane_not_found(std::string lane_id) { return {Kind::lane_not_found, std::move(lane_id)}; }
    static LaneError queue_error(std::string text) { return {Kind::queue_error, std::move(text)}; }
    static LaneError config_error(std::string text) { return {Kind::config_error, std::move(text)}; }
    static LaneError command_error(std::string text) { return {Kind::command_error, std::move(text)}; }
    static LaneError timeout(std::chrono::nanoseconds limit);
    static LaneError shutdown_in_progress() { return {Kind::shutdown_in_progress, {}}; }
    static LaneError other(std::string text) { return {Kind::other, std::move(text)}; }

    Kind kind() const { return kind_; }
    bool is_timeout() const { return kind_ == Kind::timeout; }
    // The text payload (empty for Timeout and ShutdownInProgress).
    const std::string& text() const { return text_; }
    // The limit of a Timeout; zero for the other kinds.
    std::chrono::nanoseconds limit() const { return limit_; }

    // "Lane not found: x", "Command timed out after 1.5s", ...
    std::string to_string() const;
    // Variant name and payload: LaneNotFound("x"), Timeout(100ms), ShutdownInProgress.
    std::string debug() const;

    // A generic error whose message is the display text and which carries this value as payload.
    base::Error into_error() const;
    // The LaneError carried by `error` (anywhere in its chain), else Other with its message.
    static LaneError from_error(const base::Error& error);

    friend bool operator==(const LaneError&, const LaneError&) = default;

private:
    LaneError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::chrono::nanoseconds limit_{0};
};

// Commands, storage and the queue report failures as base::Error values made by `into_error()`.
template <typename T>
using LaneResult = base::Result<T>;

// Milliseconds as a duration, saturating instead of overflowing (a limit that large is no limit).
std::chrono::nanoseconds saturating_millis(std::uint64_t ms);

}  // namespace zelvor::lane
