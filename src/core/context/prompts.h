// core/context — the texts that tell the model who it is.
// Owns: AgentStyle and its five templates, keyword style detection, SystemPromptSlots and the
//       composition of a system prompt, PlanningMode and its JSON form, `render` placeholders.
// Not here: choosing the style of a run (the main loop), other prompt texts (their users).
// Uses: base/json (enumeration names), base/util (Unicode).
//
// Everything here is pure and may run on any thread at once.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fields.h"

namespace zelvor::core::context {

enum class AgentStyle { general_purpose, plan, verification, explore, code_review };
enum class DetectionConfidence { high, medium, low };

// "GeneralPurpose", "Plan", ...; "High", "Medium", "Low". For log records.
std::string_view style_name(AgentStyle style);
std::string_view confidence_name(DetectionConfidence confidence);

// The built-in template of a style, ending in one line break.
std::string_view style_template(AgentStyle style);

struct StyleDetection {
    AgentStyle style = AgentStyle::general_purpose;
    DetectionConfidence confidence = DetectionConfidence::low;

    friend bool operator==(const StyleDetection&, const StyleDetection&) = default;
};

// A prompt holding a CJK Unified Ideograph (U+4E00..U+9FFF) is general purpose; otherwise the
// first keyword row whose keyword is a substring of the lower-cased prompt decides; no hit is
// general purpose with low confidence.
StyleDetection detect_with_confidence(std::string_view prompt);

// The user's parts of the system prompt. An empty text is present: only absence skips a slot.
struct SystemPromptSlots {
    std::optional<std::string> role;            // replaces the general template's opening, or goes first
    std::optional<std::string> guidelines;      // appended as "## Guidelines"
    std::optional<std::string> response_style;  // replaces the built-in "## Response Format"
    std::optional<std::string> extra;           // appended at the very end
    std::optional<AgentStyle> style;

    // build_with_style(style or general purpose).
    std::string build() const;
    // The prompt for `style`; the slots' own style is ignored.
    std::string build_with_style(AgentStyle style) const;

    friend bool operator==(const SystemPromptSlots&, const SystemPromptSlots&) = default;
};

// Whether a run plans before it executes. JSON: "Auto", "Disabled", "Enabled".
enum class PlanningMode { auto_, disabled, enabled };

constexpr auto json_enum(PlanningMode) {
    return base::json::enum_names<PlanningMode>("Auto", "Disabled", "Enabled");
}

// Replaces every "{key}" by its value, pair by pair in list order, each pair working on the
// result of the one before. Literal and case-sensitive; unknown placeholders stay.
std::string render(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace zelvor::core::context
