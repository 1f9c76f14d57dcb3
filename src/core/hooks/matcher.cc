/*
 * Decides whether an event passes a matcher's optional conditions. The tool or skill part of the
 * event is extracted by small lookups that give nullopt for other kinds; then the conditions that
 * are set are tested in turn, up to the first failure. Paths and skill names are compared by
 * glob_match, commands by regular expression. Both run RE2 with error logging off, because a
 * pattern that does not compile has a fallback.
 */
#include "core/hooks/matcher.h"

#include <re2/re2.h>

#include "core/hooks/events.h"

namespace zelvor::core::hooks {

namespace {

// Searching resumes after the inserted text, so replacing . with \. does not find its own dot
// again and loop forever. from must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

RE2::Options quiet_options() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
}

struct ToolView {
    std::string_view tool;
    const nlohmann::json* args = nullptr;
};

std::optional<ToolView> tool_view(const HookEvent& event) {
    if (const auto* pre = std::get_if<PreToolUseEvent>(&event)) return ToolView{pre->tool, &pre->args};
    if (const auto* post = std::get_if<PostToolUseEvent>(&event)) return ToolView{post->tool, &post->args};
    return std::nullopt;
}

std::optional<std::string_view> skill_name(const HookEvent& event) {
    if (const auto* load = std::get_if<SkillLoadEvent>(&event)) return load->skill_name;
    if (const auto* unload = std::get_if<SkillUnloadEvent>(&event)) return unload->skill_name;
    return std::nullopt;
}

bool path_matches(const ToolView& view, const std::string& pattern) {
    const nlohmann::json& args = *view.args;
    const nlohmann::json* path = nullptr;
    if (args.is_object()) {
        auto it = args.find("file_path");
        // path is consulted only when file_path is absent; a file_path that is not a string does
        // not fall back to it.
        if (it == args.end()) it = args.find("path");
        if (it != args.end()) path = &*it;
    }
    if (path == nullptr || !path->is_string()) return false;
    return HookMatcher::glob_match(pattern, path->get_ref<const std::string&>());
}

bool command_matches(const ToolView& view, const std::string& pattern) {
    if (view.tool != "Bash" && view.tool != "bash") return false;
    const nlohmann::json& args = *view.args;
    if (!args.is_object()) return false;
    auto it = args.find("command");
    if (it == args.end() || !it->is_string()) return false;
    const std::string& command = it->get_ref<const std::string&>();
    RE2 re(pattern, quiet_options());
    // An invalid expression such as a( is searched for as plain text.
    if (!re.ok()) return command.find(pattern) != std::string::npos;
    return RE2::PartialMatch(command, re);
}

}  // namespace

// Conditions combine with and; a matcher with none set accepts every event.
bool HookMatcher::matches(const HookEvent& event) const {
    if (session_id && event.session_id() != *session_id) return false;
    std::optional<ToolView> view = tool_view(event);
    if (tool && (!view || view->tool != *tool)) return false;
    if (path_pattern && (!view || !path_matches(*view, *path_pattern))) return false;
    if (command_pattern && (!view || !command_matches(*view, *command_pattern))) return false;
    if (skill) {
        std::optional<std::string_view> name = skill_name(event);
        if (!name || !glob_match(*skill, *name)) return false;
    }
    return true;
}

bool HookMatcher::glob_match(std::string_view pattern, std::string_view text) {
    std::string normalized(text);
    for (char& ch : normalized) {
        if (ch == '\\') ch = '/';
    }
    // *.cc has no slash, so it is a plain suffix test that also matches src/a.cc, whatever the
    // directory.
    if (!pattern.empty() && pattern.front() == '*' && pattern.find('/') == std::string_view::npos) {
        std::string_view suffix = pattern.substr(1);
        return normalized.size() >= suffix.size() &&
               std::string_view(normalized).substr(normalized.size() - suffix.size()) == suffix;
    }
    std::string expr(pattern);
    replace_all(expr, ".", "\\.");
    replace_all(expr, "**/", "__DOUBLE_STAR_SLASH__");
    replace_all(expr, "**", "__DOUBLE_STAR__");
    replace_all(expr, "*", "[^/]*");
    replace_all(expr, "__DOUBLE_STAR_SLASH__", "(?:.*/)?");
    replace_all(expr, "__DOUBLE_STAR__", ".*");
    expr = "^" + expr + "$";
    RE2 re(expr, quiet_options());
    if (!re.ok()) return normalized == pattern;
    return RE2::PartialMatch(normalized, re);
}

}  // namespace zelvor::core::hooks
