// base/log — internals of the default stderr sink, visible to its tests.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace zelvor::base::log::detail {

// Level thresholds as integers: 0 (trace) .. 4 (error), 5 = off.
inline constexpr int kOff = 5;
inline constexpr int kDefaultThreshold = static_cast<int>(Level::warn);

// "error", "warn", "info", "debug", "trace" or "off", in any letter case, surrounding blanks
// ignored; nullopt for anything else.
std::optional<int> parse_threshold(std::string_view text);

// The line the stderr sink writes after its timestamp, without a line end:
// "{LEVEL:>5} {target}: {message}" then " name=value" per field; text values are quoted and
// escaped, so a field can never break the line or fake another field.
std::string format_line(const Event& event);
// The same without level and target: "{message}" then " name=value" per field.
std::string format_message(const Event& event);

}  // namespace zelvor::base::log::detail
