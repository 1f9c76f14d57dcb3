/*
 * Splits the text of a permission rule into a tool part and an argument part and tests tool calls
 * against the two. Text from outside is checked for its shape first, so the splitting constructor
 * can assume a well-formed rule. A call is tested by tool name first; only then is the one text
 * that stands for its arguments picked from the JSON and put through the glob, which is a prefix
 * test or an RE2 full match. No state is shared: a match that needs an expression compiles it
 * anew.
 */
#include "core/permissions/rule.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/util/debug_text.h"
#include "base/util/unicode.h"

namespace zelvor::core::permissions {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// An absent key, a value that is not a string and arguments that are no object all give an empty
// text; a read call without "file_path" is then matched as "".
std::string string_member(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string glob_to_regex(std::string_view pattern) {
    std::string out = "^";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
                ++i;
                if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;  // the slash belongs to "**"
                out += ".*";
            } else {
                out += "[^/\\\\]*";
            }
        } else if (c == '?') {
            out += "[^/\\\\]";
        } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    out += '$';
    return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ":*") {
        return text.starts_with(pattern.substr(0, pattern.size() - 2));
    }
    std::string normalized(text);
    for (char& ch : normalized) {
        if (ch == '\\') ch = '/';
    }
    RE2::Options options;
    options.set_log_errors(false);
    // Lets "**" run across line breaks; without it a shell command of several lines could not be
    // matched as a whole.
    options.set_dot_nl(true);
    RE2 re(glob_to_regex(pattern), options);
    if (!re.ok()) return std::string_view(normalized).starts_with(pattern);
    return RE2::FullMatch(normalized, re);
}

// In "Bash(git status:*)" the "(" is at 4 and the size is 18, so the argument part is the 12
// characters from 5 on. "Read()" gets an empty argument part, which is not the same as none: it
// matches only an empty text.
PermissionRule::PermissionRule(std::string text) : rule(std::move(text)) {
    std::size_t open = rule.find('(');
    if (open != std::string::npos && !rule.empty() && rule.back() == ')' && open < rule.size() - 1) {
        tool_pattern = rule.substr(0, open);
        argument_pattern = rule.substr(open + 1, rule.size() - open - 2);
    } else {
        tool_pattern = rule;
    }
}

namespace {

// Why `text` is no rule, or nothing when it is one.
std::optional<std::string_view> rule_fault(std::string_view text) {
    const std::size_t open = text.find('(');
    const std::string_view tool = text.substr(0, open);
    if (tool.empty()) return "the tool name is empty";
    if (base::util::trim(tool).size() != tool.size()) return "the tool name starts or ends with white space";
    if (tool.find(')') != std::string_view::npos) return "\")\" without an opening \"(\"";
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(') {
            // The scan starts at the first "(" and returns as soon as the depth is back at 0, so
            // the decrement below cannot wrap. "Bash(a)b)" closes at the first ")" and is refused
            // for the text after it.
            ++depth;
        } else if (text[i] == ')' && --depth == 0) {
            if (i + 1 != text.size()) return "text after the \")\" that closes the argument";
            return std::nullopt;
        }
    }
    return "the \"(\" is never closed";
}

}  // namespace

base::Result<PermissionRule> PermissionRule::parse(std::string text) {
    if (auto fault = rule_fault(text)) {
        return base::Error(fmt::format("invalid permission rule {}: {}", base::util::debug_quoted(text), *fault));
    }
    return PermissionRule(std::move(text));
}

bool PermissionRule::tool_matches(std::string_view tool_name) const {
    // Wildcard patterns compare letters by case, plain names do not.
    if (tool_pattern.find_first_of("*?") != std::string::npos) return glob_match(tool_pattern, tool_name);
    // One rule naming a server covers its tools: "mcp__github" matches "mcp__github__search".
    if (tool_pattern.starts_with("mcp__") && tool_name.starts_with(tool_pattern)) return true;
    return iequals_ascii(tool_pattern, tool_name);
}

bool PermissionRule::argument_matches(std::string_view text) const {
    if (covers_every_argument()) return true;
    return glob_match(*argument_pattern, text);
}

bool PermissionRule::matches(std::string_view tool_name, const nlohmann::json& args) const {
    if (!tool_matches(tool_name)) return false;
    if (covers_every_argument()) return true;
    return argument_matches(argument_text(tool_name, args));
}

std::string argument_text(std::string_view tool_name, const nlohmann::json& args) {
    std::string tool = base::util::to_lower(tool_name);
    if (tool == "ls") return string_member(args, "path");
    if (tool == "read" || tool == "write" || tool == "edit") return string_member(args, "file_path");
    if (tool == "bash") return string_member(args, "command");
    if (tool == "glob") return string_member(args, "pattern");
    if (tool == "grep") return string_member(args, "pattern") + " " + string_member(args, "path");
    return base::json::dump(args);
}

}  // namespace zelvor::core::permissions
