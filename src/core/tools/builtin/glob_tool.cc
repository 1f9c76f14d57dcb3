#include "core/tools/builtin/glob_tool.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/path_glob.h"
#include "base/log/log.h"
#include "base/rt/blocking.h"
#include "base/util/utf8.h"
#include "common/workspace_path.h"
#include "core/tools/builtin/text_file.h"
#include "core/tools/builtin/stop_flag.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr std::string_view kLogTarget = "zelvor_code_core::tools::builtin::glob_tool";

// Path text as shown: invalid UTF-8 replaced, backslashes turned into "/".
std::string glob_path_text(std::string_view raw) {
    std::string text = find_utf8_error(raw) ? base::util::decode_utf8_lossy(raw) : std::string(raw);
    if (text.find('\\') != std::string::npos) std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Text with its NUL bytes shown as "\0".
std::string shown_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

// Whether `path` equals `root` or lies below it, by whole components. Both absolute, without "." or
// ".." components and without a trailing "/" (except the root "/").
bool under(std::string_view path, std::string_view root) {
    if (!path.starts_with(root)) return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// Keeps matches whose real location (links and ".." resolved) lies inside the workspace. Matches come
// directory by directory, so the directory of the last match is resolved once and reused.
class Confinement {
public:
    explicit Confinement(std::string canonical_workspace) : workspace_(std::move(canonical_workspace)) {}

    bool inside(const base::fs::GlobMatch& match) {
        const std::string& path = match.path;
        const std::size_t slash = path.rfind('/');
        const std::string_view dir =
            slash == std::string::npos ? std::string_view(".") : std::string_view(path).substr(0, slash == 0 ? 1 : slash);
        const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
        const bool plain_entry = match.type != base::fs::FileType::symlink && !name.empty() && name != "." && name != "..";
        if (plain_entry) {
            // A real entry of a directory: its real path is the directory's real path and its name.
            const std::optional<std::string>& real_dir = resolve_dir(dir);
            if (!real_dir) return false;
            if (under(*real_dir, workspace_)) return true;
            std::string real = *real_dir;
            if (real != "/") real += '/';
            real += name;
            return under(real, workspace_);
        }
        std::error_code ec;
        const fs::path real = fs::canonical(fs::path(path), ec);
        if (!ec) return under(real.native(), workspace_);
        // A dangling link: judged by where the link itself lives.
        const std::optional<std::string>& real_dir = resolve_dir(dir);
        return real_dir && name != ".." && under(*real_dir, workspace_);
    }

private:
    const std::optional<std::string>& resolve_dir(std::string_view dir) {
        if (!cached_ || dir != cached_dir_) {
            cached_ = true;
            cached_dir_.assign(dir);
            std::error_code ec;
            fs::path real = fs::canonical(fs::path(cached_dir_), ec);
            cached_real_ = ec ? std::nullopt : std::optional<std::string>(real.native());
        }
        return cached_real_;
    }

    std::string workspace_;
    bool cached_ = false;
    std::string cached_dir_;
    std::optional<std::string> cached_real_;
};

// The file system as the walk of a glob sees it: directories are listed, and entries looked up, only
// beneath the workspace directory held open, so a directory swapped for a link to elsewhere while
// the walk runs shows nothing of elsewhere. The workspace's own ancestors, which the walk of an
// absolute pattern passes on its way down, are looked up as they are; everything else outside is
// simply not there.
class WorkspaceAccess final : public base::fs::FsAccess {
public:
    explicit WorkspaceAccess(const WorkspaceDir& workspace) : ws_(workspace) {}

    Result<base::fs::Directory> open_directory(const std::string& path) const override {
        if (std::optional<std::string> written = written_below(path)) {
            // Most directories are reached as written; only a link that leaves (or an absolute link
            // that may lead back in) needs the resolved place.
            Result<base::fs::Directory> dir = base::fs::Directory::open_beneath(ws_.fd(), *written, true);
            if (dir || !needs_resolving(dir.error())) return dir;
        }
        Result<fs::path> relative = ws_.locate(path);
        if (!relative) return absent(relative.error());
        Result<base::fs::Directory> dir = base::fs::Directory::open_beneath(ws_.fd(), relative->native(), true);
        if (!dir && dir.error().os_error().value() == EXDEV) return Error::from_errno(ENOENT);
        return dir;
    }

    Result<base::fs::PathStatus> status(const std::string& path, bool follow) const override {
        if (std::optional<std::string> written = written_below(path)) {
            Result<base::fs::PathStatus> found = base::fs::path_status_beneath(ws_.fd(), *written, follow);
            if (found || !needs_resolving(found.error())) return found;
        }
        const fs::path given(path);
        const fs::path name = given.filename();
        if (!follow && !name.empty() && name != "." && name != "..") {
            // The entry itself, in its directory.
            std::error_code ec;
            const fs::path real_dir = fs::canonical(given.parent_path().empty() ? fs::path(".") : given.parent_path(), ec);
            if (ec) return Error::from_error_code(ec);
            if (common::path_starts_with(real_dir, ws_.canonical())) {
                const fs::path relative = (real_dir / name).lexically_relative(ws_.canonical());
                return absent_if_outside(base::fs::path_status_beneath(ws_.fd(), relative.native(), false));
            }
            if (common::path_starts_with(ws_.canonical(), real_dir / name)) {
                return base::fs::path_status((real_dir / name).native(), false);
            }
            return Error::from_errno(ENOENT);
        }
        std::error_code ec;
        const fs::path real = fs::canonical(given, ec);
        if (ec) return Error::from_error_code(ec);
        if (common::path_starts_with(real, ws_.canonical())) {
            const fs::path relative = real.lexically_relative(ws_.canonical());
            return absent_if_outside(
                base::fs::path_status_beneath(ws_.fd(), relative == "." ? std::string() : relative.native(), true));
        }
        if (common::path_starts_with(ws_.canonical(), real)) return base::fs::path_status(real.native(), true);
        return Error::from_errno(ENOENT);
    }

private:
    // `path` after the workspace's own path, when it starts with it ("" for the workspace itself).
    std::optional<std::string> written_below(std::string_view path) const {
        const std::string& root = ws_.canonical().native();
        if (!path.starts_with(root)) return std::nullopt;
        std::string_view rest = path.substr(root.size());
        if (!rest.empty() && rest.front() != '/' && root != "/") return std::nullopt;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        return std::string(rest);
    }

    static bool needs_resolving(const Error& error) {
        const int err = error.os_error().value();
        return err == EXDEV || err == ELOOP;
    }

    // Outside the workspace is where nothing is.
    static Error absent(const Error& error) {
        return leaves_workspace_error(error) ? Error::from_errno(ENOENT) : error;
    }
    static Result<base::fs::PathStatus> absent_if_outside(Result<base::fs::PathStatus> status) {
        if (!status && status.error().os_error().value() == EXDEV) return Error::from_errno(ENOENT);
        return status;
    }

    const WorkspaceDir& ws_;
};

// The part of `path` after `workspace` when it lies under it (whole components, no resolution), else
// the path itself.
std::string shown_path(std::string path, std::string_view workspace) {
    std::string_view root = workspace;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (!root.empty() && under(path, root)) {
        std::size_t cut = root.size();
        while (cut < path.size() && path[cut] == '/') ++cut;
        path.erase(0, cut);
    }
    return path;
}

bool has_glob_syntax(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

// `name` as a pattern component that matches exactly itself: each metacharacter in brackets.
std::string literal_component(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// The patterns to walk so that only what can match inside the workspace is visited, with the same
// matches (and the same path texts) inside it as walking `full_pattern` itself. A pattern whose fixed
// start lies inside the workspace is walked as it is. One that starts above the workspace ("/**/x",
// "../../**/x") is narrowed down: the workspace's own path is fed through the pattern, and the walk
// starts at the workspace with what is left of the pattern at that point. One that starts elsewhere
// can match nothing inside (only through links, which confinement drops anyway): nothing is walked.
}  // namespace

std::vector<std::string> glob_walk_patterns(const std::string& full_pattern, const fs::path& canonical_workspace) {
    std::vector<std::string> components;
    for (std::size_t at = 0; at <= full_pattern.size();) {
        std::size_t slash = full_pattern.find('/', at);
        if (slash == std::string::npos) slash = full_pattern.size();
        std::string_view part = std::string_view(full_pattern).substr(at, slash - at);
        if (!part.empty() && part != ".") components.emplace_back(part);
        at = slash + 1;
    }
    std::size_t first_glob = 0;
    while (first_glob < components.size() && !has_glob_syntax(components[first_glob])) ++first_glob;
    if (first_glob == components.size()) return {full_pattern};  // no wildcard: a lookup, not a walk

    const bool absolute = full_pattern.starts_with('/');
    const bool dir_only = full_pattern.size() > 1 && full_pattern.ends_with('/');
    std::string start = absolute ? "/" : "";
    for (std::size_t i = 0; i < first_glob; ++i) {
        if (!start.empty() && start.back() != '/') start += '/';
        start += components[i];
    }
    std::error_code ec;
    const fs::path real_start = fs::canonical(start.empty() ? fs::path(".") : fs::path(start), ec);
    if (ec) return {};  // the walk would find nothing under a start that is not there
    if (common::path_starts_with(real_start, canonical_workspace)) return {full_pattern};
    if (!common::path_starts_with(canonical_workspace, real_start)) return {};

    const std::vector<std::string> rest(components.begin() + static_cast<std::ptrdiff_t>(first_glob), components.end());
    if (std::find(rest.begin(), rest.end(), "..") != rest.end()) return {full_pattern};  // cannot be narrowed safely

    // Which positions of `rest` can stand at each directory on the way down to the workspace.
    auto closure = [&](std::vector<std::size_t> states) {
        std::vector<std::size_t> out;
        for (std::size_t s : states) {
            while (true) {
                if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
                if (s < rest.size() && rest[s] == "**") {
                    ++s;
                    continue;
                }
                break;
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::size_t> states = closure({0});
    std::string prefix = start;
    for (const fs::path& level : canonical_workspace.lexically_relative(real_start)) {
        const std::string& name = level.native();
        if (name.empty() || name == ".") continue;
        std::vector<std::size_t> next;
        for (std::size_t s : states) {
            if (s == rest.size()) continue;
            if (rest[s] == "**") {
                next.push_back(s);
                continue;
            }
            Result<base::fs::PathGlob> one = base::fs::PathGlob::compile(rest[s]);
            if (one && one->matches(name)) next.push_back(s + 1);
        }
        states = closure(std::move(next));
        if (states.empty()) return {};
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        prefix += literal_component(name);
    }
    std::vector<std::string> out;
    for (std::size_t s : states) {
        // What "**" at s matches includes what s + 1 matches with "**" taken as no level.
        if (s > 0 && rest[s - 1] == "**" && std::find(states.begin(), states.end(), s - 1) != states.end()) continue;
        std::string pattern = prefix;
        for (std::size_t i = s; i < rest.size(); ++i) {
            if (!pattern.empty() && pattern.back() != '/') pattern += '/';
            pattern += rest[i];
        }
        if (dir_only) pattern += '/';
        out.push_back(std::move(pattern));
    }
    return out;
}

namespace {

struct GlobRequest {
    std::string pattern;       // as given
    std::string full_pattern;  // base joined with the pattern
    std::string workspace;     // as the context holds it
};

ToolOutput run_glob(const GlobRequest& request, const StopFlag& stop) {
    Result<base::fs::PathGlob> glob = base::fs::PathGlob::compile(request.full_pattern);
    if (!glob) {
        return ToolOutput::error(fmt::format("Invalid glob pattern '{}': {}", request.pattern, glob.error().message()));
    }
    // A workspace that cannot be opened holds nothing to find.
    Result<WorkspaceDir> workspace = WorkspaceDir::open(request.workspace);
    if (!workspace) return ToolOutput::success(fmt::format("No files found matching pattern: {}", request.pattern));
    const fs::path& canonical_workspace = workspace->canonical();
    const WorkspaceAccess access(*workspace);
    Confinement confinement(canonical_workspace.native());
    const std::string workspace_text = glob_path_text(request.workspace);
    const std::vector<std::string> walks = glob_walk_patterns(request.full_pattern, canonical_workspace);

    std::vector<std::string> shown;
    std::unordered_set<std::string> seen;  // narrowed walks may overlap; each match counts once
    for (const std::string& pattern : walks) {
        Result<base::fs::PathGlob> narrowed = base::fs::PathGlob::compile(pattern);
        if (!narrowed) continue;
        narrowed->walk(
            [&](const base::fs::GlobMatch& match) {
                if (stop_requested(stop)) return false;
                if (walks.size() > 1 && !seen.insert(match.path).second) return true;
                if (confinement.inside(match)) shown.push_back(shown_path(glob_path_text(match.path), workspace_text));
                return true;
            },
            [&](const Error& error) { base::log::warn(kLogTarget, "Glob entry error: {}", error.chain()); }, access);
    }

    std::stable_sort(shown.begin(), shown.end());
    if (shown.empty()) return ToolOutput::success(fmt::format("No files found matching pattern: {}", request.pattern));
    std::size_t bytes = 32;
    for (const std::string& s : shown) bytes += s.size() + 1;
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) out += '\n';
        out += shown[i];
    }
    fmt::format_to(std::back_inserter(out), "\n\n{} file(s) found", shown.size());
    return ToolOutput::success(std::move(out));
}

class GlobTool final : public Tool {
public:
    std::string name() const override { return "glob"; }
    std::string description() const override { return "Find files matching a glob pattern. Returns a list of file paths."; }

    nlohmann::json parameters() const override {
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array({"pattern"})},
            {"properties",
             {
                 {"pattern",
                  {{"type", "string"},
                   {"description",
                    "Required. Glob pattern to match, for example '**/*.rs' or 'src/**/*.ts'. Always provide this "
                    "exact field name: 'pattern'."}}},
                 {"path",
                  {{"type", "string"}, {"description", "Optional. Base directory for the search. Default: workspace root."}}},
             }},
            {"examples", nlohmann::json::array({{{"pattern", "**/*.rs"}}, {{"pattern", "*.md"}, {"path", "docs"}}})},
        };
    }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        std::optional<std::string> pattern = string_arg(args, "pattern");
        if (!pattern) co_return ToolOutput::error("pattern parameter is required");
        std::optional<std::string> path = string_arg(args, "path");
        // A NUL byte would cut the pattern or the path short and match something else than was asked.
        if (pattern->find('\0') != std::string::npos) {
            co_return ToolOutput::error(
                fmt::format("Invalid glob pattern '{}': the pattern contains a NUL byte", shown_text(*pattern)));
        }
        Result<fs::path> base = search_base(context.workspace, path);
        if (!base) co_return ToolOutput::error(base.error().message());

        GlobRequest request;
        request.full_pattern = glob_path_text((*base / fs::path(*pattern)).native());
        request.pattern = std::move(*pattern);
        request.workspace = context.workspace.native();

        auto glob = [request = std::move(request)](const StopFlag& stop) { return run_glob(request, stop); };
        co_return co_await search_on_blocking_pool(std::move(glob), "Glob failed");
    }
};

}  // namespace

std::shared_ptr<Tool> make_glob_tool() { return std::make_shared<GlobTool>(); }

}  // namespace zelvor::core::tools::builtin
