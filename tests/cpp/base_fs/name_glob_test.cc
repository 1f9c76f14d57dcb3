/*
 * Runs single file names against compiled globs, and feeds malformed globs to the compiler to see
 * how they are refused. Both tests loop over a table, and each row starts with its own
 * NameGlob::compile, so rows share no state. Good rows go on to matches(); bad rows must stop at
 * compile() with an exact message and the invalid_input kind.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs/name_glob.h"

namespace zelvor::base::fs {
namespace {

struct NameCase {
    std::string_view glob;
    std::string_view name;
    bool expected;
};

// Braces nest: `{a,{b,c}d}x` stands for ax, bdx and cdx, so cx fails. A `]` straight after `[` is
// a member of the class, so `[]]` matches one `]`. The last name ends in y where the glob wants z,
// a mismatch that sends a naive backtracking matcher through a huge number of splits.
const NameCase kNameCases[] = {
    {"*.rs", "main.rs", true},
    {"*.rs", ".rs", true},
    {"*.rs", ".hidden.rs", true},
    {"*.rs", "main.rsx", false},
    {"*.rs", "main.RS", false},  // case-sensitive
    {"*", "", true},
    {"main.?s", "main.rs", true},
    {"?.txt", "\xC3\xA9.txt", true},  // "?" takes one character, not one byte
    {"?.txt", "ab.txt", false},
    {"[a-c]*", "beta", true},
    {"[a-c]*", "delta", false},
    {"[!a-c]*", "delta", true},
    {"[!a-c]*", "beta", false},
    {"[^a]", "^", true},  // "^" does not negate here
    {"[^a]", "b", false},
    {"[*?[]x", "*x", true},
    {"[*?[]x", "?x", true},
    {"[*?[]x", "ax", false},
    {"[]]", "]", true},
    {"[\xC3\xA0-\xC3\xBF]x", "\xC3\xA9x", true},
    {"*.{ts,tsx}", "a.ts", true},
    {"*.{ts,tsx}", "a.tsx", true},
    {"*.{ts,tsx}", "a.js", false},
    {"{Makefile,*.mk}", "Makefile", true},
    {"{Makefile,*.mk}", "rules.mk", true},
    {"{a,{b,c}d}x", "cdx", true},
    {"{a,{b,c}d}x", "cx", false},
    {"{,pre}fix", "fix", true},
    {"{[ab],c}", "b", true},
    {"a,b", "a,b", true},  // outside braces "," and "}" are literal
    {"a}", "a}", true},
    {"src/*.rs", "main.rs", false},  // a directory part never matches a file name
    {"**", "any.name", true},
    {"a*b*c*d*e*f*g*h*z", std::string_view("abcdefghabcdefghabcdefghabcdefghabcdefghabcdefghy"), false},
};

TEST(NameGlob, MatchesFileNames) {
    for (const auto& c : kNameCases) {
        SCOPED_TRACE(::testing::Message() << "glob \"" << c.glob << "\" name \"" << c.name << "\"");
        auto glob = NameGlob::compile(c.glob);
        ASSERT_TRUE(glob) << glob.error().message();
        EXPECT_EQ(glob->matches(c.name), c.expected);
    }
}

struct BadGlob {
    std::string_view glob;
    std::string_view message;
};

TEST(NameGlob, RejectsInvalidGlobsWithPosition) {
    // Positions count from 0: in `{a,{b}` the inner brace is closed, so the outer one at 0 is
    // named, while `x[z-a]` points at the z, at 2. Eleven pairs make 2^11 = 2048 alternatives; ten
    // would make exactly 1024.
    const BadGlob kBad[] = {
        {"*.[ch", "Pattern syntax error near position 2: unclosed character class \"[\""},
        {"[]", "Pattern syntax error near position 0: unclosed character class \"[\""},
        {"*.{ts,tsx", "Pattern syntax error near position 2: unclosed \"{\""},
        {"{a,{b}", "Pattern syntax error near position 0: unclosed \"{\""},
        {"x[z-a]", "Pattern syntax error near position 2: invalid character range"},
        {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",
         "Pattern syntax error near position 0: more than 1024 alternatives"},
    };
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.glob);
        auto glob = NameGlob::compile(c.glob);
        ASSERT_FALSE(glob);
        EXPECT_EQ(glob.error().message(), c.message);
        EXPECT_EQ(glob.error().kind(), ErrorKind::invalid_input);
    }
}

}  // namespace
}  // namespace zelvor::base::fs
