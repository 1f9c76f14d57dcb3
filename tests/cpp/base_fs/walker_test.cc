/*
 * Builds small trees on disk, walks them with Walker and compares the entries with exact lists:
 * which ignore rules apply and which of them wins, how links, depth limits and filters act, and
 * how errors are reported. Most tests call walk(), which runs the tree twice, once with a single
 * walker and once with each directory detached into its own walker, and requires both to agree
 * before returning the first result. record() turns each entry into a short relative name for both
 * runs. Rules, environment and files are set up before each walk, and several tests change them
 * between walks to show the difference.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/walker.h"
#include "fs_test_support.h"
#include "support/temp_tree.h"

namespace zelvor::base::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::git_init;
using zelvor::testing::TempTree;
using Paths = std::vector<std::string>;

struct Walked {
    Paths entries;  // relative to the root; "/" after directories, "@" after links
    Paths errors;
};

// Errors are sorted out before the depth test, so an error on the root itself is still collected.
void record(const WalkEntry& e, const std::string& prefix, Walked& out) {
    if (e.is_error()) {
        out.errors.push_back(e.error->chain());
        return;
    }
    // The root has no trailing slash and so would fail the prefix check below; dropping it also
    // keeps it out of the expected lists.
    if (e.depth == 0) return;
    EXPECT_EQ(e.path.substr(0, prefix.size()), prefix);
    std::string rel = e.path.substr(prefix.size());
    if (e.type == FileType::dir) rel += "/";
    if (e.type == FileType::symlink) rel += "@";
    out.entries.push_back(rel);
}

// Every directory detached and walked by a walker of its own, in the order the single walk would
// have entered it.
void walk_detached(Walker& walker, const std::string& prefix, Walked& out) {
    while (const WalkEntry* e = walker.next()) {
        record(*e, prefix, out);
        // Once detached, a directory's contents must come from the inner walker alone; if the
        // outer one still entered it, they would appear twice. Recursing before the next call to
        // next() puts them straight after their directory, where the single walk has them.
        if (std::shared_ptr<const WalkBranch> branch = walker.detach()) {
            Walker inner(branch);
            walk_detached(inner, prefix, out);
        }
    }
}

// The walk as one walker does it.
Walked walk_once(const stdfs::path& root, WalkOptions options = {}) {
    // The file system promises no order for directory entries, so the fixed lists in the tests
    // need a sorted walk.
    options.sort_by_name = true;
    Walked out;
    const std::string prefix = root.string() + "/";
    Walker walker(root.string(), std::move(options));
    while (const WalkEntry* e = walker.next()) record(*e, prefix, out);
    return out;
}

// The same, checked against the walk done directory by directory.
Walked walk(const stdfs::path& root, WalkOptions options = {}) {
    // Set here too, because walk_once changes only its own copy of the options and the detached
    // walk must be sorted the same way to be comparable.
    options.sort_by_name = true;
    Walked out = walk_once(root, options);
    const std::string prefix = root.string() + "/";
    Walked detached;
    Walker outer(root.string(), std::move(options));
    walk_detached(outer, prefix, detached);
    EXPECT_EQ(detached.entries, out.entries) << "walked directory by directory";
    EXPECT_EQ(detached.errors, out.errors) << "walked directory by directory";
    return out;
}

WalkOptions with_hidden() {
    WalkOptions o;
    o.include_hidden = true;
    return o;
}

// Every walker test gets an empty home, so the machine's own git settings cannot leak in.
class WalkerTest : public ::testing::Test {
protected:
    WalkerTest() {
        stdfs::create_directories(home());
        env.set("HOME", home().string());
        env.unset("XDG_CONFIG_HOME");
    }
    // Lies beside the walked root, not in it, so a walk meets it only through a followed link, as
    // with "out/home/" in the SymbolicLinks test.
    stdfs::path home() const { return tree.outside_dir() / "home"; }
    void write_home(const std::string& rel, const std::string& text) {
        stdfs::create_directories((home() / rel).parent_path());
        std::ofstream(home() / rel) << text;
    }
    TempTree tree;
    ScopedEnv env;
};

TEST_F(WalkerTest, GitignoreCountsOnlyInsideARepository) {
    tree.write(".gitignore", "*.log\n");
    tree.write(".ignore", "*.tmp\n");
    tree.write("a.log", "");
    tree.write("b.tmp", "");
    tree.write("c.txt", "");
    // Without a repository only .ignore counts, so a.log stays and b.tmp goes. The rule files
    // themselves are missing from the list because hidden names are skipped by default.
    EXPECT_EQ(walk(tree.root()).entries, (Paths{"a.log", "c.txt"}));
    git_init(tree.root());
    EXPECT_EQ(walk(tree.root()).entries, (Paths{"c.txt"}));
}

TEST_F(WalkerTest, RepositoryRules) {
    git_init(tree.root());
    // `!ex/inner.txt` has no effect: `ex/` ignores the directory itself, so the walk never gets to
    // the file inside. `build/` has no slash before its end and therefore applies at any level,
    // which removes sub/build as well.
    tree.write(".gitignore",
               "*.log\n"
               "!important.log\n"
               "build/\n"
               "/top.txt\n"
               "nested/secret.txt\n"
               "ex/\n"
               "!ex/inner.txt\n"
               "!keep.tmp\n");
    tree.write(".git/info/exclude", "*.tmp\n");
    for (const char* f : {"a.log", "important.log", "top.txt", "sub/top.txt", "build/x.txt", "sub/build/y.txt",
                          "other/build", "nested/secret.txt", "sub/nested/secret.txt", "ex/inner.txt",
                          "sub/a.log", "keep.tmp", "x.tmp"}) {
        tree.write(f, "");
    }
    tree.write("sub/.gitignore", "!a.log\n");
    EXPECT_EQ(walk(tree.root()).entries,
              (Paths{
                  "important.log",          // re-included by "!"
                  "keep.tmp",               // .gitignore outranks info/exclude
                  "nested/",                // its secret.txt is ignored by an anchored rule
                  "other/", "other/build",  // "build/" is for directories only
                  "sub/",
                  "sub/a.log",              // the deeper .gitignore re-includes it
                  "sub/nested/", "sub/nested/secret.txt",  // a middle "/" anchors at the top
                  "sub/top.txt",            // so does a leading one
              }));
}

TEST_F(WalkerTest, SourcesRankIgnoreOverGitignoreAndDeeperOverShallower) {
    git_init(tree.root());
    tree.write(".gitignore", "*.dat\n");
    tree.write(".ignore", "!keep.dat\n");
    tree.write("deep/.gitignore", "!deep.dat\nkeep.dat\n");
    for (const char* f : {"keep.dat", "other.dat", "deep/deep.dat", "deep/keep.dat", "deep/other.dat"}) {
        tree.write(f, "");
    }
    // keep.dat is ignored by .gitignore but brought back by .ignore. The same .ignore line also
    // saves deep/keep.dat from deep/.gitignore: the kind of file is weighed before its depth.
    // deep/deep.dat comes back through the deeper .gitignore alone.
    EXPECT_EQ(walk(tree.root()).entries, (Paths{"deep/", "deep/deep.dat", "deep/keep.dat", "keep.dat"}));

    WalkOptions no_dot_ignore;
    no_dot_ignore.use_ignore_files = false;
    // With .ignore out of play, both keep.dat files fall to the .gitignore rules.
    EXPECT_EQ(walk(tree.root(), no_dot_ignore).entries, (Paths{"deep/", "deep/deep.dat"}));

    WalkOptions no_gitignore;
    no_gitignore.use_git_ignore = false;
    // The one rule left is a negation, which ignores nothing, so all six remain: deep/ with its
    // three files, and the two files at the top.
    EXPECT_EQ(walk(tree.root(), no_gitignore).entries.size(), 6u);

    WalkOptions none;
    none.set_ignore_rules(false);
    none.include_hidden = true;
    Walked all = walk(tree.root(), none);
    EXPECT_EQ(std::count(all.entries.begin(), all.entries.end(), "other.dat"), 1);
    // .git is a hidden name, so it takes include_hidden as well as the disabled rules to see the
    // whole tree.
    EXPECT_EQ(std::count(all.entries.begin(), all.entries.end(), ".git/"), 1);
}

TEST_F(WalkerTest, ParentDirectoryIgnoreFilesUpToTheRepositoryRoot) {
    tree.write(".ignore", "*.bak\n");     // above the repository: not read
    tree.write(".gitignore", "*.c\n");
    git_init(tree.root() / "repo");
    tree.write("repo/.gitignore", "*.log\nsub/inner/gen/\n");
    tree.write("repo/sub/.ignore", "*.tmp\n");
    for (const char* f : {"a.log", "b.tmp", "c.txt", "d.c", "e.bak", "gen/x.txt"}) {
        tree.write(std::string("repo/sub/inner/") + f, "");
    }
    const stdfs::path inner = tree.root() / "repo/sub/inner";
    // a.log falls to repo/.gitignore, b.tmp to repo/sub/.ignore, and gen/ to `sub/inner/gen/`,
    // which is read relative to repo although the walk starts two levels below. d.c and e.bak stay
    // because the files above the repository are not consulted.
    EXPECT_EQ(walk(inner).entries, (Paths{"c.txt", "d.c", "e.bak"}));

    WalkOptions no_parents;
    no_parents.use_parent_ignores = false;
    EXPECT_EQ(walk(inner, no_parents).entries, (Paths{"a.log", "b.tmp", "c.txt", "d.c", "e.bak", "gen/", "gen/x.txt"}));

    // Outside any repository the ancestors' .ignore files count, their .gitignore files do not.
    tree.write("plain/.ignore", "*.bak\n");
    tree.write("plain/.gitignore", "*.c\n");
    tree.write("plain/inner/e.bak", "");
    tree.write("plain/inner/d.c", "");
    EXPECT_EQ(walk(tree.root() / "plain/inner").entries, (Paths{"d.c"}));
}

TEST_F(WalkerTest, NestedRepositoryHasItsOwnRules) {
    git_init(tree.root());
    tree.write(".gitignore", "*.txt\n");
    tree.write(".git/info/exclude", "*.ex\n");
    git_init(tree.root() / "inner");
    tree.write("inner/.gitignore", "*.md\n");
    for (const char* f : {"a.txt", "b.ex", "inner/a.txt", "inner/b.ex", "inner/c.md"}) tree.write(f, "");
    // The outer `*.txt` and `*.ex` remove a.txt and b.ex at the top but stop at the inner
    // repository, where only `*.md` applies.
    EXPECT_EQ(walk(tree.root()).entries, (Paths{"inner/", "inner/a.txt", "inner/b.ex"}));
}

TEST_F(WalkerTest, GlobalExcludesFileFromGitConfig) {
    // The `~` stands for HOME, which the fixture has pointed at the test's own home directory.
    write_home(".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
    write_home("global-ignore", "*.glob\n/anchored.g\n");
    git_init(tree.root() / "repo");
    tree.write("repo/.git/info/exclude", "!keep.glob\n");
    for (const char* f : {"a.glob", "keep.glob", "anchored.g", "sub/anchored.g", "sub/b.glob"}) {
        tree.write(std::string("repo/") + f, "");
    }
    tree.write("plain/x.glob", "");
    // info/exclude outranks the global file, so keep.glob returns while a.glob and sub/b.glob go.
    // `/anchored.g` hits only the top-level file, not sub/anchored.g.
    EXPECT_EQ(walk(tree.root() / "repo").entries, (Paths{"keep.glob", "sub/", "sub/anchored.g"}));
    // Anchored rules stay relative to the work tree when the walk starts below it.
    EXPECT_EQ(walk(tree.root() / "repo/sub").entries, (Paths{"anchored.g"}));
    // plain is not in a repository, so the global git rules do not apply there.
    EXPECT_EQ(walk(tree.root() / "plain").entries, (Paths{"x.glob"}));

    WalkOptions no_global;
    no_global.use_global_git_ignore = false;
    EXPECT_EQ(walk(tree.root() / "repo", no_global).entries.size(), 6u);

    // Without a setting, git's default file under XDG_CONFIG_HOME.
    stdfs::remove(home() / ".gitconfig");
    env.set("XDG_CONFIG_HOME", (home() / "xdg").string());
    write_home("xdg/git/ignore", "*.glob\n");
    // This file lacks the anchored rule, so the top-level anchored.g is back; keep.glob is still
    // saved by info/exclude.
    EXPECT_EQ(walk(tree.root() / "repo").entries, (Paths{"anchored.g", "keep.glob", "sub/", "sub/anchored.g"}));
}

TEST_F(WalkerTest, HiddenEntries) {
    tree.write(".hidden", "");
    tree.write(".hdir/x", "");
    tree.write("vis", "");
    // .hdir/x has no dot of its own, but it is not reached because its directory is skipped.
    EXPECT_EQ(walk(tree.root()).entries, (Paths{"vis"}));
    EXPECT_EQ(walk(tree.root(), with_hidden()).entries, (Paths{".hdir/", ".hdir/x", ".hidden", "vis"}));
}

TEST_F(WalkerTest, SymbolicLinks) {
    tree.write("real/x.txt", "");
    tree.symlink("link", "real");
    tree.symlink("real/back", "..");
    tree.symlink("broken", "missing");
    std::ofstream(tree.outside_dir() / "o.txt");
    tree.symlink("out", tree.outside_dir());

    Walked plain = walk(tree.root());
    // Unfollowed links are listed as links whatever they point at, so even the broken one raises
    // no error.
    EXPECT_EQ(plain.entries, (Paths{"broken@", "link@", "out@", "real/", "real/back@", "real/x.txt"}));
    EXPECT_TRUE(plain.errors.empty());

    WalkOptions follow;
    follow.follow_links = true;
    Walked followed = walk(tree.root(), follow);
    // A broken link gives only an error. A link leading back to a directory above it gives both an
    // entry and an error, and is not entered: real/back points at the root. link and real are the
    // same directory, yet both are walked, since neither lies inside the other.
    EXPECT_EQ(followed.entries, (Paths{"link/", "link/back/", "link/x.txt", "out/", "out/home/", "out/o.txt",
                                       "real/", "real/back/", "real/x.txt"}));
    ASSERT_EQ(followed.errors.size(), 3u);
    EXPECT_THAT(followed.errors[0], HasSubstr("Cannot follow symbolic link " + (tree.root() / "broken").string()));
    EXPECT_THAT(followed.errors[1], HasSubstr("File system loop: " + (tree.root() / "link/back").string() +
                                              " leads back to " + tree.root().string()));
    EXPECT_THAT(followed.errors[2], HasSubstr("File system loop: " + (tree.root() / "real/back").string()));
}

TEST_F(WalkerTest, MaxDepthAndDepths) {
    tree.write("a/b/c/file", "");
    // The root has depth 0 and record() drops it, so a limit of 0 leaves an empty list; a limit of
    // 2 lists a/b/ but does not enter it.
    EXPECT_EQ(walk(tree.root(), WalkOptions{.max_depth = 0}).entries, Paths{});
    EXPECT_EQ(walk(tree.root(), WalkOptions{.max_depth = 1}).entries, (Paths{"a/"}));
    EXPECT_EQ(walk(tree.root(), WalkOptions{.max_depth = 2}).entries, (Paths{"a/", "a/b/"}));

    std::vector<std::pair<std::string, std::size_t>> seen;
    Walker walker(tree.root().string(), WalkOptions{.sort_by_name = true});
    while (const WalkEntry* e = walker.next()) seen.emplace_back(std::string(e->file_name()), e->depth);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{
                        {"root", 0}, {"a", 1}, {"b", 2}, {"c", 3}, {"file", 4}}));
    // The loop has already seen the end once; asking again must still give null.
    EXPECT_EQ(walker.next(), nullptr);
}

TEST_F(WalkerTest, RootThatIsAFileOrMissing) {
    tree.write(".ignore", "*.log\n");
    const std::string file = tree.write("x.log", "").string();
    WalkOptions o;
    // The filter refuses every name and .ignore covers `*.log`, yet the root must still be
    // yielded: neither applies to the path the caller named.
    o.file_filter = [](std::string_view) { return false; };
    Walker walker(file, o);
    const WalkEntry* e = walker.next();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->is_error());
    EXPECT_EQ(e->path, file);
    EXPECT_EQ(e->depth, 0u);
    EXPECT_EQ(e->type, FileType::file);
    EXPECT_EQ(walker.next(), nullptr);

    const std::string missing = (tree.root() / "missing").string();
    // A missing root shows up as one error entry followed by the end of the walk, not as a failure
    // of the constructor.
    Walker none(missing);
    e = none.next();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->is_error());
    EXPECT_EQ(e->path, missing);
    EXPECT_EQ(e->error->chain(), "Cannot access " + missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(none.next(), nullptr);
}

TEST_F(WalkerTest, FileFilterSeesNamesAndNeverStopsDescent) {
    tree.write("x.txt", "");
    tree.write("src/a.rs", "");
    tree.write("src/deep/b.rs", "");
    tree.write("src/deep/c.txt", "");
    tree.symlink("src/l.rs", "a.rs");
    std::vector<std::string> names;
    WalkOptions o;
    o.file_filter = [&](std::string_view name) {
        names.emplace_back(name);
        // The length test comes first because size() - 3 is unsigned: for a two-character name it
        // would wrap to a huge offset and substr would throw.
        return name.size() > 3 && name.substr(name.size() - 3) == ".rs";
    };
    // walk_once rather than walk, because a second walk would call the filter again and record
    // each name twice.
    EXPECT_EQ(walk_once(tree.root(), o).entries, (Paths{"src/", "src/a.rs", "src/deep/", "src/deep/b.rs", "src/l.rs@"}));
    std::sort(names.begin(), names.end());
    // src and deep are absent: directories are not put to the filter, while the link l.rs is.
    EXPECT_EQ(names, (Paths{"a.rs", "b.rs", "c.txt", "l.rs", "x.txt"}));
}

TEST_F(WalkerTest, UnsortedWalkYieldsTheSameEntries) {
    for (const char* f : {"z", "a", "m/n", "m/b", "c/d/e"}) tree.write(f, "");
    Paths sorted = walk(tree.root()).entries;
    Paths raw;
    Walker walker(tree.root().string());
    while (const WalkEntry* e = walker.next()) raw.push_back(e->path);
    // One more than the sorted list, because raw keeps the root that record() drops.
    ASSERT_EQ(raw.size(), sorted.size() + 1);
    EXPECT_EQ(raw.front(), tree.root().string());
    // Whatever the order, each directory's contents follow the directory itself.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        // The loop starts at 1 since the root's own parent is not in the list. For m/n, the path
        // of m must be found at a smaller index.
        std::string parent = stdfs::path(raw[i]).parent_path().string();
        auto pos = std::find(raw.begin(), raw.end(), parent);
        ASSERT_NE(pos, raw.end()) << raw[i];
        EXPECT_LT(pos - raw.begin(), static_cast<std::ptrdiff_t>(i)) << raw[i];
    }
}

TEST_F(WalkerTest, IgnoreFilesThatAreNotRegularFilesAreSkippedWithoutBlocking) {
    git_init(tree.root());
    tree.write("a.txt", "");
    ASSERT_EQ(::mkfifo((tree.root() / ".ignore").c_str(), 0644), 0);  // opening it for reading would wait
    tree.write("real.gitignore", "a.txt\n");
    tree.symlink(".gitignore", "real.gitignore");  // git does not follow a linked .gitignore
    // Neither rule file takes effect, so a.txt stays. real.gitignore is listed as an ordinary
    // file, because its name is neither hidden nor that of a rule file.
    EXPECT_EQ(walk(tree.root()).entries, (Paths{"a.txt", "real.gitignore"}));
}

TEST_F(WalkerTest, UnreadableDirectoryIsAnErrorEntryAndTheWalkGoesOn) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    tree.write("locked/x", "");
    tree.write("open/y", "");
    stdfs::permissions(tree.root() / "locked", stdfs::perms::none);
    Walked got = walk(tree.root());
    // Permissions return before the checks, so that an ASSERT leaving the test early cannot leave
    // a directory its owner is unable to empty.
    stdfs::permissions(tree.root() / "locked", stdfs::perms::owner_all);
    // locked/ is still listed, because its parent can be read; only reading its contents fails,
    // and the walk then carries on with open/.
    EXPECT_EQ(got.entries, (Paths{"locked/", "open/", "open/y"}));
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_THAT(got.errors[0], HasSubstr("Cannot read directory " + (tree.root() / "locked").string()));
}

}  // namespace
}  // namespace zelvor::base::fs
