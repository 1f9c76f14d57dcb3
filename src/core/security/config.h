// core/security — SecurityConfig: security settings kept in session records (key
// "security_config"). A record for storage and exchange: nothing acts on its fields.
// Uses: base/json, common/privacy.
#pragma once
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/json/fields.h"
#include "common/privacy.h"

namespace zelvor::core::security {

// The defaults matter only for a struct built in code, since reading asks for all four keys.
struct FeatureToggles {
    bool output_sanitizer = false;
    bool taint_tracking = false;
    bool tool_interceptor = false;
    bool injection_defense = false;

    // Pairs each JSON key with its member, so a new switch needs an entry here as well as a
    // member.
    static constexpr auto fields = json::fields(
        json::required("output_sanitizer", &FeatureToggles::output_sanitizer),
        json::required("taint_tracking", &FeatureToggles::taint_tracking),
        json::required("tool_interceptor", &FeatureToggles::tool_interceptor),
        json::required("injection_defense", &FeatureToggles::injection_defense));
    friend bool operator==(const FeatureToggles&, const FeatureToggles&) = default;
};

// Every field is required when read; unknown keys are skipped.
struct SecurityConfig {
    bool enabled = false;
    std::vector<common::ClassificationRule> classification_rules;
    // Holds for a struct built in code; when read, the strategy must be in the text.
    common::RedactionStrategy redaction_strategy = common::RedactionStrategy::mask;
    std::vector<std::string> network_whitelist;
    std::vector<std::string> dangerous_commands;
    FeatureToggles features;

    static constexpr auto fields = json::fields(
        json::required("enabled", &SecurityConfig::enabled),
        json::required("classification_rules", &SecurityConfig::classification_rules),
        json::required("redaction_strategy", &SecurityConfig::redaction_strategy),
        json::required("network_whitelist", &SecurityConfig::network_whitelist),
        json::required("dangerous_commands", &SecurityConfig::dangerous_commands),
        json::required("features", &SecurityConfig::features));
    // Compares member by member, and the lists in order: the same whitelist entries in another
    // order make two configs unequal.
    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

std::string write_security_config(const SecurityConfig& config);
// A missing field gives an error in the Result, not a config filled up with defaults.
base::Result<SecurityConfig> read_security_config(std::string_view text);

}  // namespace zelvor::core::security
