/*
 * Feeds bytes to the four-word state as little-endian 8-byte blocks, whatever the host's byte
 * order. Up to seven leftover bytes wait in tail_ for the next write, and finish mixes them into a
 * copy of the state.
 */
#include "base/util/siphash.h"

namespace zelvor::base::util {

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) {
    length_ += bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    // Top up a partial block first.
    while (tail_size_ != 0 && n != 0) {
        tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_size_);
        --n;
        if (++tail_size_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_size_ = 0;
        }
    }
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t m = 0;
        for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
        compress(m);
    }
    for (; n != 0; --n) {
        tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_size_++);
    }
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The tail fills at most the low 56 bits, leaving the top byte to the length: after 11 bytes,
    // 3 are in the tail and the top byte is 11.
    const std::uint64_t last = tail_ | (length_ << 56);
    v3 ^= last;
    for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace zelvor::base::util
