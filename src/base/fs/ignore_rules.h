// base/fs — the rules of one ignore file (.gitignore, .ignore, info/exclude, the user's excludes
// file), read and matched with the meaning git gives them.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/fs/glob_pattern.h"

namespace zelvor::base::fs {

enum class IgnoreMatch {
    none,    // no rule matches
    ignore,  // the last matching rule excludes the path
    allow,   // the last matching rule is a "!" rule that re-includes it
};

class IgnoreRules {
public:
    // Reads the text of an ignore file. Never fails: a line that can never match (an unclosed
    // bracket, a dangling "\") is dropped, as git drops it.
    static IgnoreRules parse(std::string_view text);

    // The verdict of the last rule matching `path`, which is relative to the ignore file's directory,
    // '/'-separated, without a leading "/". `is_dir` says whether the path names a directory.
    // Whether a parent directory is excluded is the caller's business (the walker never enters one).
    IgnoreMatch match(std::string_view path, bool is_dir) const;

    bool empty() const { return rules_.empty(); }
    std::size_t size() const { return rules_.size(); }

private:
    struct Rule {
        bool negated = false;
        bool dir_only = false;
        bool base_name_only = false;            // no "/" in the pattern: match the last component
        SegmentPattern name;                    // when base_name_only
        std::vector<PatternComponent> path;     // otherwise, anchored at the file's directory
        // Levels the path rule needs: at least `min_levels`, exactly that many without "**". Lets
        // most rules be skipped without matching.
        std::size_t min_levels = 0;
        bool fixed_levels = true;
    };
    std::vector<Rule> rules_;
};

}  // namespace zelvor::base::fs
