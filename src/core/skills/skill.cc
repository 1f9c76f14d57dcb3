/*
 * Turns SKILL.md text into Skill values and works out which tools a skill may use.
 * Skill::from_file loads and checks the bytes, then hands them to Skill::parse, which cuts the
 * text at its first two separators, gives the middle to read_front_matter and keeps the rest as
 * content. The allowed-tools text stays raw in the Skill and is split again on each permission
 * question. The functions work on their arguments alone and share no mutable state.
 */
#include "core/skills/skill.h"

#include <fstream>
#include <sstream>
#include <unordered_set>

#include <yaml-cpp/yaml.h>

#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::skills {
namespace {

constexpr std::string_view kSeparator = "---";

// A scalar's text, whatever it looks like; nothing for null, sequences and maps.
std::optional<std::string> scalar_text(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    return node.Scalar();
}

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
// The size check keeps both indexes in range.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads the front matter into `skill`; false when the YAML is not an acceptable front matter.
bool read_front_matter(std::string_view yaml, Skill& skill) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception&) {
        return false;
    }
    if (!root.IsDefined() || root.IsNull()) return true;  // an empty front matter: all defaults
    if (!root.IsMap()) return false;
    std::unordered_set<std::string> seen;
    try {
        for (const auto& entry : root) {
            auto key = scalar_text(entry.first);
            if (!key) continue;
            // Runs before the key is looked at, so a repeated unknown key is refused too, while a
            // single unknown key is ignored.
            if (!seen.insert(*key).second) return false;  // a key given twice
            const YAML::Node& value = entry.second;
            if (*key == "name" || *key == "description" || *key == "version" || *key == "allowed-tools") {
                auto text = scalar_text(value);
                // A key with nothing after it is a YAML null, not a scalar: a bare `description:`
                // refuses the whole skill, while `version: 1.10` is kept as the text "1.10".
                if (!text) return false;
                if (*key == "name") skill.name = std::move(*text);
                else if (*key == "description") skill.description = std::move(*text);
                else if (*key == "version") skill.version = std::move(*text);
                else skill.allowed_tools = std::move(*text);
            } else if (*key == "disable-model-invocation") {
                if (!value.IsScalar()) return false;
                bool flag = false;
                // Takes the boolean words of yaml-cpp, such as yes and off, besides true and
                // false; other text refuses the front matter.
                if (!YAML::convert<bool>::decode(value, flag)) return false;
                skill.disable_model_invocation = flag;
            } else if (*key == "kind") {
                auto text = scalar_text(value);
                if (!text) return false;
                if (*text == "instruction") skill.kind = SkillKind::Instruction;
                else if (*text == "persona") skill.kind = SkillKind::Persona;
                else if (*text == "tool") skill.kind = SkillKind::Tool;
                else return false;
            } else if (*key == "tags") {
                // A single tag must still be a list: `tags: [git]` reads, `tags: git` does not.
                if (!value.IsSequence()) return false;
                std::vector<std::string> tags;
                for (const auto& item : value) {
                    auto text = scalar_text(item);
                    if (!text) return false;
                    tags.push_back(std::move(*text));
                }
                skill.tags = std::move(tags);
            }
        }
    } catch (const YAML::Exception&) {
        return false;
    }
    return true;
}

}  // namespace

std::string_view skill_kind_display(SkillKind kind) {
    switch (kind) {
        case SkillKind::Instruction: return "Instruction";
        case SkillKind::Persona: return "Persona";
        case SkillKind::Tool: return "Tool";
    }
    return "Instruction";
}

std::optional<ToolPermission> ToolPermission::parse(std::string_view entry) {
    entry = base::util::trim(entry);
    auto open = entry.find('(');
    auto close = entry.rfind(')');
    // The first '(' pairs with the last ')', so a pattern may itself hold parentheses: `Bash(echo
    // (a))` gives "echo (a)". A bare `Read` has none and is no entry.
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
    ToolPermission p;
    p.tool = std::string(base::util::trim(entry.substr(0, open)));
    // For `Bash(git:*)`, open is 4 and close is 10: five characters from position 5, "git:*".
    p.pattern = std::string(base::util::trim(entry.substr(open + 1, close - open - 1)));
    return p;
}

std::optional<Skill> Skill::parse(std::string_view text) {
    auto first = text.find(kSeparator);
    if (first == std::string_view::npos) return std::nullopt;
    auto second = text.find(kSeparator, first + kSeparator.size());
    if (second == std::string_view::npos) return std::nullopt;
    // For "---\nname: x\n---\nHi", first is 0 and second is 12: nine characters from position 3,
    // trimmed to "name: x". The body starts at 15. Text before the first separator is dropped, and
    // a further "---" in the body stays there.
    std::string_view front = base::util::trim(text.substr(first + kSeparator.size(), second - first - kSeparator.size()));
    std::string_view body = base::util::trim(text.substr(second + kSeparator.size()));
    Skill skill;
    if (!read_front_matter(front, skill)) return std::nullopt;
    skill.content = std::string(body);
    return skill;
}

base::Result<Skill> Skill::from_file(const std::filesystem::path& path) {
    // The stream need not set errno on failure; clearing it keeps an older error from being
    // reported, and ENOENT stands in when none was set.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error::from_errno(errno != 0 ? errno : ENOENT);
    std::error_code ec;
    // On POSIX systems a directory can open as a stream and fail only when read, which would look
    // like an empty file here.
    if (std::filesystem::is_directory(path, ec)) return base::Error::from_errno(EISDIR);
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = std::move(buf).str();
    if (!base::util::is_valid_utf8(text)) {
        return base::Error("stream did not contain valid UTF-8", base::ErrorKind::io);
    }
    auto skill = parse(text);
    if (!skill) return base::Error("Failed to parse skill file");
    // Covers both a missing name and an empty one; `review/SKILL.md` would be named "SKILL". The
    // stem is decoded lossily because a file name need not be UTF-8.
    if (skill->name.empty() && path.has_stem()) {
        skill->name = base::util::decode_utf8_lossy(path.stem().string());
    }
    return std::move(*skill);
}

std::set<ToolPermission> Skill::parse_allowed_tools() const {
    std::set<ToolPermission> out;
    if (!allowed_tools) return out;
    std::string_view rest = *allowed_tools;
    for (;;) {
        auto comma = rest.find(',');
        // Without a comma the count is npos, which takes the whole rest, so the last entry is
        // handled before the loop ends. An empty piece after a trailing comma does not parse and
        // adds nothing.
        if (auto p = ToolPermission::parse(rest.substr(0, comma))) out.insert(std::move(*p));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

bool Skill::is_tool_allowed(std::string_view tool_name) const {
    auto entries = parse_allowed_tools();
    if (entries.empty()) return true;
    for (const auto& e : entries) {
        // With `Bash(git:*), Read(*)`, "read" is allowed but "Bash" is not: a narrower pattern
        // does not count here.
        if (e.pattern == "*" && ascii_iequals(e.tool, tool_name)) return true;
    }
    return false;
}

std::string SkillValidationError::to_string() const {
    // Indexed by the enumerator's value, so the names must keep the order of ValidationErrorKind
    // and a new kind needs its name here.
    static constexpr std::string_view kNames[] = {"InvalidName", "ContentTooLarge", "DangerousTools", "ReservedName",
                                                  "PromptInjection"};
    return std::string(kNames[static_cast<int>(kind)]) + ": " + message;
}

base::Error SkillValidationError::into_error() const { return base::Error::with_payload(*this, to_string()); }

}  // namespace zelvor::core::skills
