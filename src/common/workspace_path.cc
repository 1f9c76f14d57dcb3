#include "common/workspace_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zelvor::common {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

Result<fs::path> canonicalize(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::canonical(p, ec);
    if (ec) return Error::from_error_code(ec);
    return out;
}

// The path split into its parent and final component the way a path library that ignores "."
// components and empty separators does: "a/b/" -> ("a", "b"), "a/." -> ("", "a"),
// "a/.." -> ("a", ".."). A path with nothing but a root has no parent.
struct Split {
    bool has_parent = false;
    fs::path parent;
    std::string last;
};

Split split_last(const fs::path& joined) {
    const std::string& text = joined.native();
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        std::string part = text.substr(i, j - i);
        // A leading "." is kept (it stands for the current directory); later ones are no-ops.
        if (!part.empty() && !(part == "." && !(parts.empty() && i == 0))) parts.push_back(std::move(part));
        i = j + 1;
    }
    bool absolute = !text.empty() && text.front() == '/';
    Split out;
    if (parts.empty()) return out;  // "/" or "": no parent
    out.has_parent = true;
    out.last = parts.back();
    parts.pop_back();
    std::string parent = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) parent += '/';
        parent += parts[k];
    }
    out.parent = parent;
    return out;
}

}  // namespace

Result<void> check_path_text(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return base::ok();
    std::string shown;
    for (char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return Error("Path contains a NUL byte: " + shown, base::ErrorKind::invalid_input);
}

bool path_starts_with(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        // A trailing separator shows up as an empty last component; it adds nothing.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

Result<fs::path> resolve_path(const fs::path& workspace, std::string_view path) {
    ZV_TRY(check_path_text(path));
    fs::path joined = workspace / fs::path(std::string(path));
    auto canonical_ws = canonicalize(workspace);
    if (!canonical_ws) return Error("Failed to canonicalize workspace: " + canonical_ws.error().message());
    auto canonical = canonicalize(joined);
    if (!canonical) return Error("Failed to resolve path: " + canonical.error().message());
    if (path_starts_with(*canonical, *canonical_ws)) return std::move(*canonical);
    return Error("Path escapes workspace: " + std::string(path));
}

Result<fs::path> resolve_path_for_write(const fs::path& workspace, std::string_view path) {
    ZV_TRY(check_path_text(path));
    const std::string given(path);
    const std::string invalid = "Invalid path or parent directory doesn't exist: " + given;
    fs::path joined = workspace / fs::path(given);
    auto canonical_ws = canonicalize(workspace);
    if (!canonical_ws) return Error("Failed to canonicalize workspace: " + canonical_ws.error().message());

    Split split = split_last(joined);
    if (!split.has_parent) return Error(invalid);
    fs::path parent = split.parent.empty() ? fs::path(".") : split.parent;

    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return Error(invalid);  // follows links; never creates

    auto canonical_parent = canonicalize(parent);
    if (!canonical_parent) return Error("Failed to resolve parent: " + canonical_parent.error().message());
    if (!path_starts_with(*canonical_parent, *canonical_ws)) return Error("Path escapes workspace: " + given);

    if (split.last == "..") return Error(invalid);  // no final component to write to

    fs::path target = *canonical_parent / split.last;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        // A link of that name must land inside the workspace; a dangling one is refused outright.
        auto resolved = canonicalize(target);
        if (!resolved || !path_starts_with(*resolved, *canonical_ws)) {
            return Error("Path escapes workspace: " + given);
        }
    }
    return target;
}

}  // namespace zelvor::common
