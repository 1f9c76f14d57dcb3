// core/permissions — one permission rule: a tool pattern, optionally followed by an argument
// pattern in parentheses ("Bash(git status:*)", "Read(src/**)", "mcp__github").
// Uses: RE2 (in the source file only), base/util.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error/result.h"

namespace zelvor::core::permissions {

// The permission glob: "**/" and "**" match anything, "*" a run without "/" or "\", "?" one
// character other than those; everything else literally. A pattern ending in ":*" is a plain
// prefix test on the raw text. Backslashes in the text count as "/". (Hook matchers have their
// own glob with other rules.)
bool glob_match(std::string_view pattern, std::string_view text);

struct PermissionRule {
    std::string rule;                             // as written, the only persisted part
    std::string tool_pattern;
    std::optional<std::string> argument_pattern;  // absent: no parentheses

    PermissionRule() = default;
    // Splits a text known to be well formed (the built-in rules); never fails: a text without a final
    // ")" after its first "(" is a tool-only rule. Texts from users, files and records go through parse.
    explicit PermissionRule(std::string text);

    // A rule from outside. Refused, with an error naming the rule, when it does not read as a tool part
    // alone or a tool part and one parenthesised argument part: an empty tool part or one that starts
    // or ends with white space, a ")" with no "(" before it, a "(" never closed, or text after the ")"
    // that closes the first "(". Parentheses inside the argument part must pair up, so a stray one
    // there is refused too. A typo'd rule would otherwise match nothing and silently open what it
    // was meant to close.
    static base::Result<PermissionRule> parse(std::string text);

    bool matches(std::string_view tool_name, const nlohmann::json& args) const;

    bool tool_matches(std::string_view tool_name) const;
    // True when the rule has no argument part or the part is "*".
    bool covers_every_argument() const { return !argument_pattern || *argument_pattern == "*"; }
    bool argument_matches(std::string_view argument_text) const;

    friend bool operator==(const PermissionRule& a, const PermissionRule& b) { return a.rule == b.rule; }
};

// The text a rule's argument part is matched against: "path" for ls, "file_path" for read, write
// and edit, "command" for bash, "pattern" for glob, "pattern path" for grep, else the compact
// JSON of all arguments (keys sorted).
std::string argument_text(std::string_view tool_name, const nlohmann::json& args);

}  // namespace zelvor::core::permissions
