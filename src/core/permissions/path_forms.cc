/*
 * Turns a path argument into the texts that permission rules are compared with. normalize_path()
 * folds the text alone, while follow_links() walks the file system to find where the path leads;
 * path_forms() gathers the spellings from both. When a workspace is given, only the place the path
 * leads to decides what an allow rule may match. Nothing is cached, so an answer reflects the
 * links as they stood during the call.
 */
#include "core/permissions/path_forms.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include "common/workspace_path.h"

namespace zelvor::core::permissions {

namespace fs = std::filesystem;

namespace {

// As the system does (ELOOP): a chain of links longer than this is not followed further.
constexpr int kMaxLinkHops = 40;

// Puts the parts of a path ahead of those still waiting, in their own order: "b/c" before a
// waiting "d" gives b, c, d. A leading slash yields an empty part, which follow_links() skips.
void push_parts_front(std::deque<std::string>& parts, std::string_view path) {
    std::vector<std::string> pieces;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        pieces.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    parts.insert(parts.begin(), pieces.begin(), pieces.end());
}

std::string relative_text(const fs::path& path, const fs::path& root) {
    std::string out = path.lexically_relative(root).generic_string();
    return out.empty() ? "." : out;
}

}  // namespace

std::string normalize_path(std::string_view path) {
    if (path.empty()) return {};
    std::string text(path);
    for (char& ch : text) {
        if (ch == '\\') ch = '/';
    }
    bool absolute = text.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // "a/../../b" becomes "../b": the first ".." removes "a", the second finds nothing to
            // remove and is kept. In an absolute path it is dropped, as nothing lies above the
            // root.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

fs::path follow_links(const fs::path& base, std::string_view path) {
    std::deque<std::string> parts;
    push_parts_front(parts, path);
    if (path.empty() || path.front() != '/') {
        std::error_code ec;
        fs::path start = base.is_absolute() ? base : fs::absolute(base, ec);
        push_parts_front(parts, start.generic_string());
    }
    fs::path resolved = "/";
    int hops = 0;
    while (!parts.empty()) {
        std::string part = std::move(parts.front());
        parts.pop_front();
        if (part.empty() || part == ".") continue;
        // Leaves the place reached so far, not the text: if "a" links to "/x/y", "a/../b" leads to
        // "/x/b", where normalize_path() says "b".
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        fs::path candidate = resolved / part;
        std::error_code ec;
        // Past the limit a link is kept as an ordinary part, so a link to itself cannot feed the
        // loop for ever.
        if (hops < kMaxLinkHops && fs::is_symlink(fs::symlink_status(candidate, ec)) && !ec) {
            fs::path target = fs::read_symlink(candidate, ec);
            if (!ec) {
                ++hops;
                std::string text = target.generic_string();
                // The target's parts go before the rest of the path and may be links themselves. A
                // relative target continues from the directory holding the link, an absolute one
                // from the root.
                push_parts_front(parts, text);
                if (!text.empty() && text.front() == '/') resolved = "/";
                continue;
            }
        }
        resolved = std::move(candidate);
    }
    return resolved;
}

PathForms path_forms(std::string_view path, const fs::path* workspace) {
    PathForms out;
    auto add = [&](std::string text) {
        if (std::find(out.spellings.begin(), out.spellings.end(), text) == out.spellings.end()) {
            out.spellings.push_back(std::move(text));
        }
    };
    add(std::string(path));
    std::string normalized = normalize_path(path);
    add(normalized);
    if (workspace == nullptr) {
        if (normalized != ".." && !normalized.starts_with("../")) out.allowed_as = normalized;
        return out;
    }
    // The workspace's own links are followed too; otherwise a fully resolved path could fail to
    // start with its own workspace.
    const fs::path root = follow_links("/", workspace->generic_string());
    // Where the text points before any link is followed, if that is inside the workspace.
    for (const fs::path& base : {fs::path(normalize_path(workspace->generic_string())), root}) {
        // Both writings of the workspace are tried, since an absolute path may use either. For
        // workspace "/home/w", "../w/a" joins to "/home/w/a" and is added as "a".
        fs::path lexical = path.starts_with("/") ? fs::path(normalized) : fs::path(normalize_path(base.generic_string() + "/" + std::string(path)));
        if (common::path_starts_with(lexical, base)) add(relative_text(lexical, base));
    }
    // Where it leads.
    const fs::path resolved = follow_links(root, path);
    if (common::path_starts_with(resolved, root)) {
        std::string relative = relative_text(resolved, root);
        out.allowed_as = relative;
        add(std::move(relative));
    } else {
        // With a link "k" to "/etc" in the workspace, "k/hosts" adds "/etc/hosts", so a deny rule
        // can name the real place, while allowed_as stays absent.
        add(resolved.generic_string());
    }
    return out;
}

}  // namespace zelvor::core::permissions
