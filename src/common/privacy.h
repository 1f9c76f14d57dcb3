// common — privacy types shared by the core and its libraries: how sensitive a kind of data is,
// how it is to be redacted, and a rule that classifies text by a regular expression (kept as
// text, never compiled here).
// Uses: base/json (field tables only).
#pragma once
#include <string>

#include "base/json/fields.h"

namespace zelvor::common {

enum class SensitivityLevel { public_, normal, sensitive, highly_sensitive, critical };
constexpr auto json_enum(SensitivityLevel) {
    return json::enum_names<SensitivityLevel>("Public", "Normal", "Sensitive", "HighlySensitive", "Critical");
}

enum class RedactionStrategy { mask, remove, hash };
constexpr auto json_enum(RedactionStrategy) { return json::enum_names<RedactionStrategy>("Mask", "Remove", "Hash"); }

struct ClassificationRule {
    std::string name;
    std::string pattern;  // regular-expression text, stored as given
    SensitivityLevel level = SensitivityLevel::public_;
    std::string description;

    static constexpr auto fields = json::fields(
        json::required("name", &ClassificationRule::name), json::required("pattern", &ClassificationRule::pattern),
        json::required("level", &ClassificationRule::level),
        json::required("description", &ClassificationRule::description));
    friend bool operator==(const ClassificationRule&, const ClassificationRule&) = default;
};

}  // namespace zelvor::common
