#include "base/util/large_buffer.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

void fill(LargeBuffer& b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) b.data()[i] = static_cast<char>((i * 131 + 7) & 0xff);
}

// The first byte that does not hold the pattern, or `to`.
std::size_t first_wrong(const LargeBuffer& b, std::size_t to) {
    for (std::size_t i = 0; i < to; ++i) {
        if (b.data()[i] != static_cast<char>((i * 131 + 7) & 0xff)) return i;
    }
    return to;
}

TEST(LargeBuffer, ResizingKeepsTheBytesAcrossEveryKindOfMemory) {
    const std::size_t page = LargeBuffer::mapped_from();
    // From the heap to the heap, the heap to a mapping, a mapping to a larger one, shrinking and growing
    // back within the capacity, and back below the mapping size.
    const std::vector<std::pair<std::size_t, std::size_t>> steps = {
        {1, 100}, {100, page - 1}, {page - 1, page + 1}, {page + 1, 3 * page + 17}, {3 * page + 17, 5},
        {5, 2 * page}, {2 * page, 2 * page + 1}};
    LargeBuffer b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.view().empty());
    for (auto [from, to] : steps) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        b.resize(from);
        fill(b, 0, from);
        b.resize(to);
        ASSERT_EQ(b.size(), to);
        ASSERT_GE(b.capacity(), to);
        EXPECT_EQ(first_wrong(b, std::min(from, to)), std::min(from, to));
        fill(b, 0, to);  // every byte of the new size is writable
        EXPECT_EQ(first_wrong(b, to), to);
    }
}

TEST(LargeBuffer, MovesHandTheMemoryOver) {
    const std::size_t page = LargeBuffer::mapped_from();
    for (std::size_t size : {std::size_t{64}, page + 3}) {
        SCOPED_TRACE(size);
        LargeBuffer a(size);
        fill(a, 0, size);
        const char* data = a.data();
        LargeBuffer b(std::move(a));
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(b.data(), data);
        EXPECT_EQ(first_wrong(b, size), size);
        LargeBuffer c(16);
        c = std::move(b);  // the buffer c held is given back
        EXPECT_EQ(c.data(), data);
        EXPECT_EQ(c.size(), size);
        EXPECT_EQ(b.data(), nullptr);
        c = std::move(c);
        EXPECT_EQ(c.data(), data);
    }
}

#if defined(__linux__)
// The flags of the mapping that holds `p`, as /proc/self/smaps lists them.
std::string mapping_flags(const void* p) {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(LargeBuffer, ALargeBufferIsAlignedAndAdvisedToTakeHugePages) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "no huge pages here";
    const std::size_t page = LargeBuffer::mapped_from();
    LargeBuffer b(2 * page + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % page, 0u);
    EXPECT_EQ(b.capacity(), 3 * page);
    for (std::size_t at : {std::size_t{0}, b.capacity() - 1}) {
        std::string flags = mapping_flags(b.data() + at);
        EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
    }
    LargeBuffer small(page / 2);
    EXPECT_EQ(mapping_flags(small.data()).find(" hg"), std::string::npos);
}
#endif

}  // namespace
}  // namespace zelvor::base::util
