/*
 * Checks how git's exclude files are located: by reading core.excludesFile from config text, by
 * choosing the global file from HOME and XDG_CONFIG_HOME, and by following a work tree's .git
 * entry to info/exclude. The config parser is driven by a table of strings, the other two by files
 * in a temporary tree. The global test is one sequence in which each step builds on the files and
 * variables left by the steps before it, so their order matters.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs/git_files.h"
#include "fs_test_support.h"
#include "support/temp_tree.h"

namespace zelvor::base::fs {
namespace {

using testing::ScopedEnv;
using zelvor::testing::TempTree;

struct ConfigCase {
    std::string_view config;
    // An empty string and nullopt differ: the first means the key is set to nothing, the second
    // that it is not set at all.
    std::optional<std::string_view> expected;
};

// The parser returns the value as written, so "~/" stays unexpanded here. A backslash at the end
// of a line joins it to the next, turning "/a" and "/b" into "/a/b". When the key occurs twice the
// later value wins, and a section with a subsection, such as core "sub", is not the core section.
const ConfigCase kConfigCases[] = {
    {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
    {"[Core]\nEXCLUDESFILE=/x\n", "/x"},
    {"[core]\n\texcludesfile = \"/path with space/f\" # comment\n", "/path with space/f"},
    {"[core]\n\texcludesfile = /a ; comment\n", "/a"},
    {"[core]\n\texcludesfile = /a\\\n/b\n", "/a/b"},
    {"[core]\n\texcludesfile = \"/q\\\"uote\"\n", "/q\"uote"},
    {"[core] excludesfile = /same-line\n", "/same-line"},
    {"[core]\nexcludesfile = /first\n[user]\nname = x\n[core]\nexcludesfile = /second\n", "/second"},
    {"[core]\n\texcludesfile =\n", ""},
    {"[user]\n\texcludesfile = /no\n", std::nullopt},
    {"[core \"sub\"]\n\texcludesfile = /no\n", std::nullopt},
    {"[core]\n\t# excludesfile = /commented\n\tbare\n", std::nullopt},
    {"excludesfile = /before-any-section\n", std::nullopt},
    {"", std::nullopt},
};

TEST(GitConfig, ReadsCoreExcludesFile) {
    for (const auto& c : kConfigCases) {
        SCOPED_TRACE(c.config);
        auto got = core_excludes_file_in_config(c.config);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(GitConfig, FindsTheGlobalExcludesFile) {
    TempTree tree;
    const std::string home = (tree.root() / "home").string();
    const std::string xdg = (tree.root() / "xdg").string();
    ScopedEnv env;
    env.set("HOME", home);
    env.unset("XDG_CONFIG_HOME");

    // Nothing configured: git's default places.
    EXPECT_EQ(global_excludes_file(), home + "/.config/git/ignore");
    env.set("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(global_excludes_file(), xdg + "/git/ignore");

    // The XDG config file sets it; ~/.gitconfig overrides it; "~/" is the home directory.
    tree.write("xdg/git/config", "[core]\n\texcludesFile = /from/xdg\n");
    EXPECT_EQ(global_excludes_file(), "/from/xdg");
    tree.write("home/.gitconfig", "[core]\n\texcludesFile = ~/mine\n");
    EXPECT_EQ(global_excludes_file(), home + "/mine");

    // An empty setting turns the file off.
    tree.write("home/.gitconfig", "[core]\n\texcludesFile =\n");
    // The empty value in ~/.gitconfig also hides /from/xdg, which is still set in the other config
    // file.
    EXPECT_EQ(global_excludes_file(), std::nullopt);

    env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(global_excludes_file(), std::nullopt);
}

TEST(GitRepository, FindsInfoExcludeThroughGitFiles) {
    TempTree tree;
    testing::git_init(tree.root() / "main");
    EXPECT_EQ(repository_exclude_file((tree.root() / "main").string()),
              (tree.root() / "main/.git/info/exclude").string());

    // A linked work tree: ".git" is a file naming a git directory whose "commondir" leads back.
    tree.write("main/.git/worktrees/wt/commondir", "../..\n");
    tree.write("wt/.git", "gitdir: " + (tree.root() / "main/.git/worktrees/wt").string() + "\n");
    // The "../.." from commondir is appended as text and not resolved, so the expected path keeps
    // it.
    EXPECT_EQ(repository_exclude_file((tree.root() / "wt").string()),
              (tree.root() / "main/.git/worktrees/wt/../../info/exclude").string());

    // A relative gitdir is relative to the work tree.
    tree.write("sub/.git", "gitdir: ../main/.git\n");
    EXPECT_EQ(repository_exclude_file((tree.root() / "sub").string()),
              (tree.root() / "sub/../main/.git/info/exclude").string());

    tree.write("bogus/.git", "not a gitdir line\n");
    EXPECT_EQ(repository_exclude_file((tree.root() / "bogus").string()), std::nullopt);
    // A directory that does not exist gives the same answer as an unusable .git file: no path, and
    // no error.
    EXPECT_EQ(repository_exclude_file((tree.root() / "none").string()), std::nullopt);
}

}  // namespace
}  // namespace zelvor::base::fs
