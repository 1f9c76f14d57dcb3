/*
 * Gives hook events their two outward shapes, a readable text form and JSON text. Name lookups
 * index a table with the enumerator's value, so the tables and the enumerations must keep the same
 * order. For JSON, to_json_text calls serialize, which writes the kind taken from the variant's
 * index and then hands the active payload to the JSON writer. Text carried by an alternative goes
 * through quote_text, which escapes it one code point at a time.
 */
#include "core/hooks/events.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json/json.h"
#include "base/util/utf8.h"

namespace zelvor::core::hooks {

namespace {

// Indexed by HookEventType's numeric value: on_error is 10 and picks OnError. A new kind must be
// inserted at the same place here, or the later names shift.
constexpr std::array<std::string_view, 23> kTextForms = {
    "PreToolUse",      "PostToolUse",     "GenerateStart",    "GenerateEnd",   "SessionStart",
    "SessionEnd",      "SkillLoad",       "SkillUnload",      "PrePrompt",     "PostResponse",
    "OnError",         "PreContextPerception", "PostContextPerception", "OnSuccess", "PreMemoryRecall",
    "PostMemoryRecall", "PrePlanning",    "PostPlanning",     "PreReasoning",  "PostReasoning",
    "OnRateLimit",     "OnConfirmation",  "IntentDetection"};

constexpr std::array<std::string_view, 5> kErrorTypeText = {"ToolFailure", "LlmFailure", "PermissionDenied",
                                                            "Timeout", "Other"};

// Characters shown as \u{..}: controls, format characters, separators other than the space,
// unassigned and private-use code points.
bool printable(char32_t c) {
    // The plain space is let through first because its category, U_SPACE_SEPARATOR, is refused
    // below; a no-break space therefore counts as non-printable.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
            return false;
        default:
            return true;
    }
}

// The last alternative alone shows its text: ConfirmationType's custom is 3, 3 + 1 equals the
// table size 4, and the text a gives Custom("a").
template <class T>
std::string text_form_of(const T& value) {
    auto i = static_cast<std::size_t>(value.kind);
    std::string name(T::kTextNames[i]);
    if (i + 1 == T::kTextNames.size()) name += "(" + quote_text(value.text) + ")";
    return name;
}

}  // namespace

std::string_view json_name(HookEventType type) { return json::enum_name(type); }

std::string_view text_form(HookEventType type) { return kTextForms[static_cast<std::size_t>(type)]; }

// Matching is exact, and the position found is cast back to the enumerator, which holds because
// the table is listed in declaration order.
std::optional<HookEventType> hook_event_type_from_name(std::string_view name) {
    constexpr auto table = json_enum(HookEventType{});
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        if (table.names[i] == name) return static_cast<HookEventType>(i);
    }
    return std::nullopt;
}

std::string_view text_form(ErrorType type) { return kErrorTypeText[static_cast<std::size_t>(type)]; }

std::string text_form(const RateLimitType& value) { return text_form_of(value); }
std::string text_form(const ReasoningType& value) { return text_form_of(value); }
std::string text_form(const ConfirmationType& value) { return text_form_of(value); }

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        base::util::Utf8Unit unit = base::util::decode_utf8_unit(text, pos);
        char32_t c = unit.code_point;
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (printable(c)) {
                    base::util::append_utf8(out, c);
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                }
        }
        pos += unit.length;
    }
    out += '"';
    return out;
}

nlohmann::json to_value(const TokenUsageInfo& usage) { return nlohmann::json(json::to_value(usage)); }
nlohmann::json to_value(const ToolCallInfo& call) { return nlohmann::json(json::to_value(call)); }
nlohmann::json to_value(const PlanningStrategy& strategy) { return nlohmann::json(json::to_value(strategy)); }

std::string_view HookEvent::session_id() const {
    return std::visit(
        [](const auto& payload) -> std::string_view {
            // Decided at compile time for each payload type, so a record without session_id still
            // compiles. The returned view borrows from the event and must not outlive it.
            if constexpr (requires { payload.session_id; }) {
                return payload.session_id;
            } else {
                return {};
            }
        },
        static_cast<const variant&>(*this));
}

void HookEvent::serialize(std::string& out) const {
    json::TextWriter w(out);
    w.begin_object();
    w.key("event_type");
    w.string(json_name(event_type()));
    w.key("payload");
    // The cast hands std::visit the variant base itself rather than the derived HookEvent.
    std::visit([&](const auto& payload) { json::write_value(w, payload); }, static_cast<const variant&>(*this));
    w.end_object();
}

std::string HookEvent::to_json_text() const {
    std::string out;
    serialize(out);
    return out;
}

}  // namespace zelvor::core::hooks
