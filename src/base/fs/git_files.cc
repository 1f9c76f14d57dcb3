/*
 * Works out where git's exclude files outside the tracked tree are: the user's global one and the
 * one inside the repository's git directory. For the global file it runs ConfigReader over up to
 * two config files and falls back to a default path when neither sets the key. For the repository
 * file it starts at ".git" and follows the pointers that linked work trees and submodules leave
 * there. Both return a path without checking that it exists, so callers must cope with a missing
 * file.
 */
#include "base/fs/git_files.h"

#include <cctype>

#include "base/fs/dir_reader.h"

namespace zelvor::base::fs {
namespace {

// A newline is left out because it ends an entry in the config; '\r' is included so that CRLF
// files read the same.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

// A small reader of git's config syntax: sections, keys, quoted values, escapes, comments and
// line continuations. It only looks for one key, so anything it does not understand is skipped.
class ConfigReader {
public:
    // Keeps only a view, so the text must outlive the reader.
    explicit ConfigReader(std::string_view text) : s_(text) {}

    // Makes one pass from i_ to the end, so a reader serves a single call. Section and key must be
    // given in lower case, since the names read from the text are lowered before the comparison.
    std::optional<std::string> find(std::string_view section, std::string_view key) {
        std::optional<std::string> found;
        std::string current;
        while (i_ < s_.size()) {
            skip_blanks();
            if (i_ >= s_.size()) break;
            char c = s_[i_];
            if (c == '\n') {
                ++i_;
            } else if (c == '#' || c == ';') {
                skip_line();
            } else if (c == '[') {
                // The loop goes on right after the bracket, so a key on the same line as its
                // section header is read too.
                current = read_section();
            } else if (std::isalpha(static_cast<unsigned char>(c))) {
                std::string name = read_key();
                skip_blanks();
                std::optional<std::string> value;
                if (i_ < s_.size() && s_[i_] == '=') {
                    ++i_;
                    value = read_value();
                } else {
                    skip_line();  // a bare key is a boolean true; not what we look for
                }
                // Later matches overwrite earlier ones, so the last setting in the text wins, even
                // when its value is empty.
                if (value && current == section && name == key) found = std::move(value);
            } else {
                skip_line();
            }
        }
        return found;
    }

private:
    void skip_blanks() {
        while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    }
    void skip_line() {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }

    // "[core]" gives "core"; a subsection ("[remote \"x\"]") gives a name no plain key matches.
    std::string read_section() {
        std::size_t close = s_.find(']', i_);
        if (close == std::string_view::npos) {
            // Without a closing bracket, no later key can be assigned to a section, so reading
            // ends here and keeps what was found before.
            i_ = s_.size();
            return {};
        }
        std::string_view inside = s_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
        std::string name = trim(inside);
        // `[core "x"]` lands here, so an excludesfile under it is not mistaken for one in [core].
        if (name.find_first_of(" \t\"") != std::string::npos) return "\x01subsection";
        return lowered(name);
    }

    // find() calls this only at a letter, so the key is never empty. "excludesFile" comes back as
    // "excludesfile".
    std::string read_key() {
        std::size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-')) ++i_;
        return lowered(s_.substr(start, i_ - start));
    }

    // Starts after the "=" and returns the value with quotes removed and escapes resolved. `a  b
    // # note` gives "a  b", and `"x "` keeps its inner blank.
    std::string read_value() {
        std::string out;
        // Unquoted blanks are counted, not written, until another character follows; those at the
        // end of the value are thus dropped. Each one written comes out as a space, even if it was
        // a tab.
        std::size_t pending_blanks = 0;
        bool quoted = false;
        skip_blanks();
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '\n') {
                if (quoted) return out;  // unterminated quote; take what we have
                break;
            }
            if (!quoted && (c == '#' || c == ';')) {
                // Stops at the newline without consuming it; find() steps over it on its next
                // turn.
                skip_line();
                break;
            }
            if (!quoted && is_blank(c)) {
                ++pending_blanks;
                continue;
            }
            out.append(pending_blanks, ' ');
            pending_blanks = 0;
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i_ < s_.size()) {
                char e = s_[i_++];
                switch (e) {
                    case '\n': break;  // line continuation
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'b': out += '\b'; break;
                    // Covers `\"` and `\\`, which stand for the character after the backslash; an
                    // escaped quote does not switch `quoted`.
                    default: out += e; break;
                }
            } else {
                out += c;
            }
        }
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Treats an empty variable as unset, so XDG_CONFIG_HOME="" falls back to the directory under HOME.
std::optional<std::string> non_empty_env(const char* name) {
    auto v = env_var(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Drops the error: a config file that is missing and one that cannot be read both count as absent.
std::optional<std::string> read_text(const std::string& path) {
    int err = 0;
    return read_small_file(path, /*follow=*/true, err);
}

std::string joined_path(const std::string& dir, std::string_view relative) {
    // An absolute path stands on its own; only a relative one is placed under `dir`.
    if (!relative.empty() && relative.front() == '/') return std::string(relative);
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += relative;
    return out;
}

}  // namespace

std::optional<std::string> core_excludes_file_in_config(std::string_view config_text) {
    return ConfigReader(config_text).find("core", "excludesfile");
}

std::optional<std::string> global_excludes_file() {
    std::optional<std::string> home = non_empty_env("HOME");
    std::optional<std::string> git_config_dir;
    if (auto xdg = non_empty_env("XDG_CONFIG_HOME")) {
        git_config_dir = *xdg + "/git";
    } else if (home) {
        git_config_dir = *home + "/.config/git";
    }

    // Later files win, as in git: the XDG file first, then ~/.gitconfig.
    std::optional<std::string> setting;
    if (git_config_dir) {
        if (auto text = read_text(*git_config_dir + "/config")) {
            // A file that lacks the key leaves the setting from the earlier file in place.
            if (auto v = core_excludes_file_in_config(*text)) setting = std::move(v);
        }
    }
    if (home) {
        if (auto text = read_text(*home + "/.gitconfig")) {
            if (auto v = core_excludes_file_in_config(*text)) setting = std::move(v);
        }
    }
    if (setting) {
        // An empty value switches the global file off; it does not bring back the default path
        // below.
        if (setting->empty()) return std::nullopt;
        if (*setting == "~" || setting->substr(0, 2) == "~/") {
            if (!home) return std::nullopt;
            // Drops only the "~": with HOME "/h", "~/x" becomes "/h/x" and a lone "~" becomes
            // "/h".
            return *home + setting->substr(1);
        }
        return setting;
    }
    // Reached only when neither config file sets the key.
    if (git_config_dir) return *git_config_dir + "/ignore";
    return std::nullopt;
}

std::optional<std::string> repository_exclude_file(const std::string& work_tree) {
    std::string dot_git = joined_path(work_tree, ".git");
    auto status = path_status(dot_git, /*follow=*/true);
    if (!status) return std::nullopt;
    std::string git_dir;
    if (status->type == FileType::dir) {
        git_dir = dot_git;
    } else if (status->type == FileType::file) {
        // A linked work tree or submodule: ".git" names the real git directory.
        auto text = read_text(dot_git);
        if (!text || text->substr(0, 7) != "gitdir:") return std::nullopt;
        // The path may be relative to the work tree, and the blank after the colon and the final
        // newline must go. With work tree "/w", "gitdir: ../r/m\n" gives "/w/../r/m".
        git_dir = joined_path(work_tree, trim(std::string_view(*text).substr(7)));
    } else {
        return std::nullopt;
    }
    // Linked work trees keep info/ in the shared directory.
    if (auto common = read_text(joined_path(git_dir, "commondir"))) {
        std::string rel = trim(*common);
        // A relative entry counts from the git directory: "../.." in "/r/.git/worktrees/w" gives
        // "/r/.git/worktrees/w/../..", which the system resolves to "/r/.git". Without a usable
        // commondir file, git_dir stays as it was.
        if (!rel.empty()) git_dir = joined_path(git_dir, rel);
    }
    return joined_path(git_dir, "info/exclude");
}

}  // namespace zelvor::base::fs
