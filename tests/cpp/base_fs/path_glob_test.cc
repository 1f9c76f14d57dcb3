/*
 * Checks globs over whole paths in two ways: as a pure comparison of pattern and path text, and as
 * a walk that looks for matches on disk. The walking tests mostly go through glob_walk, which
 * anchors a pattern at a temporary tree, gathers matches and errors from the two callbacks, and
 * returns the matches relative to the root and sorted. The fixture builds the same tree anew for
 * each test, so a test may add links or change permissions without affecting the next.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/path_glob.h"
#include "support/temp_tree.h"

namespace zelvor::base::fs {
namespace {

using zelvor::testing::TempTree;

struct PathCase {
    std::string_view pattern;
    std::string_view path;
    bool expected;
};

const PathCase kPathCases[] = {
    {"*.md", "a.md", true},
    {"*.md", ".hidden.md", true},  // no literal "." needed
    {"*.md", "docs/a.md", false},  // "*" stays in one level
    {"*.md", "a.MD", false},
    {"**/*.md", "a.md", true},     // zero levels
    {"**/*.md", "docs/deep/a.md", true},
    {"docs/**", "docs", true},
    {"docs/**", "docs/x/y", true},
    {"docs/**", "other/x", false},
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "a/x/yb", false},
    {"**", "anything/at/all", true},
    {"src/*/main.rs", "src/app/main.rs", true},
    {"src/*/main.rs", "src/main.rs", false},
    {"?", "\xC3\xA9", true},
    {"??", "\xC3\xA9", false},
    {"file[0-9].txt", "file7.txt", true},
    {"file[!0-9].txt", "file7.txt", false},
    {"file[!0-9].txt", "fileX.txt", true},
    {"[*]", "*", true},
    {"[*]", "a", false},
    {"[?]", "?", true},
    {"[[]x]", "[x]", true},
    {"[!]]", "a", true},
    {"docs/", "docs/", true},
    {"docs/", "docs", false},  // a trailing "/" wants a directory
    {"./a.md", "a.md", true},
    {"a/./b", "a/b", true},
    {"../x", "../x", true},
    {"/abs/*.rs", "/abs/x.rs", true},
    {"/abs/*.rs", "abs/x.rs", false},
    {"rel/*.rs", "/rel/x.rs", false},
};

TEST(PathGlob, MatchesPathsComponentByComponent) {
    for (const auto& c : kPathCases) {
        SCOPED_TRACE(::testing::Message() << "pattern \"" << c.pattern << "\" path \"" << c.path << "\"");
        auto glob = PathGlob::compile(c.pattern);
        ASSERT_TRUE(glob) << glob.error().message();
        EXPECT_EQ(glob->matches(c.path), c.expected);
    }
}

TEST(PathGlob, RejectsInvalidPatternsWithPosition) {
    // A misplaced `**` is reported at the start of its component: in `src/a**.rs` that is 4, the
    // a, although the stars begin at 5. A bad range is reported at its first character, 1 in
    // `[9-0]`.
    const std::pair<std::string_view, std::string_view> kBad[] = {
        {"src/[ab", "Pattern syntax error near position 4: unclosed character class \"[\""},
        {"src/a**.rs", "Pattern syntax error near position 4: \"**\" must be a whole path component"},
        {"**x/y", "Pattern syntax error near position 0: \"**\" must be a whole path component"},
        {"[9-0]", "Pattern syntax error near position 1: invalid character range"},
        {"", "Pattern syntax error near position 0: empty pattern"},
    };
    for (const auto& [pattern, message] : kBad) {
        SCOPED_TRACE(pattern);
        auto glob = PathGlob::compile(pattern);
        ASSERT_FALSE(glob);
        EXPECT_EQ(glob.error().message(), message);
    }
}

// Every match of `pattern` under the tree's root, relative to it and sorted; errors are collected.
struct WalkResult {
    std::vector<std::string> paths;
    std::vector<std::string> errors;
};

WalkResult glob_walk(const TempTree& tree, std::string_view pattern) {
    WalkResult out;
    // The root's own path is compiled as part of the pattern, so it must not contain characters
    // that the glob syntax treats as special.
    auto glob = PathGlob::compile(tree.root().string() + "/" + std::string(pattern));
    EXPECT_TRUE(glob) << glob.error().message();
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // above and this return keeps walk() from running on a failed result.
    if (!glob) return out;
    const std::string prefix = tree.root().string();
    glob->walk(
        [&](const GlobMatch& m) {
            std::string p = m.path;
            // With the root at /t/root, a match /t/root/docs/c.md becomes docs/c.md; the +1 drops
            // the slash. The root itself has no slash to drop and is written as ".".
            p = p == prefix ? "." : p.substr(prefix.size() + 1);
            out.paths.push_back(p);
            return true;
        },
        [&](const Error& e) { out.errors.push_back(e.chain()); });
    std::sort(out.paths.begin(), out.paths.end());
    return out;
}

class PathGlobWalk : public ::testing::Test {
protected:
    PathGlobWalk() {
        tree.write("a.md", "");
        tree.write("b.txt", "");
        tree.write(".hidden.md", "");
        tree.write(".gitignore", "build/\n*.md\n");
        tree.write("docs/c.md", "");
        tree.write("docs/deep/d.md", "");
        tree.write("build/out.md", "");
        tree.write("src/main.rs", "");
        std::filesystem::create_directories(tree.outside_dir() / "ext");
        std::ofstream(tree.outside_dir() / "ext" / "e.md");
        tree.symlink("link", tree.outside_dir() / "ext");
        tree.symlink("docs/up", "..");  // a loop for anything that follows links blindly
    }
    TempTree tree;
};

using Paths = std::vector<std::string>;

TEST_F(PathGlobWalk, FindsFilesAndDirectoriesIncludingHiddenAndIgnoredOnes) {
    struct Case {
        std::string_view pattern;
        Paths expected;
    };
    const Case kWalks[] = {
        {"*.md", {".hidden.md", "a.md"}},
        {"**/*.md", {".hidden.md", "a.md", "build/out.md", "docs/c.md", "docs/deep/d.md"}},
        {"docs", {"docs"}},
        {"docs/**", {"docs", "docs/c.md", "docs/deep", "docs/deep/d.md", "docs/up"}},
        {"*/", {"build", "docs", "link", "src"}},
        {"*/e.md", {"link/e.md"}},  // an explicit component enters a linked directory
        {"link/*", {"link/e.md"}},
        {"docs/up/a.md", {"docs/up/a.md"}},
        {"**/**/d.md", {"docs/deep/d.md"}},  // once, however many ways it matches
        {"{a,b}.md", {}},
        {"s?c/[l-n]ain.[!x]s", {"src/main.rs"}},
        {"missing/*.md", {}},
        {"a.md/*", {}},
        {"docs/../a.md", {"docs/../a.md"}},
    };
    for (const auto& c : kWalks) {
        SCOPED_TRACE(c.pattern);
        WalkResult got = glob_walk(tree, c.pattern);
        EXPECT_EQ(got.paths, c.expected);
        EXPECT_EQ(got.errors, Paths{});
    }
}

TEST_F(PathGlobWalk, RecursionDoesNotEnterLinkedDirectories) {
    WalkResult got = glob_walk(tree, "**");
    EXPECT_NE(std::find(got.paths.begin(), got.paths.end(), "link"), got.paths.end());
    EXPECT_NE(std::find(got.paths.begin(), got.paths.end(), "docs/up"), got.paths.end());
    // The links themselves may be listed, as "link" or "docs/up"; a slash after the name would
    // mean the walk had gone through them.
    for (const auto& p : got.paths) {
        EXPECT_EQ(p.find("link/"), std::string::npos) << p;
        EXPECT_EQ(p.find("up/"), std::string::npos) << p;
    }
    // `**` also matches zero levels, which yields the root.
    EXPECT_NE(std::find(got.paths.begin(), got.paths.end(), "."), got.paths.end());
}

TEST_F(PathGlobWalk, StopsWhenAskedAndReportsUnreadableEntries) {
    auto glob = PathGlob::compile(tree.root().string() + "/**");
    ASSERT_TRUE(glob);
    int calls = 0;
    // The callback returns true for calls 1 and 2 and false for call 3. The tree holds more than
    // three entries, so a walk that ignored the false would push the count past 3.
    glob->walk([&](const GlobMatch&) { return ++calls < 3; }, [](const Error&) {});
    EXPECT_EQ(calls, 3);

    // A link to itself cannot be followed; that is reported, not fatal.
    tree.symlink("self", "self");
    WalkResult got = glob_walk(tree, "self/*");
    EXPECT_EQ(got.paths, Paths{});
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("Cannot follow symbolic link " + (tree.root() / "self").string()),
              std::string::npos);

    if (::geteuid() != 0) {  // permissions do not stop root
        tree.write("locked/x.md", "");
        std::filesystem::permissions(tree.root() / "locked", std::filesystem::perms::none);
        WalkResult locked = glob_walk(tree, "**/*.md");
        // The mode is given back before the checks, since an ordinary user cannot list or delete
        // what lies inside a directory without permissions.
        std::filesystem::permissions(tree.root() / "locked", std::filesystem::perms::owner_all);
        // The link `self` is still in the tree, so a count of one also requires that `**` raise no
        // error for a link it does not follow.
        EXPECT_EQ(locked.errors.size(), 1u);
        EXPECT_NE(std::find(locked.paths.begin(), locked.paths.end(), "docs/c.md"), locked.paths.end());
    }
}

TEST(PathGlobRelative, WalksFromTheWorkingDirectory) {
    TempTree tree{{"x/one.txt", ""}, {"two.txt", ""}};
    // The working directory belongs to the whole process, so it is saved here and set back once
    // the walk is done. Matches of a relative pattern come back without a leading "./".
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    std::vector<std::string> got;
    auto glob = PathGlob::compile("**/*.txt");
    ASSERT_TRUE(glob);
    glob->walk([&](const GlobMatch& m) { got.push_back(m.path); return true; }, [](const Error&) {});
    std::filesystem::current_path(old);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"two.txt", "x/one.txt"}));
}

}  // namespace
}  // namespace zelvor::base::fs
