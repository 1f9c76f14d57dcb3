// Opening beneath a directory: the kernel's resolution and the component walk used where it is
// missing must agree on every case.
#include "base/fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace zelvor::base::fs {
namespace {

using zelvor::testing::TempTree;

using Opener = Result<UniqueFd> (*)(int, std::string_view, int, mode_t);

// The content of an open file (at most a few bytes), or the errno of a failure.
std::string outcome(Result<UniqueFd> fd) {
    if (!fd) return "errno " + std::to_string(fd.error().os_error().value());
    char buffer[64];
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) return "read errno " + std::to_string(errno);
    return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(OpenBeneath, FollowsOnlyWhatStaysInsideTheDirectory) {
    TempTree tree{{"a.txt", "A"}, {"dir/b.txt", "B"}, {"dir/sub/c.txt", "C"}};
    { std::FILE* f = std::fopen((tree.outside_dir() / "secret.txt").c_str(), "w"); std::fputs("S", f); std::fclose(f); }
    tree.symlink("to_dir", "dir");
    tree.symlink("dir/sub/up", "../b.txt");
    tree.symlink("absolute_in", tree.root() / "a.txt");
    tree.symlink("absolute_out", tree.outside_dir() / "secret.txt");
    tree.symlink("relative_out", "../outside/secret.txt");
    tree.symlink("dir/deep_out", "../../outside/secret.txt");
    tree.symlink("loop1", "loop2");
    tree.symlink("loop2", "loop1");
    tree.symlink("dangling", "nowhere.txt");
    const std::string exdev = "errno " + std::to_string(EXDEV);
    struct Case {
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"a.txt", "A"},
        {"dir/b.txt", "B"},
        {"./dir//sub/./c.txt", "C"},
        {"dir/../a.txt", "A"},
        {"to_dir/sub/c.txt", "C"},                     // a relative link inside
        {"dir/sub/up", "B"},                           // a relative link climbing, still inside
        {"to_dir/sub/../b.txt", "B"},
        {"../outside/secret.txt", exdev},              // ".." above the directory
        {"dir/../../outside/secret.txt", exdev},
        {"relative_out", exdev},                       // a link climbing out
        {"dir/deep_out", exdev},
        {"absolute_out", exdev},                       // absolute links are refused, even inside
        {"absolute_in", exdev},
        {"/etc/hostname", exdev},
        {"loop1", "errno " + std::to_string(ELOOP)},
        {"dangling", "errno " + std::to_string(ENOENT)},
        {"missing/x.txt", "errno " + std::to_string(ENOENT)},
        {"a.txt/x", "errno " + std::to_string(ENOTDIR)},
    };
    Result<UniqueFd> root = open_directory(tree.root().c_str());
    ASSERT_TRUE(root) << root.error().chain();
    for (Opener open : {&open_beneath, &open_beneath_by_walk}) {
        SCOPED_TRACE(open == &open_beneath ? "kernel" : "walk");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(outcome(open(root->get(), c.path, O_RDONLY, 0)), c.expected);
        }
        // Creating through a link inside lands inside; "" is the directory itself.
        Result<UniqueFd> made = open(root->get(), "to_dir/new.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(made) << made.error().chain();
        EXPECT_TRUE(std::filesystem::exists(tree.root() / "dir/new.txt"));
        std::filesystem::remove(tree.root() / "dir/new.txt");
        Result<UniqueFd> self = open(root->get(), "", O_RDONLY | O_DIRECTORY, 0);
        ASSERT_TRUE(self) << self.error().chain();
        struct stat a {}, b {};
        ASSERT_EQ(::fstat(self->get(), &a), 0);
        ASSERT_EQ(::stat(tree.root().c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        // A NUL byte would shorten the path; it is refused.
        EXPECT_EQ(outcome(open(root->get(), std::string_view("a.txt\0/x", 8), O_RDONLY, 0)),
                  "errno " + std::to_string(EINVAL));
    }
    EXPECT_FALSE(std::filesystem::exists(tree.outside_dir() / "new.txt"));
}

}  // namespace
}  // namespace zelvor::base::fs
