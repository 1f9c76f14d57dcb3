// core/hooks — HookMatcher: narrows a hook to the events about one tool, path, shell command,
// session or skill. Every present condition must hold.
// Uses: RE2 (in the source file only).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::core::hooks {

struct HookEvent;

struct HookMatcher {
    std::optional<std::string> tool;             // exact tool name of a tool event
    std::optional<std::string> path_pattern;     // glob over "file_path" (else "path") of a tool event
    std::optional<std::string> command_pattern;  // regular expression searched in a shell command
    std::optional<std::string> session_id;       // exact session id
    std::optional<std::string> skill;            // glob over the skill name of a skill event

    bool matches(const HookEvent& event) const;

    // The hook glob: "*" stays within a path segment, "**/" spans directories, "**" anything; other
    // characters keep their regular-expression meaning. A pattern starting with "*" and holding no
    // "/" only compares the suffix after that star. Backslashes in the text count as "/".
    static bool glob_match(std::string_view pattern, std::string_view text);
};

}  // namespace zelvor::core::hooks
