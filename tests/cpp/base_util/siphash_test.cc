/*
 * Checks the 1-3 and 2-4 variants of SipHash against fixed values and against reference_siphash, a
 * plain implementation that first has to reproduce the fixed values itself. The hashers are then
 * compared with it over many lengths and keys, and the incremental interface is compared with the
 * one-shot functions. The variant numbers are the rounds per message word and the rounds at the
 * end.
 */
#include "base/util/siphash.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

// A second implementation written straight from the algorithm's definition: pad the whole
// message, then run the rounds over it. It shares no code with the hasher under test.
std::uint64_t reference_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, const std::string& msg) {
    std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                          k1 ^ 0x7465646279746573ULL};
    // b has to stay between 1 and 63, since a shift by 64 is undefined; the rounds use 13 to 32.
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto sipround = [&] {
        v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
        v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
    };
    // Zeros fill the message up to seven bytes past a multiple of eight, and the length byte
    // completes the last word. A 15-byte message needs no zeros and gives two words, an 8-byte one
    // needs seven and also gives two, and an empty one still gives one.
    std::vector<std::uint8_t> padded(msg.begin(), msg.end());
    while (padded.size() % 8 != 7) padded.push_back(0);
    // Only the low eight bits of the length are kept, so 300 is stored as 44.
    padded.push_back(static_cast<std::uint8_t>(msg.size() & 0xff));
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        std::uint64_t m = 0;
        // Shifting the bytes in, lowest first, gives the same word whatever the byte order of the
        // host.
        for (int j = 0; j < 8; ++j) m |= static_cast<std::uint64_t>(padded[i + j]) << (8 * j);
        // The word goes into v[3] before the rounds and into v[0] after them; swapping the two
        // changes the hash.
        v[3] ^= m;
        for (int r = 0; r < c; ++r) sipround();
        v[0] ^= m;
    }
    // Marks the end of the message words before the d closing rounds.
    v[2] ^= 0xff;
    for (int r = 0; r < d; ++r) sipround();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Values wrap after 0xff, so long messages and large start values still give single bytes.
std::string counting_bytes(std::size_t n, int start = 0) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((start + i) & 0xff));
    return s;
}

// The key 00 01 .. 0f of the published examples.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash24, MatchesThePublishedVectors) {
    struct Case {
        std::size_t length;  // message 00 01 .. (length - 1)
        std::uint64_t hash;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(SipHasher24::hash(kK0, kK1, counting_bytes(c.length)), c.hash);
        // Holding the reference to the published values too means a slip in it fails here, before
        // other tests lean on it.
        EXPECT_EQ(reference_siphash(2, 4, kK0, kK1, counting_bytes(c.length)), c.hash);
    }
}

TEST(SipHash13, MatchesKnownValuesUnderTheZeroKey) {
    struct Case {
        std::string msg;
        std::uint64_t hash;
    };
    // Lengths 7, 8, 15 and 16 lie on either side of a word boundary. The 0xff byte in the last row
    // would spoil the upper bits of its word if it were widened as a signed char.
    const Case cases[] = {
        {std::string(1, '\0'), 0x68a914128e01e473ULL},
        {"a", 0x407448d2b89b1813ULL},
        {"abc", 0xc03bc3a0042630f2ULL},
        {"hello world", 0xb1b1f2e707e4ac8aULL},
        {counting_bytes(7), 0x2f098ab0c751325aULL},
        {counting_bytes(8), 0xead411e67ebe2eeaULL},
        {counting_bytes(15), 0xf30eb725bb91c9eaULL},
        {counting_bytes(16), 0x8972188433a5c5b7ULL},
        {counting_bytes(64), 0x75e05fd5bbc870c6ULL},
        {"grep\xff", 0xb7dee4081e152bddULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.size());
        EXPECT_EQ(siphash13(0, 0, c.msg), c.hash);
        EXPECT_EQ(reference_siphash(1, 3, 0, 0, c.msg), c.hash);
    }
}

TEST(SipHash, AgreesWithTheReferenceForEveryLengthAndKey) {
    const std::uint64_t keys[][2] = {{0, 0}, {kK0, kK1}, {~0ULL, 0x0123456789abcdefULL}};
    for (const auto& key : keys) {
        // Going to 300 passes 256, where the length byte wraps around to zero.
        for (std::size_t n = 0; n <= 300; ++n) {
            // The start depends on n, so messages of different lengths do not simply extend one
            // another.
            const std::string msg = counting_bytes(n, static_cast<int>(n) * 7);
            ASSERT_EQ(SipHasher13::hash(key[0], key[1], msg), reference_siphash(1, 3, key[0], key[1], msg))
                << "1-3, length " << n;
            ASSERT_EQ(SipHasher24::hash(key[0], key[1], msg), reference_siphash(2, 4, key[0], key[1], msg))
                << "2-4, length " << n;
        }
    }
}

TEST(SipHash, IncrementalWritesInAnySplitMatchOneShot) {
    const std::string msg = counting_bytes(40, 3);
    const std::uint64_t expected = siphash13(kK0, kK1, msg);
    // Pieces of 1 to 9 bytes are smaller than, equal to and larger than an eight-byte word. substr
    // shortens the last piece: with 9, the 40 bytes end in a piece of 4.
    for (std::size_t piece = 1; piece <= 9; ++piece) {
        SipHasher13 h(kK0, kK1);
        for (std::size_t pos = 0; pos < msg.size(); pos += piece) h.write(std::string_view(msg).substr(pos, piece));
        EXPECT_EQ(h.finish(), expected) << "pieces of " << piece;
    }
    for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
        SipHasher13 h(kK0, kK1);
        h.write(std::string_view(msg).substr(0, cut));
        // An empty write between the halves must leave a partly filled word as it is.
        h.write("");
        h.write(std::string_view(msg).substr(cut));
        EXPECT_EQ(h.finish(), expected) << "cut at " << cut;
    }
}

TEST(SipHash, FinishDoesNotConsumeTheState) {
    SipHasher13 h;
    h.write("tool");
    EXPECT_EQ(h.finish(), h.finish());
    EXPECT_EQ(h.finish(), siphash13(0, 0, "tool"));
    // Writing goes on after finish as if it had not been called, so the hash is that of the joined
    // text.
    h.write("name");
    EXPECT_EQ(h.finish(), siphash13(0, 0, "toolname"));
    EXPECT_NE(siphash13(0, 0, "toolname"), siphash13(0, 1, "toolname"));
}

}  // namespace
}  // namespace zelvor::base::util
