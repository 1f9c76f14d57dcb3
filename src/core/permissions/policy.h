// core/permissions — PermissionPolicy: deny, allow and ask rule lists, a default decision and an
// on/off switch; the system's PermissionChecker. Deny wins over allow, allow over ask.
// Shell commands are judged per segment (";", "&", "|", "&&", "||", newlines, subshells and
// substitutions): a deny or ask rule applies when any segment matches; an allow rule with an
// argument pattern admits a compound command only when every segment is allowed, and never one
// with a command substitution. Paths are also judged lexically normalised ("." dropped, ".."
// folded): deny and ask apply when the raw or the normalised path matches; allow needs the
// normalised path and never admits one that climbs above its start.
// Also here: the JSON form (key "permission_policy" of session records) and the YAML form (key
// "permissions" of agent files).
// Uses: base/json, yaml-cpp (in the source file only), rule.h.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/result.h"
#include "base/json/codec.h"
#include "base/json/fields.h"
#include "core/permissions/rule.h"

namespace YAML {
class Node;
}

namespace zelvor::core::permissions {

enum class PermissionDecision { allow, deny, ask };
constexpr auto json_enum(PermissionDecision) { return json::enum_names<PermissionDecision>("allow", "deny", "ask"); }

// Decides one tool call. Thread-safe; called synchronously from any worker thread.
class PermissionChecker {
public:
    virtual ~PermissionChecker() = default;
    virtual PermissionDecision check(std::string_view tool_name, const nlohmann::json& args) const = 0;
};

class PermissionPolicy final : public PermissionChecker {
public:
    std::vector<PermissionRule> deny;
    std::vector<PermissionRule> allow;
    std::vector<PermissionRule> ask;
    PermissionDecision default_decision = PermissionDecision::ask;
    bool enabled = true;

    PermissionPolicy& deny_all(const std::vector<std::string>& rules);
    PermissionPolicy& allow_all(const std::vector<std::string>& rules);

    PermissionDecision check(std::string_view tool_name, const nlohmann::json& args) const override;

    // JSON: {"deny": [{"rule": ...}], "allow": [...], "ask": [...], "default_decision": "ask",
    // "enabled": true}; rules are read from strings or {"rule": ...}, missing keys take defaults.
    std::string to_json_pretty() const;
    static base::Result<PermissionPolicy> from_json(std::string_view text);
    static base::Result<PermissionPolicy> from_value(const nlohmann::json& value);
    // YAML mapping with the same keys (a null list counts as empty).
    static base::Result<PermissionPolicy> from_yaml(const YAML::Node& node);
    static base::Result<PermissionPolicy> from_yaml_text(std::string_view text);

    friend bool operator==(const PermissionPolicy& a, const PermissionPolicy& b) {
        return a.deny == b.deny && a.allow == b.allow && a.ask == b.ask && a.default_decision == b.default_decision &&
               a.enabled == b.enabled;
    }
};

// "a/./b/../c" -> "a/c"; leading ".." of a relative path are kept; "" stays "".
std::string normalize_path(std::string_view path);

// The segments of a shell command (blank-trimmed, empty ones dropped) and whether it holds a
// command or process substitution.
struct CommandSegments {
    std::vector<std::string> segments;
    bool has_substitution = false;
};
CommandSegments split_command(std::string_view command);

}  // namespace zelvor::core::permissions

namespace zelvor::base::json {

// Lets records hold a policy as a field.
template <>
struct Codec<zelvor::core::permissions::PermissionPolicy> {
    static bool read(ValueRef v, zelvor::core::permissions::PermissionPolicy& out, ReadContext& c);
    static void write(Writer& w, const zelvor::core::permissions::PermissionPolicy& v);
};

}  // namespace zelvor::base::json
