// base/fs — directory walking and path matching for the file tools.
// Owns: Walker (a gitignore-aware depth-first walk whose directories can be handed to other
// threads), IgnoreRules, the file-system glob (PathGlob) and the file-name glob (NameGlob), and the
// small POSIX seam under them.
// Not here: the tools that print results (core/tools), workspace confinement (common/).
// Uses: base/error only.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/fs/beneath.h"
#include "base/fs/dir_reader.h"

namespace zelvor::base::fs {

struct WalkOptions {
    bool include_hidden = false;  // names starting with "." (the root itself is always walked)
    bool follow_links = false;    // enter linked directories; loops are reported, not followed
    std::optional<std::size_t> max_depth;  // 0: the root alone; 1: its entries; ...
    bool sort_by_name = false;    // entries of each directory in byte order of their names

    // Ignore rules, each switchable on its own.
    bool use_ignore_files = true;      // `.ignore` files, anywhere
    bool use_git_ignore = true;        // `.gitignore` files, inside a git repository only
    bool use_git_exclude = true;       // the repository's info/exclude
    bool use_global_git_ignore = true; // the user's global excludes file (core.excludesFile)
    bool use_parent_ignores = true;    // ignore files of the root's ancestors, up to the repository root

    // The root directory, already open (by whoever checked where it is). When set, the walk never
    // leaves it: the root is this directory (`root` only says how paths are shown), and every
    // directory below is opened beneath it (base/fs/beneath.h), so a directory swapped for a link
    // while the walk runs cannot take it elsewhere. Without follow_links no link is followed at all.
    std::shared_ptr<const UniqueFd> root_dir;

    // Called with the file name of every entry that is not a directory; false leaves it out.
    // Directories are always entered. Not applied to a root that is itself a file.
    std::function<bool(std::string_view file_name)> file_filter;

    // Turns all five ignore sources on or off together.
    WalkOptions& set_ignore_rules(bool on) {
        use_ignore_files = use_git_ignore = use_git_exclude = use_global_git_ignore = use_parent_ignores = on;
        return *this;
    }
};

struct WalkEntry {
    std::string path;        // the root as given, joined with the entry's relative path by "/"
    std::size_t depth = 0;   // 0 for the root
    FileType type = FileType::other;  // with follow_links, the type of a link's target
    std::optional<Error> error;       // set on an error entry: `path` names what could not be read

    bool is_error() const { return error.has_value(); }
    std::string_view file_name() const;
};

// A directory a walk was about to enter, detached from it (see Walker::detach).
struct WalkBranch;

// Walks a directory tree depth first, each directory's entries right after the directory itself.
//
//     Walker walker(root, options);
//     while (const WalkEntry* entry = walker.next()) { ... }
//
// The root comes first (depth 0); ignore rules and the file filter never apply to it, so a root
// that is a file yields just that file, and a root inside an ignored directory is still walked.
// A missing root yields one error entry. A walk confined to an open root directory (root_dir) gives
// the paths of its entries as `root` joined with their place beneath it.
// Directories that cannot be read, ignore files that exist but cannot be read and, when following
// links, broken links and loops come out as error entries; the walk goes on after them.
//
// Ignore rules, strongest first: `.ignore`, then `.gitignore`, then info/exclude, then the global
// file; within one kind the deepest file decides, within one file the last matching rule. An
// excluded directory is not entered, so nothing below it can be re-included.
class Walker {
public:
    explicit Walker(std::string root, WalkOptions options = {});
    // Walks the entries of a detached directory exactly as the walk it came from would have, but
    // enters none of the directories among them: each can be detached in turn. Several such walkers
    // may run on different threads at once.
    explicit Walker(const std::shared_ptr<const WalkBranch>& branch);
    Walker(Walker&&) noexcept;
    Walker& operator=(Walker&&) noexcept;
    ~Walker();

    // The next entry, or nullptr when the walk is over. It stays valid until the next call.
    const WalkEntry* next();

    // When the entry just handed out is a directory the walk would enter next, takes it out of this
    // walk: the walk goes on with the entry after it, and the directory's own entries are left to a
    // Walker made from the branch. Null otherwise (and the walk is unchanged).
    std::shared_ptr<const WalkBranch> detach();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::base::fs
