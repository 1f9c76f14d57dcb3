// base/fs — the glob tool's pattern over the file system: compile once, then walk only the
// directories the pattern can reach.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/fs/dir_reader.h"
#include "base/fs/glob_pattern.h"

namespace zelvor::base::fs {

struct GlobMatch {
    std::string path;  // the pattern's literal parts as written, joined with the matched names
    FileType type = FileType::other;  // of the entry itself; a link is reported as a link
};

class PathGlob {
public:
    // Case-sensitive. Each "/"-separated component matches one directory level: "*" and "?" never
    // cross "/", but match a leading "." like any other character. "**" as a whole component spans
    // any number of levels, zero included. "[...]" matches one character of a class (ranges allowed,
    // "[!...]" negates); inside brackets a metacharacter stands for itself. "." components are
    // dropped; a trailing "/" matches directories only. An absolute pattern walks from "/", a
    // relative one from the working directory.
    // Errors read "Pattern syntax error near position {}: {}".
    static Result<PathGlob> compile(std::string_view pattern);

    // Whether `path` matches, without looking at the file system. A `path` ending in "/" counts as
    // a directory.
    bool matches(std::string_view path) const;

    // Finds every existing match: files, directories, links and others alike, each once. Linked
    // directories are entered for explicit components, never by "**", so the walk always ends.
    // `on_match` returns false to stop the walk. A directory that cannot be read, or an entry that
    // cannot be looked up, goes to `on_error` and is skipped; a directory that does not exist simply
    // holds no matches. Every look-up and listing goes through `access`.
    void walk(const std::function<bool(const GlobMatch&)>& on_match, const std::function<void(const Error&)>& on_error,
              const FsAccess& access = plain_fs_access()) const;

private:
    using States = std::vector<std::uint32_t>;
    States closure(States states) const;
    States step(const States& states, std::string_view name, bool entering_link) const;
    // The same as step(), into `out`, with `scratch` as working room: no allocation once both have grown.
    void step_into(const States& states, std::string_view name, bool entering_link, States& scratch,
                   States& out) const;
    void closure_into(const States& sorted, States& out) const;
    bool accepts(const States& states) const;
    bool alive(const States& states) const;

    bool absolute_ = false;
    bool dir_only_ = false;
    std::vector<PatternComponent> components_;
};

}  // namespace zelvor::base::fs
