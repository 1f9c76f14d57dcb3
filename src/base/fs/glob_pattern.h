// base/fs — the wildcard engine under the ignore rules and both globs: parses "*", "?", bracket
// classes (and, where the dialect has them, escapes, POSIX classes and "{a,b}") and matches one path
// component at a time. Matching is linear in pattern × name; no input can make it blow up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"

namespace zelvor::base::fs {

// What a dialect accepts. Each matcher of this folder fixes its own.
struct GlobSyntax {
    bool backslash_escapes = false;        // "\x" stands for a literal x
    bool caret_negates = false;            // "[^...]" negates like "[!...]"
    bool posix_classes = false;            // "[[:alpha:]]" and friends (ASCII)
    bool braces = false;                   // "{a,b}" alternation; only without component splitting
    bool split_components = false;         // "/" outside brackets separates path components
    bool utf8 = false;                     // "?" and classes take one UTF-8 character, not one byte
    bool reversed_range_is_error = true;   // "[z-a]": an error, or else a range that matches nothing
};

// One compiled component: matches a single name (no "/" in it).
class SegmentPattern {
public:
    bool matches(std::string_view name) const;
    // True when the pattern has no wildcard; `literal()` is then the one name it matches.
    bool is_literal() const { return shape_ == Shape::literal; }
    const std::string& literal() const { return literals_; }

private:
    friend class SegmentBuilder;
    enum class Op : std::uint8_t { literal, any, star, cls };
    struct Token {
        Op op;
        std::uint32_t index = 0;  // literal: offset into literals_; cls: index into classes_
        std::uint32_t size = 0;   // literal: byte count
    };
    struct CharClass {
        bool negated = false;
        std::uint32_t posix = 0;  // bit set of POSIX classes
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    enum class Shape : std::uint8_t { general, literal, prefix, suffix, anything };

    bool match_general(std::string_view s) const;
    bool class_matches(const CharClass& c, char32_t ch) const;

    std::vector<Token> tokens_;
    std::string literals_;
    std::vector<CharClass> classes_;
    Shape shape_ = Shape::literal;
    bool utf8_ = false;
};

// One "/"-separated component of a compiled pattern.
struct PatternComponent {
    enum class Kind : std::uint8_t {
        segment,     // matches one level by `segment`
        any_levels,  // "**": any number of levels, zero included
        one_level,   // any single level
    };
    Kind kind = Kind::segment;
    SegmentPattern segment;
    std::string text;              // the component as written
    std::size_t position = 0;      // byte offset of the component in the pattern
    bool adjacent_stars = false;   // "**" inside a longer component
};

// Splits `pattern` at "/" outside brackets (or keeps it whole without `split_components`) and
// compiles each piece. A component made only of two or more "*" becomes `any_levels`.
// Errors read "Pattern syntax error near position {}: {}".
Result<std::vector<PatternComponent>> compile_components(std::string_view pattern, const GlobSyntax& syntax);

// Compiles a pattern without component splitting, expanding "{a,b}" into alternatives (at most
// `max_alternatives`, so a pattern cannot ask for an exponential number of them).
Result<std::vector<SegmentPattern>> compile_alternatives(std::string_view pattern, const GlobSyntax& syntax,
                                                         std::size_t max_alternatives);

// Matches a '/'-separated relative path against components, where `any_levels` takes any number of
// path components and every other component exactly one.
bool match_path_components(const std::vector<PatternComponent>& components, std::string_view path);

// The number of bytes of the character starting at `s[i]`: 1 for ASCII and invalid bytes.
std::size_t utf8_char_length(std::string_view s, std::size_t i);

}  // namespace zelvor::base::fs
