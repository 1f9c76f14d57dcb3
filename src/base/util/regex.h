// base/util — regular expressions with guaranteed linear-time matching, safe for patterns that
// come from a model or a user: no back-references, no look-around.
// Uses: RE2 (kept out of this header), base/error.
//
// Patterns and subjects are UTF-8. The classes \d, \s, \w and the boundary \b are ASCII-only;
// a pattern that needs Unicode classes writes them as \p{..}: \p{L} letters, \p{N} digits,
// \p{Z} separators, [\p{L}\p{N}_] word characters. Offsets are byte offsets into the subject.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"

namespace re2 {
class RE2;
}

namespace zelvor::base::util {

struct RegexOptions {
    bool case_insensitive = false;
    bool multiline = false;  // "^" and "$" also match at line starts and ends
    bool dot_nl = false;     // "." also matches "\n"
    bool literal = false;    // the pattern is plain text, no operators
};

struct MatchSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - start; }
    std::string_view in(std::string_view subject) const { return subject.substr(start, end - start); }
    friend bool operator==(const MatchSpan&, const MatchSpan&) = default;
};

struct RegexMatch {
    MatchSpan span;  // the whole match
    // Capture groups 1..n in pattern order; nothing for a group that took no part in the match.
    std::vector<std::optional<MatchSpan>> groups;
};

// A compiled expression. Copies share it; every operation is const and safe to call from many
// threads at once.
class Regex {
public:
    // A pattern that does not compile is an invalid_input error whose message is the engine's
    // own description of the problem.
    static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

    const std::string& pattern() const { return pattern_; }
    int group_count() const;

    // Whether the expression matches anywhere in `subject`.
    bool is_match(std::string_view subject) const;
    // A match covering the whole of `subject`, or nothing.
    std::optional<RegexMatch> full_match(std::string_view subject) const;
    // The leftmost match starting at or after byte `from`; what precedes `from` still counts as
    // context for "^" and "\b".
    std::optional<RegexMatch> search(std::string_view subject, std::size_t from = 0) const;
    // All non-overlapping matches, left to right. After an empty match the search goes on one
    // character later, and an empty match right where the previous match ended is not reported.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Every match of find_all replaced by `replacement`, taken literally (no group references).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    Regex(std::string pattern, std::shared_ptr<const re2::RE2> re)
        : pattern_(std::move(pattern)), re_(std::move(re)) {}
    std::optional<RegexMatch> match_at(std::string_view subject, std::size_t from, bool anchor_both) const;

    std::string pattern_;
    std::shared_ptr<const re2::RE2> re_;
};

}  // namespace zelvor::base::util
