/*
 * Reads the text of an ignore file into rules and finds the one that decides a path. parse()
 * strips the markers of each line (a leading "!", a trailing "/") and compiles the rest either as
 * a base name rule or as a path rule. match() walks the rules backwards and stops at the first
 * hit, so the order of rules_ must stay that of the file.
 */
#include "base/fs/ignore_rules.h"

#include <algorithm>
#include <utility>

namespace zelvor::base::fs {
namespace {

const GlobSyntax kIgnoreSyntax{
    .backslash_escapes = true,
    .caret_negates = true,
    .posix_classes = true,
    .braces = false,
    .split_components = true,
    .utf8 = false,  // git compares bytes
    .reversed_range_is_error = false,
};

// Trailing spaces go unless the last one is escaped with "\"; tabs stay.
std::string_view trim_trailing_spaces(std::string_view s) {
    std::size_t keep = s.size();
    bool in_space_run = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ') {
            if (!in_space_run) keep = i;
            in_space_run = true;
        } else if (c == '\\') {
            if (i + 1 == s.size()) return s;  // a dangling "\" keeps everything
            ++i;
            in_space_run = false;
        } else {
            in_space_run = false;
        }
    }
    return in_space_run ? s.substr(0, keep) : s;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules out;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Tested on the raw first byte, so "\#" gets past and the escape later yields a literal
        // "#".
        if (line.empty() || line[0] == '#') continue;
        line = trim_trailing_spaces(line);

        Rule rule;
        if (!line.empty() && line[0] == '!') {
            rule.negated = true;
            line.remove_prefix(1);
        }
        // Must come before the search for "/" below: "build/" has no other slash and so matches at
        // any depth.
        if (!line.empty() && line.back() == '/') {
            rule.dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;

        if (line.find('/') == std::string_view::npos) {
            GlobSyntax one = kIgnoreSyntax;
            one.split_components = false;
            auto parts = compile_components(line, one);
            if (!parts) continue;
            rule.base_name_only = true;
            // Only the segment is kept, so a lone "**" acts as a single star and matches any name.
            rule.name = std::move(parts->front().segment);
        } else {
            if (line[0] == '/') line.remove_prefix(1);
            auto parts = compile_components(line, kIgnoreSyntax);
            if (!parts) continue;
            // A trailing "/**" matches everything inside, but not the directory itself.
            if (parts->size() >= 2 && parts->back().kind == PatternComponent::Kind::any_levels) {
                PatternComponent one_level;
                one_level.kind = PatternComponent::Kind::one_level;
                parts->insert(parts->end() - 1, std::move(one_level));
            }
            for (const PatternComponent& c : *parts) {
                if (c.kind == PatternComponent::Kind::any_levels) {
                    rule.fixed_levels = false;
                } else {
                    ++rule.min_levels;
                }
            }
            rule.path = std::move(*parts);
        }
        out.rules_.push_back(std::move(rule));
    }
    return out;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
    std::size_t slash = path.rfind('/');
    std::string_view base_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t levels = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        bool hit = false;
        if (it->base_name_only) {
            hit = it->name.matches(base_name);
        } else if (levels >= it->min_levels && (!it->fixed_levels || levels == it->min_levels)) {
            hit = match_path_components(it->path, path);
        }
        if (hit) return it->negated ? IgnoreMatch::allow : IgnoreMatch::ignore;
    }
    return IgnoreMatch::none;
}

}  // namespace zelvor::base::fs
