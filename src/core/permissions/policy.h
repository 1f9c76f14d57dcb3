// core/permissions — PermissionPolicy: deny, allow and ask rule lists, a default decision and an
// on/off switch; the system's PermissionChecker. Deny wins over allow, allow over ask.
// Shell commands are judged by what they run (shell_judge.h): a deny or ask rule applies when it
// matches any simple command, however spelled and wherever it sits, including those run through the
// usual wrappers; an allow rule with an argument pattern admits a line only when each of its
// commands is allowed, it was read with confidence, holds no substitution and writes no file by
// redirection. While some deny or ask rule names a command, a line whose commands cannot all be
// read is never more than asked for.
// Paths are judged in every form they take (path_forms.h): deny and ask apply when any spelling
// matches, allow needs the place the path leads to. A rule for read covers every tool that reads a
// path (read, ls, grep, glob), a rule for write or edit every tool that changes one (write, edit,
// patch); inner calls of batch and program are judged as the tools they call.
// Also here: the JSON form (key "permission_policy" of session records) and the YAML form (key
// "permissions" of agent files). Both parse their rules with PermissionRule::parse: a rule that does
// not read refuses the whole form, with the rule named.
// Uses: base/json, yaml-cpp (in the source file only), rule.h, shell_judge.h, path_forms.h.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/result.h"
#include "base/json/codec.h"
#include "base/json/fields.h"
#include "core/permissions/path_forms.h"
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
    // Paths are judged as text.
    virtual PermissionDecision check(std::string_view tool_name, const nlohmann::json& args) const = 0;
    // For a call that runs in `workspace`: paths are judged as the places they name there.
    virtual PermissionDecision check_in(const std::filesystem::path& workspace, std::string_view tool_name,
                                        const nlohmann::json& args) const = 0;
};

class PermissionPolicy final : public PermissionChecker {
public:
    std::vector<PermissionRule> deny;
    std::vector<PermissionRule> allow;
    std::vector<PermissionRule> ask;
    PermissionDecision default_decision = PermissionDecision::ask;
    bool enabled = true;

    // Builders for rules written in code; rules from outside go through PermissionRule::parse.
    PermissionPolicy& deny_all(const std::vector<std::string>& rules);
    PermissionPolicy& allow_all(const std::vector<std::string>& rules);

    PermissionDecision check(std::string_view tool_name, const nlohmann::json& args) const override;
    PermissionDecision check_in(const std::filesystem::path& workspace, std::string_view tool_name,
                                const nlohmann::json& args) const override;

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

private:
    PermissionDecision decide(std::string_view tool_name, const nlohmann::json& args,
                              const std::filesystem::path* workspace) const;
    bool restricts_some_command(std::string_view tool_name) const;
};

}  // namespace zelvor::core::permissions

namespace zelvor::base::json {

// Lets records hold a policy as a field.
template <>
struct Codec<zelvor::core::permissions::PermissionPolicy> {
    static bool read(ValueRef v, zelvor::core::permissions::PermissionPolicy& out, ReadContext& c);
    static void write(Writer& w, const zelvor::core::permissions::PermissionPolicy& v);
};

}  // namespace zelvor::base::json
