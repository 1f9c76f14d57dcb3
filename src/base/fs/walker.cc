#include "base/fs/walker.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/git_files.h"
#include "base/fs/ignore_rules.h"

namespace zelvor::base::fs {
namespace {

// Errors that only mean "there is no such ignore file here".
bool is_absent(int err) {
    return err == ENOENT || err == ENOTDIR || err == EISDIR || err == ELOOP || err == EINVAL;
}

void add_separator(std::string& s) {
    if (s.empty() || s.back() != '/') s += '/';
}

std::string parent_dir(const std::string& dir) {
    std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return dir.substr(0, slash);
}

std::string child_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    add_separator(out);
    out += name;
    return out;
}

using RulesPtr = std::shared_ptr<const IgnoreRules>;

// The git repository a directory belongs to, and where its work tree starts.
struct RepoContext {
    std::size_t prefix_len = 0;  // length of "<work tree>/" in the match path
    RulesPtr exclude;            // info/exclude, when read
};

// An ignore file of an ancestor of the root.
struct ParentRules {
    RulesPtr rules;
    std::size_t prefix_len = 0;
};

struct Frame {
    DirListing listing;
    std::size_t next = 0;
    std::size_t depth = 0;      // of this directory
    std::size_t path_len = 0;   // of the walker's path up to and including the "/" after this directory
    std::size_t match_len = 0;  // the same in the match path
    RulesPtr dot_ignore;
    RulesPtr git_ignore;
    std::shared_ptr<const RepoContext> repo;  // null outside any repository
    bool repo_root = false;                   // the work tree starts here: outer .gitignore files stop
    FileId id;                                // filled only when following links
};

// The fields of a frame that the ignore rules of its descendants read: a frame without its listing.
Frame scope_of(const Frame& f) {
    Frame out;
    out.depth = f.depth;
    out.path_len = f.path_len;
    out.match_len = f.match_len;
    out.dot_ignore = f.dot_ignore;
    out.git_ignore = f.git_ignore;
    out.repo = f.repo;
    out.repo_root = f.repo_root;
    out.id = f.id;
    return out;
}

}  // namespace

// A directory the walk is about to enter, with everything its ancestors contribute: their ignore
// rules and repositories, the root's ancestors' rules, the global rules. Immutable once made, so any
// thread may walk it.
struct WalkBranch {
    std::shared_ptr<const WalkOptions> opt;
    std::vector<Frame> frames;  // the ancestors' scopes, outermost first
    std::string path;           // the directory as the walk shows it
    std::string match;          // and as ignore rules see it
    std::size_t depth = 0;
    std::vector<ParentRules> parent_dot;
    std::vector<ParentRules> parent_git;
    std::shared_ptr<const RepoContext> outer_repo;
    bool root_is_work_tree = false;
    RulesPtr global;
};

std::string_view WalkEntry::file_name() const {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

struct Walker::Impl {
    std::string root;
    std::shared_ptr<const WalkOptions> opt;
    bool detached = false;  // a walker over one branch: it enters the branch's directory, no other
    bool branch_entered = false;
    bool started = false;
    bool done = false;

    // Entries of the directories being walked, outermost first; frames past `top` are kept only so
    // that their buffers can be reused.
    std::vector<Frame> frames;
    std::size_t top = 0;

    std::string path;   // the current entry's path as shown
    std::string match;  // the same path with the root canonicalised: what ignore rules are matched on
    WalkEntry entry;
    std::vector<WalkEntry> queued;  // error entries waiting to be handed out
    bool descend_pending = false;
    std::size_t descend_depth = 0;

    std::vector<ParentRules> parent_dot;  // ancestors' .ignore files, deepest first
    std::vector<ParentRules> parent_git;  // ancestors' .gitignore files, deepest first
    std::shared_ptr<const RepoContext> outer_repo;
    bool root_is_work_tree = false;
    bool global_loaded = false;
    RulesPtr global;

    bool uses_git() const { return opt->use_git_ignore || opt->use_git_exclude || opt->use_global_git_ignore; }

    const WalkEntry* error_entry(std::string where, std::size_t depth, Error error) {
        entry.path = std::move(where);
        entry.depth = depth;
        entry.type = FileType::other;
        entry.error = std::move(error);
        return &entry;
    }

    void queue_error(const std::string& where, std::size_t depth, Error error) {
        WalkEntry e;
        e.path = where;
        e.depth = depth;
        e.error = std::move(error);
        queued.push_back(std::move(e));
    }

    RulesPtr rules_from_text(std::optional<std::string> text) {
        if (!text) return nullptr;
        auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(*text));
        if (rules->empty()) return nullptr;
        return rules;
    }

    RulesPtr load_file(const std::string& file, bool follow, std::size_t depth) {
        int err = 0;
        auto text = read_small_file(file, follow, err);
        if (!text && !is_absent(err)) {
            queue_error(file, depth, Error::from_errno(err).context(fmt::format("Cannot read ignore file {}", file)));
        }
        return rules_from_text(std::move(text));
    }

    RulesPtr load_in(const Directory& dir, const char* name, bool follow, std::size_t depth) {
        int err = 0;
        auto text = dir.read_file(name, follow, err);
        if (!text && !is_absent(err)) {
            std::string file = path + name;  // `path` ends with "/" while a directory is being entered
            queue_error(file, depth, Error::from_errno(err).context(fmt::format("Cannot read ignore file {}", file)));
        }
        return rules_from_text(std::move(text));
    }

    std::shared_ptr<const RepoContext> make_repo(const std::string& work_tree, std::size_t prefix_len) {
        auto repo = std::make_shared<RepoContext>();
        repo->prefix_len = prefix_len;
        if (opt->use_git_exclude) {
            if (auto file = repository_exclude_file(work_tree)) repo->exclude = load_file(*file, true, 0);
        }
        return repo;
    }

    const IgnoreRules* global_rules() {
        if (!global_loaded) {
            global_loaded = true;
            if (auto file = global_excludes_file()) global = load_file(*file, true, 0);
        }
        return global.get();
    }

    // Finds the repository holding the root and the ignore files of the root's ancestors.
    void scan_ancestors(const std::string& canonical_root) {
        std::optional<std::string> work_tree;
        if (uses_git()) {
            for (std::string dir = canonical_root;; dir = parent_dir(dir)) {
                if (path_status(child_path(dir, ".git"), /*follow=*/false)) {
                    work_tree = dir;
                    break;
                }
                if (dir == "/") break;
            }
        }
        if (work_tree) {
            std::string prefix = *work_tree;
            add_separator(prefix);
            outer_repo = make_repo(*work_tree, prefix.size());
            root_is_work_tree = *work_tree == canonical_root;
        }
        if (!opt->use_parent_ignores || root_is_work_tree || canonical_root == "/") return;
        // Up to the work tree when inside one, else up to the file-system root.
        for (std::string dir = parent_dir(canonical_root);; dir = parent_dir(dir)) {
            std::string prefix = dir;
            add_separator(prefix);
            if (opt->use_ignore_files) {
                if (auto r = load_file(prefix + ".ignore", true, 0)) parent_dot.push_back({r, prefix.size()});
            }
            if (opt->use_git_ignore && outer_repo) {
                if (auto r = load_file(prefix + ".gitignore", false, 0)) parent_git.push_back({r, prefix.size()});
            }
            if (dir == "/" || (work_tree && dir == *work_tree)) break;
        }
    }

    // The entry's place beneath the root: "" for the root, else the path after the root's "/".
    std::string_view beneath_root(std::size_t depth) const {
        if (depth == 0 || top == 0) return {};
        return std::string_view(path).substr(frames[0].path_len);
    }

    Result<Directory> open_directory(std::size_t depth) const {
        if (!opt->root_dir) return Directory::open(path);
        return Directory::open_beneath(opt->root_dir->get(), beneath_root(depth), opt->follow_links || depth == 0);
    }

    // What the link at `path` leads to.
    Result<PathStatus> link_target_status(std::size_t depth) const {
        if (!opt->root_dir) return path_status(path, /*follow=*/true);
        return path_status_beneath(opt->root_dir->get(), beneath_root(depth), /*follow=*/true);
    }

    Result<PathStatus> root_status() const {
        if (!opt->root_dir) return path_status(root, /*follow=*/true);
        return open_file_status(opt->root_dir->get());
    }

    const WalkEntry* start() {
        started = true;
        done = true;
        auto status = root_status();
        if (!status) {
            return error_entry(root, 0, std::move(status).error().context(fmt::format("Cannot access {}", root)));
        }
        entry.path = root;
        entry.depth = 0;
        entry.type = status->type;
        entry.error.reset();
        if (status->type != FileType::dir) return &entry;

        done = false;
        path = root;
        auto canonical = canonical_path(root);
        match = canonical ? *canonical : root;
        scan_ancestors(match);
        if (!opt->max_depth || *opt->max_depth > 0) {
            descend_pending = true;
            descend_depth = 0;
        }
        return &entry;
    }

    // Enters the directory at `path`/`match` (the entry just handed out). Returns an error entry
    // when it cannot be read.
    const WalkEntry* descend(std::size_t depth) {
        auto dir = open_directory(depth);
        if (!dir) {
            return error_entry(path, depth,
                               std::move(dir).error().context(fmt::format("Cannot read directory {}", path)));
        }
        FileId id;
        if (opt->follow_links) {
            if (auto got = dir->id()) id = *got;
            for (std::size_t k = 0; k < top; ++k) {
                if (frames[k].id == id) {
                    std::string ancestor = path.substr(0, frames[k].path_len);
                    if (ancestor.size() > 1 && ancestor.back() == '/') ancestor.pop_back();
                    return error_entry(path, depth,
                                       Error(fmt::format("File system loop: {} leads back to {}", path, ancestor)));
                }
            }
        }
        if (frames.size() == top) frames.emplace_back();
        Frame& f = frames[top];
        f.listing.clear();
        if (auto read = dir->read_all(f.listing); !read) {
            return error_entry(path, depth,
                               std::move(read).error().context(fmt::format("Cannot read directory {}", path)));
        }
        f.next = 0;
        f.depth = depth;
        f.id = id;
        add_separator(path);
        add_separator(match);
        f.path_len = path.size();
        f.match_len = match.size();

        bool has_git = false, has_ignore = false, has_gitignore = false;
        for (std::size_t k = 0; k < f.listing.size(); ++k) {
            std::string_view name = f.listing.name(f.listing[k]);
            if (name.size() < 4 || name[0] != '.') continue;
            has_git = has_git || name == ".git";
            has_ignore = has_ignore || name == ".ignore";
            has_gitignore = has_gitignore || name == ".gitignore";
        }
        if (depth == 0) {
            f.repo = outer_repo;
            f.repo_root = root_is_work_tree;
        } else {
            f.repo = frames[top - 1].repo;
            f.repo_root = false;
            if (has_git && uses_git()) {
                // A repository nested in the walk: its own rules replace the outer repository's.
                std::string work_tree = path.substr(0, path.size() - 1);
                f.repo = make_repo(work_tree, f.match_len);
                f.repo_root = true;
            }
        }
        f.dot_ignore = opt->use_ignore_files && has_ignore ? load_in(*dir, ".ignore", true, depth) : nullptr;
        // git does not follow a symbolic link in place of a .gitignore.
        f.git_ignore =
            opt->use_git_ignore && f.repo && has_gitignore ? load_in(*dir, ".gitignore", false, depth) : nullptr;
        if (opt->sort_by_name) f.listing.sort_by_name();
        ++top;
        return nullptr;
    }

    // Sources from strongest to weakest; the first that has a matching rule decides.
    bool ignored(bool is_dir) {
        const auto verdict = [&](const IgnoreRules& rules, std::size_t prefix_len) {
            return rules.match(std::string_view(match).substr(prefix_len), is_dir);
        };
        if (opt->use_ignore_files) {
            for (std::size_t k = top; k-- > 0;) {
                if (!frames[k].dot_ignore) continue;
                if (auto m = verdict(*frames[k].dot_ignore, frames[k].match_len); m != IgnoreMatch::none) {
                    return m == IgnoreMatch::ignore;
                }
            }
            for (const auto& p : parent_dot) {
                if (auto m = verdict(*p.rules, p.prefix_len); m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
            }
        }
        const Frame& parent = frames[top - 1];
        if (!parent.repo) return false;
        if (opt->use_git_ignore) {
            bool reached_work_tree = false;
            for (std::size_t k = top; k-- > 0 && !reached_work_tree;) {
                reached_work_tree = frames[k].repo_root;
                if (!frames[k].git_ignore) continue;
                if (auto m = verdict(*frames[k].git_ignore, frames[k].match_len); m != IgnoreMatch::none) {
                    return m == IgnoreMatch::ignore;
                }
            }
            if (!reached_work_tree) {
                for (const auto& p : parent_git) {
                    if (auto m = verdict(*p.rules, p.prefix_len); m != IgnoreMatch::none) {
                        return m == IgnoreMatch::ignore;
                    }
                }
            }
        }
        if (parent.repo->exclude) {
            if (auto m = verdict(*parent.repo->exclude, parent.repo->prefix_len); m != IgnoreMatch::none) {
                return m == IgnoreMatch::ignore;
            }
        }
        if (opt->use_global_git_ignore) {
            if (const IgnoreRules* rules = global_rules()) {
                return verdict(*rules, parent.repo->prefix_len) == IgnoreMatch::ignore;
            }
        }
        return false;
    }

    std::shared_ptr<const WalkBranch> detach() {
        if (!descend_pending) return nullptr;
        descend_pending = false;
        if (uses_git() && opt->use_global_git_ignore) global_rules();  // loaded once, before threads share it
        auto b = std::make_shared<WalkBranch>();
        b->opt = opt;
        b->frames.reserve(top);
        for (std::size_t k = 0; k < top; ++k) b->frames.push_back(scope_of(frames[k]));
        b->path = path;
        b->match = match;
        b->depth = descend_depth;
        b->parent_dot = parent_dot;
        b->parent_git = parent_git;
        b->outer_repo = outer_repo;
        b->root_is_work_tree = root_is_work_tree;
        b->global = global;
        return b;
    }

    void start_at(const WalkBranch& b) {
        opt = b.opt;
        detached = true;
        started = true;
        frames = b.frames;
        top = frames.size();
        path = b.path;
        match = b.match;
        parent_dot = b.parent_dot;
        parent_git = b.parent_git;
        outer_repo = b.outer_repo;
        root_is_work_tree = b.root_is_work_tree;
        global_loaded = true;
        global = b.global;
        descend_pending = true;
        descend_depth = b.depth;
    }

    const WalkEntry* next() {
        if (!queued.empty()) {
            entry = std::move(queued.front());
            queued.erase(queued.begin());
            return &entry;
        }
        if (!started) return start();
        if (done) return nullptr;
        if (descend_pending && detached && branch_entered) {
            descend_pending = false;  // a directory in the branch: entered only by a walker of its own
        }
        if (descend_pending) {
            descend_pending = false;
            branch_entered = true;
            if (const WalkEntry* failed = descend(descend_depth)) return failed;
            if (!queued.empty()) return next();
        }
        while (top > 0) {
            Frame& f = frames[top - 1];
            if (f.next == f.listing.size()) {
                --top;
                continue;
            }
            const DirListing::Entry& e = f.listing[f.next++];
            std::string_view name = f.listing.name(e);
            if (!opt->include_hidden && name.front() == '.') continue;
            path.resize(f.path_len);
            path += name;
            match.resize(f.match_len);
            match += name;
            const std::size_t depth = f.depth + 1;

            FileType type = e.type;
            std::optional<Error> link_error;
            if (type == FileType::symlink && opt->follow_links) {
                if (auto target = link_target_status(depth)) {
                    type = target->type;
                } else {
                    link_error = std::move(target).error();
                }
            }
            const bool is_dir = type == FileType::dir;
            if (ignored(is_dir)) continue;
            if (link_error) {
                return error_entry(path, depth,
                                   std::move(*link_error).context(fmt::format("Cannot follow symbolic link {}", path)));
            }
            if (!is_dir && opt->file_filter && !opt->file_filter(name)) continue;

            entry.path = path;
            entry.depth = depth;
            entry.type = type;
            entry.error.reset();
            if (is_dir && (!opt->max_depth || depth < *opt->max_depth)) {
                descend_pending = true;
                descend_depth = depth;
            }
            return &entry;
        }
        done = true;
        return nullptr;
    }
};

Walker::Walker(std::string root, WalkOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->root = std::move(root);
    impl_->opt = std::make_shared<const WalkOptions>(std::move(options));
}

Walker::Walker(const std::shared_ptr<const WalkBranch>& branch) : impl_(std::make_unique<Impl>()) {
    impl_->start_at(*branch);
}

std::shared_ptr<const WalkBranch> Walker::detach() { return impl_->detach(); }

Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

const WalkEntry* Walker::next() { return impl_->next(); }

}  // namespace zelvor::base::fs
