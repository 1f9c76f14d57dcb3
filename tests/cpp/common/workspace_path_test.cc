/*
 * Checks how a path given as text is resolved against a workspace directory, with resolve_path for
 * existing entries and resolve_path_for_write for targets that may be new. The table-driven tests
 * build a Fixture tree and pass Case rows to run_cases, which expands the placeholders, calls one
 * of the two resolvers and compares either the path or the exact error text. The other tests call
 * the resolvers directly, for a sibling directory, a missing workspace and a NUL byte.
 */
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/workspace_path.h"
#include "support/temp_tree.h"

namespace zelvor::common {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// The tree every case runs against:
//   root/src/main.c, root/sub/, root/a/, root/README.md
//   root/out-file   -> outside/secret.txt        (file link leaving the workspace)
//   root/out-dir    -> outside/                  (directory link leaving the workspace)
//   root/in-link    -> root/src/main.c           (link staying inside)
//   root/dangling   -> root/missing-target       (link to nothing)
//   outside/secret.txt
struct Fixture {
    // The member initializer creates the tree before the constructor body runs, so root() and
    // outside_dir() can be used there to add directories and links.
    TempTree tree{{"src/main.c", "int main;"}, {"README.md", "# r"}};
    Fixture() {
        tree.mkdir("sub");
        tree.mkdir("a");
        std::ofstream(tree.outside_dir() / "secret.txt") << "secret";
        tree.symlink("out-file", tree.outside_dir() / "secret.txt");
        tree.symlink("out-dir", tree.outside_dir());
        tree.symlink("in-link", tree.root() / "src/main.c");
        tree.symlink("dangling", tree.root() / "missing-target");
    }
};

struct Case {
    std::string path;                 // as the model wrote it; "@out/" prefixes the outside dir
    std::optional<std::string> ok;    // expected path relative to root ("" = root itself)
    std::string error;                // expected error text when `ok` is empty
};

// Temporary directories are known at run time only, so rows name them by a marker. For
// "@root/src/main.c", substr(6) leaves "src/main.c" to join to the root; text without a marker
// passes through unchanged.
std::string expand(const Fixture& f, const std::string& p) {
    if (p.rfind("@out/", 0) == 0) return (f.tree.outside_dir() / p.substr(5)).string();
    if (p.rfind("@root/", 0) == 0) return (f.tree.root() / p.substr(6)).string();
    return p;
}

// Expected paths are built from the tree's root and not from workspace, so a workspace given as a
// link must still yield real paths. A failed ASSERT leaves this function, which skips the
// remaining rows but not the caller's next statements.
void run_cases(const Fixture& f, const fs::path& workspace, const std::vector<Case>& cases, bool for_write) {
    for (const auto& c : cases) {
        std::string given = expand(f, c.path);
        SCOPED_TRACE(given);
        auto got = for_write ? resolve_path_for_write(workspace, given) : resolve_path(workspace, given);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().message();
            // Joining an empty string would add a trailing separator, and such a path compares
            // unequal to the root, hence the separate case.
            EXPECT_EQ(*got, c.ok->empty() ? f.tree.root() : f.tree.root() / *c.ok);
        } else {
            ASSERT_FALSE(got) << got->string();
            std::string want = c.error;
            // The message quotes the path after expansion, as the resolver received it. kNotFound
            // has no "{}" and is compared as it stands.
            auto at = want.find("{}");
            if (at != std::string::npos) want.replace(at, 2, given);
            EXPECT_EQ(got.error().message(), want);
        }
    }
}

const std::string kNotFound = "Failed to resolve path: No such file or directory (os error 2)";
const std::string kEscape = "Path escapes workspace: {}";
const std::string kInvalid = "Invalid path or parent directory doesn't exist: {}";

// Links are followed before the location is judged: in-link comes back as src/main.c, while
// out-file is refused for where it leads. A link to nothing counts as not found.
TEST(ResolvePath, ExistingEntriesInsideOnly) {
    Fixture f;
    run_cases(f, f.tree.root(),
              {
                  {"src/main.c", "src/main.c", ""},
                  {"./src/../README.md", "README.md", ""},
                  {"", "", ""},  // the workspace itself
                  {"@root/src/main.c", "src/main.c", ""},
                  {"in-link", "src/main.c", ""},
                  {"src/missing.c", std::nullopt, kNotFound},
                  {"dangling", std::nullopt, kNotFound},
                  {"../outside/secret.txt", std::nullopt, kEscape},
                  {"@out/secret.txt", std::nullopt, kEscape},
                  {"/etc/passwd", std::nullopt, kEscape},
                  {"out-file", std::nullopt, kEscape},
                  {"out-dir/secret.txt", std::nullopt, kEscape},
              },
              /*for_write=*/false);
}

// The alias lies in the outside directory and leads to the root, so the rows pass only when the
// workspace link itself is resolved first.
TEST(ResolvePath, WorkspaceReachedThroughLink) {
    Fixture f;
    fs::path alias = f.tree.outside_dir() / "ws-alias";
    fs::create_directory_symlink(f.tree.root(), alias);
    run_cases(f, alias, {{"src/main.c", "src/main.c", ""}, {"../outside/secret.txt", std::nullopt, kEscape}}, false);
    run_cases(f, alias, {{"new.txt", "new.txt", ""}}, true);
}

TEST(ResolvePath, SiblingWithCommonPrefixIsOutside) {
    Fixture f;
    // The sibling's text starts with the root's text, as /t/ws2 does with /t/ws, so comparing
    // plain string prefixes would wrongly accept it.
    fs::path sibling = f.tree.root().string() + "2";
    fs::create_directories(sibling);
    std::ofstream(sibling / "x") << "x";
    auto got = resolve_path(f.tree.root(), (sibling / "x").string());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Path escapes workspace: " + (sibling / "x").string());
    // The sibling lies beside the root and not in it, so the test removes it itself.
    fs::remove_all(sibling);
}

TEST(ResolvePath, MissingWorkspace) {
    Fixture f;
    auto got = resolve_path(f.tree.root() / "nope", "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Failed to canonicalize workspace: No such file or directory (os error 2)");
    auto w = resolve_path_for_write(f.tree.root() / "nope", "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "Failed to canonicalize workspace: No such file or directory (os error 2)");
}

// Only the last component may be missing. "a/.." is invalid although a exists, since it ends in no
// file name, and a trailing slash is dropped from the result. The dangling link, not found when
// reading, is an escape here.
TEST(ResolvePathForWrite, ParentMustExistInsideAndLinksMustStayInside) {
    Fixture f;
    run_cases(f, f.tree.root(),
              {
                  {"new.txt", "new.txt", ""},
                  {"src/main.c", "src/main.c", ""},
                  {"sub/../file.txt", "file.txt", ""},
                  {"@root/sub/new.txt", "sub/new.txt", ""},
                  {"sub/new.txt/", "sub/new.txt", ""},
                  {"in-link", "in-link", ""},  // an inside link is written through by name
                  {"new/dir/file.txt", std::nullopt, kInvalid},
                  {"a/..", std::nullopt, kInvalid},
                  {"../escape.txt", std::nullopt, kEscape},
                  {"@out/escape.txt", std::nullopt, kEscape},
                  {"out-file", std::nullopt, kEscape},
                  {"out-dir/new.txt", std::nullopt, kEscape},
                  {"dangling", std::nullopt, kEscape},
              },
              /*for_write=*/true);
    // Nothing was created on the way.
    EXPECT_FALSE(fs::exists(f.tree.root() / "new"));
    EXPECT_FALSE(fs::exists(f.tree.outside_dir() / "escape.txt"));
}

}  // namespace
}  // namespace zelvor::common

namespace zelvor::common {
namespace {

// A NUL byte would make the system calls act on the shorter path before it.
TEST(ResolvePath, NulByteIsRefusedByBothResolutions) {
    testing::TempTree tree{{"a.txt", "a"}};
    // The explicit length keeps the text behind the NUL: 5 characters, the NUL and 17 more make
    // 23. Without it the string would end after "a.txt", a file that exists.
    const std::string given("a.txt\0/../../etc/passwd", 23);
    const std::string message = "Path contains a NUL byte: a.txt\\0/../../etc/passwd";
    auto read = resolve_path(tree.root(), given);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
    auto write = resolve_path_for_write(tree.root(), given);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), message);
    EXPECT_TRUE(check_path_text("a.txt"));
}

}  // namespace
}  // namespace zelvor::common
