// core/skills — skills: named instructions for the model, found by search and run as child runs.
// Owns: Skill and the SKILL.md text format, ToolPermission (allowed-tools entries), the skill
//       registry with its search and the four built-in skills (registry.h), the validator slot.
// Not here: the Skill and search_skills tools, the tool gate that enforces allowed-tools.
// Uses: base/ and yaml-cpp (kept out of this header).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace zelvor::core::skills {

enum class SkillKind { Instruction, Persona, Tool };

// "Instruction", "Persona", "Tool".
std::string_view skill_kind_display(SkillKind kind);

// One allowed-tools entry: `Bash(git:*)` is tool "Bash", pattern "git:*"; "*" is every use.
struct ToolPermission {
    std::string tool;
    std::string pattern;

    static std::optional<ToolPermission> parse(std::string_view entry);
    friend auto operator<=>(const ToolPermission&, const ToolPermission&) = default;
};

// Immutable once built; shared between holders as `std::shared_ptr<const Skill>`.
struct Skill {
    std::string name;
    std::string description;
    std::optional<std::string> allowed_tools;  // raw text, parsed on demand
    bool disable_model_invocation = false;     // stored only
    SkillKind kind = SkillKind::Instruction;
    std::vector<std::string> tags;
    std::optional<std::string> version;
    std::string content;

    // The skill a SKILL.md text describes, or nothing (no reason is given).
    static std::optional<Skill> parse(std::string_view text);
    // Reads and parses a file; a nameless skill takes the file's stem as its name. I/O errors
    // come back unchanged; a text that is not a skill gives "Failed to parse skill file".
    static base::Result<Skill> from_file(const std::filesystem::path& path);

    // The parsed allowed-tools entries; entries that do not parse are dropped.
    std::set<ToolPermission> parse_allowed_tools() const;
    // No list (or no entry that parses) allows everything; otherwise the tool needs an entry of
    // its name (ASCII case-insensitive) with the pattern "*".
    bool is_tool_allowed(std::string_view tool_name) const;
};

using SkillPtr = std::shared_ptr<const Skill>;

enum class ValidationErrorKind { InvalidName, ContentTooLarge, DangerousTools, ReservedName, PromptInjection };

struct SkillValidationError {
    ValidationErrorKind kind = ValidationErrorKind::InvalidName;
    std::string message;

    // "{kind}: {message}"
    std::string to_string() const;
    base::Error into_error() const;
};

// Where a validator plugs into a registry; nothing in the system installs one.
class SkillValidator {
public:
    virtual ~SkillValidator() = default;
    virtual std::optional<SkillValidationError> validate(const Skill& skill) const = 0;
};

}  // namespace zelvor::core::skills
