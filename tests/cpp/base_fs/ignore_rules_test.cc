#include <string_view>

#include <gtest/gtest.h>

#include "base/fs/ignore_rules.h"

namespace zelvor::base::fs {
namespace {

constexpr auto none = IgnoreMatch::none;
constexpr auto ignore = IgnoreMatch::ignore;
constexpr auto allow = IgnoreMatch::allow;
constexpr bool dir = true;
constexpr bool file = false;

struct RuleCase {
    std::string_view rules;
    std::string_view path;  // relative to the ignore file's directory
    bool is_dir;
    IgnoreMatch expected;
};

const RuleCase kRuleCases[] = {
    // A pattern without "/" matches a name at any depth, files and directories alike.
    {"foo", "foo", file, ignore},
    {"foo", "a/b/foo", file, ignore},
    {"foo", "a/foo", dir, ignore},
    {"foo", "foobar", file, none},
    {"foo", "foo/bar", file, none},  // the walker never enters an ignored foo/
    // A leading "/" anchors to the ignore file's directory.
    {"/foo", "foo", file, ignore},
    {"/foo", "a/foo", file, none},
    // A "/" in the middle anchors too.
    {"doc/frotz", "doc/frotz", dir, ignore},
    {"doc/frotz", "a/doc/frotz", dir, none},
    {"a/*.o", "a/x.o", file, ignore},
    {"a/*.o", "a/b/x.o", file, none},
    {"foo/*", "foo/bar", file, ignore},
    {"foo/*", "foo/bar/baz", file, none},
    // A trailing "/" matches directories only, and without another "/" at any depth.
    {"build/", "build", dir, ignore},
    {"build/", "src/build", dir, ignore},
    {"build/", "build", file, none},
    {"doc/frotz/", "doc/frotz", dir, ignore},
    {"doc/frotz/", "doc/frotz", file, none},
    // "*" and "?" stop at "/"; "*" takes a leading dot.
    {"*.o", "x.o", file, ignore},
    {"*.o", "a/b/x.o", file, ignore},
    {"*.o", "x.oo", file, none},
    {"*", ".hidden", file, ignore},
    {"a*", "a", file, ignore},
    {"x/a*b", "x/a/b", file, none},
    {"fo?", "foo", file, ignore},
    {"fo?", "fo", file, none},
    {"x/a?b", "x/a/b", file, none},
    {"?.txt", "\xC3\xA9.txt", file, none},  // bytes, not characters
    {"??.txt", "\xC3\xA9.txt", file, ignore},
    // Bracket classes.
    {"[a-c]at", "bat", file, ignore},
    {"[a-c]at", "dat", file, none},
    {"[!a-c]at", "dat", file, ignore},
    {"[!a-c]at", "bat", file, none},
    {"[^a-c]at", "dat", file, ignore},
    {"[]]x", "]x", file, ignore},
    {"[!]]x", "]x", file, none},
    {"[a-]", "-", file, ignore},
    {"[[:digit:]]x", "7x", file, ignore},
    {"[[:digit:]]x", "ax", file, none},
    {"[[:upper:][:digit:]]", "Q", file, ignore},
    {"[[:nope:]]", "n", file, none},  // an unknown class makes the rule void
    {"[abc", "[abc", file, none},     // so does an unclosed bracket
    {"x[a/b]y", "xay", file, ignore}, // a "/" inside brackets does not split the pattern
    {"[z-a]x", "mx", file, none},
    {"[z-ab]x", "bx", file, ignore},
    // "**".
    {"**/foo", "foo", file, ignore},
    {"**/foo", "a/b/foo", file, ignore},
    {"**/foo/bar", "x/foo/bar", file, ignore},
    {"**/foo/bar", "foo/x/bar", file, none},
    {"abc/**", "abc/x", file, ignore},
    {"abc/**", "abc/x/y", file, ignore},
    {"abc/**", "abc", dir, none},
    {"a/**/b", "a/b", file, ignore},
    {"a/**/b", "a/x/y/b", file, ignore},
    {"a/**/b", "a/xb", file, none},
    {"a/**/b", "b", file, none},
    {"a**b", "aXYb", file, ignore},      // not a whole component: a plain "*"
    {"x/a**b", "x/a/b", file, none},
    {"/**", "any/thing", file, ignore},
    {"**/", "deep/dir", dir, ignore},
    {"**/", "deep/file", file, none},
    // Comments, escapes and white space.
    {"#foo", "#foo", file, none},
    {"\\#foo", "#foo", file, ignore},
    {"\\!foo", "!foo", file, ignore},
    {"\\*", "*", file, ignore},
    {"\\*", "a", file, none},
    {"foo  ", "foo", file, ignore},
    {"foo\\ ", "foo ", file, ignore},
    {"foo\\ ", "foo", file, none},
    {"foo\t", "foo", file, none},  // only spaces are trimmed
    {"foo\\", "foo", file, none},  // a dangling escape makes the rule void
    {"   ", " ", file, none},
    {"\xEF\xBB\xBF" "foo", "foo", file, ignore},  // byte order mark
    {"foo\r\nbar", "foo", file, ignore},
    {"foo\r\nbar", "bar", file, ignore},
    // Negation and order: the last matching rule decides.
    {"*.log\n!keep.log", "keep.log", file, allow},
    {"*.log\n!keep.log", "x.log", file, ignore},
    {"!keep.log\n*.log", "keep.log", file, ignore},
    {"!keep.log", "keep.log", file, allow},
    {"build/\n!build/", "build", dir, allow},
    {"!build/\nbuild", "build", dir, ignore},
    {"*.log\n\n# comment\n!/top.log", "top.log", file, allow},
    {"*.log\n\n# comment\n!/top.log", "sub/top.log", file, ignore},
    {"!", "!", file, none},
    {"/", "x", dir, none},
};

TEST(IgnoreRules, FollowsGitRules) {
    for (const auto& c : kRuleCases) {
        SCOPED_TRACE(::testing::Message() << "rules \"" << c.rules << "\" path \"" << c.path << "\""
                                        << (c.is_dir ? " (dir)" : ""));
        IgnoreRules rules = IgnoreRules::parse(c.rules);
        EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected);
    }
}

TEST(IgnoreRules, VoidLinesAreDroppedOthersKept) {
    IgnoreRules rules = IgnoreRules::parse("# c\n\n[oops\nvalid\nbad\\\n   \n");
    EXPECT_EQ(rules.size(), 1u);
    EXPECT_TRUE(IgnoreRules::parse("").empty());
    EXPECT_TRUE(IgnoreRules::parse("# only a comment\n\n").empty());
}

TEST(IgnoreRules, LongNamesAndManyStarsStayCheap) {
    // Backtracking matchers blow up on this; ours is bounded by pattern x name.
    std::string name(4000, 'a');
    IgnoreRules rules = IgnoreRules::parse("*a*a*a*a*a*a*a*a*a*a*a*a*b\n**/**/**/**/**/**/x/**/y");
    EXPECT_EQ(rules.match(name, false), none);
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "d/";
    EXPECT_EQ(rules.match(deep + "x", false), none);
    EXPECT_EQ(rules.match(deep + "x/y", false), ignore);
}

}  // namespace
}  // namespace zelvor::base::fs
