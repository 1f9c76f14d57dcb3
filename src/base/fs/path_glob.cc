#include "base/fs/path_glob.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace zelvor::base::fs {
namespace {

const GlobSyntax kPathSyntax{
    .backslash_escapes = false,
    .caret_negates = false,
    .posix_classes = false,
    .braces = false,
    .split_components = true,
    .utf8 = true,
    .reversed_range_is_error = true,
};

// Errors that mean the path is simply not there.
bool is_missing(const Error& e) {
    int code = e.os_error().value();
    return code == ENOENT || code == ENOTDIR;
}

std::string joined(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

Result<PathGlob> PathGlob::compile(std::string_view pattern) {
    if (pattern.empty()) return Error("Pattern syntax error near position 0: empty pattern", ErrorKind::invalid_input);
    auto parts = compile_components(pattern, kPathSyntax);
    if (!parts) return std::move(parts).error();
    PathGlob glob;
    glob.absolute_ = pattern.front() == '/';
    glob.dir_only_ = pattern.size() > 1 && pattern.back() == '/';
    for (PatternComponent& c : *parts) {
        if (c.adjacent_stars) {
            return Error(fmt::format("Pattern syntax error near position {}: \"**\" must be a whole path component",
                                     c.position),
                         ErrorKind::invalid_input);
        }
        if (c.text.empty() || c.text == ".") continue;
        glob.components_.push_back(std::move(c));
    }
    return glob;
}

PathGlob::States PathGlob::closure(States states) const {
    // "**" may match no level at all: whoever stands before it also stands after it. `states` is
    // ascending; each state brings the contiguous run of states reachable from it, and a later state
    // inside that run brings nothing new.
    std::sort(states.begin(), states.end());
    States out;
    out.reserve(states.size() + 2);
    for (std::uint32_t s : states) {
        if (!out.empty() && s <= out.back()) continue;
        out.push_back(s);
        while (s < components_.size() && components_[s].kind == PatternComponent::Kind::any_levels) {
            out.push_back(++s);
        }
    }
    return out;
}

void PathGlob::closure_into(const States& sorted, States& out) const {
    out.clear();
    for (std::uint32_t s : sorted) {
        if (!out.empty() && s <= out.back()) continue;
        out.push_back(s);
        while (s < components_.size() && components_[s].kind == PatternComponent::Kind::any_levels) {
            out.push_back(++s);
        }
    }
}

void PathGlob::step_into(const States& states, std::string_view name, bool entering_link, States& scratch,
                         States& out) const {
    // `states` is ascending, and each state moves to itself or its successor, so `scratch` comes out
    // ascending too (duplicates aside) and needs no sorting.
    scratch.clear();
    for (auto s : states) {
        if (s == components_.size()) continue;
        const PatternComponent& c = components_[s];
        if (c.kind == PatternComponent::Kind::any_levels) {
            if (!entering_link) scratch.push_back(s);
        } else if (c.segment.matches(name)) {
            scratch.push_back(s + 1);
        }
    }
    closure_into(scratch, out);
}

PathGlob::States PathGlob::step(const States& states, std::string_view name, bool entering_link) const {
    States next;
    for (auto s : states) {
        if (s == components_.size()) continue;
        const PatternComponent& c = components_[s];
        if (c.kind == PatternComponent::Kind::any_levels) {
            if (!entering_link) next.push_back(s);
        } else if (c.segment.matches(name)) {
            next.push_back(s + 1);
        }
    }
    return closure(std::move(next));
}

bool PathGlob::accepts(const States& states) const {
    return !states.empty() && states.back() == components_.size();
}

bool PathGlob::alive(const States& states) const {
    return !states.empty() && states.front() < components_.size();
}

bool PathGlob::matches(std::string_view path) const {
    if (path.empty() || (path.front() == '/') != absolute_) return false;
    const bool is_dir = path.size() > 1 && path.back() == '/';
    if (dir_only_ && !is_dir) return false;
    States states = closure({0});
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (name.empty() || name == ".") continue;
        states = step(states, name, false);
        if (states.empty()) return false;
    }
    return accepts(states);
}

void PathGlob::walk(const std::function<bool(const GlobMatch&)>& on_match,
                    const std::function<void(const Error&)>& on_error, const FsAccess& access) const {
    struct Work {
        std::string path;
        States states;
    };
    const std::string start = absolute_ ? "/" : "";
    const auto dir_name = [](const std::string& p) { return p.empty() ? std::string(".") : p; };
    bool stopped = false;
    std::vector<Work> stack;

    // One candidate child: report it if it matches, queue it if the pattern goes on below it.
    const auto consider = [&](std::string child, FileType type, const States& states, const States& below) {
        const bool wanted = accepts(states);
        const bool deeper = alive(below);
        if (!wanted && !deeper) return;
        bool is_dir = type == FileType::dir;
        if (type == FileType::symlink && (deeper || dir_only_)) {
            auto target = access.status(child, /*follow=*/true);
            is_dir = target && target->type == FileType::dir;
            // A dangling link is just a name; a link that cannot be resolved otherwise is worth a word.
            if (!target && !is_missing(target.error())) {
                on_error(std::move(target).error().context(fmt::format("Cannot follow symbolic link {}", child)));
            }
        }
        if (wanted && (!dir_only_ || is_dir)) {
            if (!on_match(GlobMatch{child, type})) {
                stopped = true;
                return;
            }
        }
        if (deeper && is_dir) stack.push_back({std::move(child), below});
    };

    States first = closure({0});
    if (accepts(first)) {
        // Nothing but literal "/" or ".": the pattern names its starting point.
        std::string self = start.empty() ? "." : start;
        auto status = access.status(self, /*follow=*/true);
        if (status && (!dir_only_ || status->type == FileType::dir)) on_match(GlobMatch{self, status->type});
        return;
    }
    stack.push_back({start, std::move(first)});

    DirListing listing;
    States scratch, entry_states, link_states;  // reused for every entry
    while (!stack.empty() && !stopped) {
        Work work = std::move(stack.back());
        stack.pop_back();

        // Literal components that readdir never returns ("." is dropped at compile time, ".." is
        // not), and the all-literal case, are looked up by name instead of listing the directory.
        std::map<std::string, States> by_name;
        bool needs_listing = false;
        for (auto s : work.states) {
            if (s == components_.size()) continue;
            const PatternComponent& c = components_[s];
            if (c.kind == PatternComponent::Kind::segment && c.segment.is_literal()) {
                by_name[c.segment.literal()].push_back(s + 1);
            } else {
                needs_listing = true;
            }
        }
        for (auto& [name, next] : by_name) {
            if (stopped) break;
            if (needs_listing && name != "..") continue;  // the listing below covers it
            std::string child = joined(work.path, name);
            auto status = access.status(child, /*follow=*/false);
            if (!status) {
                if (!is_missing(status.error())) {
                    on_error(std::move(status).error().context(fmt::format("Cannot look up {}", child)));
                }
                continue;
            }
            States states = closure(std::move(next));
            consider(std::move(child), status->type, states, states);
        }
        if (!needs_listing || stopped) continue;

        const std::string dir = dir_name(work.path);
        auto opened = access.open_directory(dir);
        if (!opened) {
            if (!is_missing(opened.error())) {
                on_error(std::move(opened).error().context(fmt::format("Cannot read directory {}", dir)));
            }
            continue;
        }
        listing.clear();
        if (auto read = opened->read_all(listing); !read) {
            on_error(std::move(read).error().context(fmt::format("Cannot read directory {}", dir)));
        }
        for (std::size_t k = 0; k < listing.size() && !stopped; ++k) {
            const DirListing::Entry& e = listing[k];
            std::string_view name = listing.name(e);
            step_into(work.states, name, false, scratch, entry_states);
            const States* below = &entry_states;
            if (e.type == FileType::symlink) {
                step_into(work.states, name, true, scratch, link_states);
                below = &link_states;
            }
            // Most entries of a large tree lead nowhere: drop them before building their path.
            if (!accepts(entry_states) && !alive(*below)) continue;
            consider(joined(work.path, name), e.type, entry_states, *below);
        }
    }
}

}  // namespace zelvor::base::fs
