#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/read_shares.h"
#include "base/rt/cpus.h"
#include "support/temp_tree.h"

namespace zelvor::base::fs {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Bytes that differ from one position to the next, so a share read into the wrong place shows.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return text;
}

struct OpenFile {
    explicit OpenFile(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

bool shares_here() { return rt::available_cpus() >= 2; }

TEST(ReadInShares, ReadsTheFileWholeInPlace) {
    zelvor::testing::TempTree tree;
    struct Case {
        std::size_t size;
        bool shared;  // large enough to be read in shares (on a machine of 2 CPUs and more)
    };
    for (const Case& c : {Case{0, false}, Case{4096, false}, Case{kMiB + 1, false}, Case{2 * kMiB, true},
                          Case{5 * kMiB + 12345, true}, Case{9 * kMiB - 1, true}}) {
        SCOPED_TRACE(c.size);
        const std::string text = pattern(c.size);
        const auto path = tree.write("f.bin", text);
        OpenFile file(path);
        ASSERT_GE(file.fd, 0);
        std::vector<char> out(c.size + 1, '\x5a');
        const std::size_t whole = read_in_shares(file.fd, out.data(), c.size);
        if (c.shared && shares_here()) {
            ASSERT_EQ(whole, c.size);
        } else {
            ASSERT_EQ(whole, 0u);
        }
        EXPECT_EQ(std::string(out.data(), whole), text.substr(0, whole));
        EXPECT_EQ(out[c.size], '\x5a');                // nothing written past the size asked for
        EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 0);  // the descriptor's offset untouched
    }
}

TEST(ReadInShares, AFileShorterThanAskedIsReadToItsEnd) {
    if (!shares_here()) GTEST_SKIP() << "one CPU: nothing is read in shares";
    zelvor::testing::TempTree tree;
    const std::string text = pattern(3 * kMiB + 7);
    const auto path = tree.write("short.bin", text);
    OpenFile file(path);
    std::vector<char> out(8 * kMiB);
    const std::size_t whole = read_in_shares(file.fd, out.data(), out.size());
    ASSERT_EQ(whole, text.size());
    EXPECT_EQ(std::string(out.data(), whole), text);
}

TEST(ReadInShares, ADescriptorWithoutOffsetsReadsNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    std::vector<char> out(4 * kMiB);
    EXPECT_EQ(read_in_shares(fds[0], out.data(), out.size()), 0u);
    char left[4] = {};
    EXPECT_EQ(::read(fds[0], left, sizeof left), 3);  // what the pipe held is still there to read in turn
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace zelvor::base::fs
