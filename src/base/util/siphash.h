// base/util — SipHash with a 128-bit key and 64-bit output; SipHasher13 is the one the system
// uses for stable ids (for example of stored tool output).
// Uses: the standard library only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvor::base::util {

// SipHash-c-d: `C` compression rounds per 8-byte block and `D` finalisation rounds. Writing the
// same bytes in any split gives the same result as writing them at once.
template <int C, int D>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(std::string_view bytes);
    // The hash of everything written so far; more can be written afterwards.
    std::uint64_t finish() const;

    static std::uint64_t hash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
        SipHasher h(k0, k1);
        h.write(bytes);
        return h.finish();
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;       // bytes not yet forming a whole block, little-endian
    std::size_t tail_size_ = 0;    // 0..7
    std::uint64_t length_ = 0;     // bytes written in all; only its low 8 bits enter the hash
};

// Defined in siphash.cc for these two.
extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    return SipHasher13::hash(k0, k1, bytes);
}

}  // namespace zelvor::base::util
