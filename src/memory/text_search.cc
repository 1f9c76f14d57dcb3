/*
 * Narrows many texts down to those that contain a needle in two stages: a cheap signature test
 * that can only rule texts out, then an exact byte search. A needle's signature goes through
 * probe, then order_for_scan if wanted, then matching, whose positions are candidates that
 * found_in has to confirm, since different three-byte pieces can share a bit. The signature
 * columns run in parallel and must keep equal lengths, because size() reads just the first. Bytes
 * are compared as they are, so any case folding must be done beforehand.
 */
#include "memory/text_search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelvor::memory {
namespace {

// Higher for bytes that text holds more often; 0 for the rest.
std::array<std::uint8_t, 256> byte_commonness() {
    std::array<std::uint8_t, 256> rank{};
    const std::string_view by_frequency = " etaoinsrhldcumfpgwybv,.k\n_-/x=()\"'0123456789:;jqz{}[]<>*#";
    // The place in the string sets the rank: the space gets 255, 'e' 254 and so on, while absent
    // bytes such as capitals keep 0 and so count as the rarest.
    for (std::size_t i = 0; i < by_frequency.size(); ++i) {
        rank[static_cast<unsigned char>(by_frequency[i])] = static_cast<std::uint8_t>(255 - i);
    }
    return rank;
}

}  // namespace

TextSignature TextSignature::of(std::string_view text) {
    TextSignature out;
    // No three-byte piece exists here, so the signature stays all zero; probe makes an empty list
    // of it and matching then returns every text.
    if (text.size() < 3) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t piece = (std::uint32_t{p[0]} << 8) | p[1];
    for (std::size_t i = 2; i < text.size(); ++i) {
        // The mask drops the oldest byte: for "abcd" the piece is 0x616263, then 0x626364.
        piece = ((piece << 8) | p[i]) & 0xffffffu;
        const std::uint32_t bit = (piece * 0x9E3779B1u) >> 21;  // 11 bits: one of 2048
        // The upper five bits of the hash choose the word and the lower six the bit in it: 130
        // sets bit 2 of word 2.
        out.bits_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return out;
}

SignatureColumns::Probe SignatureColumns::probe(const TextSignature& needle) {
    Probe out;
    for (std::size_t i = 0; i < TextSignature::kWords; ++i) {
        if (needle.word(i) != 0) out.emplace_back(i, needle.word(i));
    }
    return out;
}

void SignatureColumns::order_for_scan(Probe& probe) const {
    constexpr std::size_t kSample = 64;
    const std::size_t n = size();
    if (probe.size() < 2 || n == 0) return;
    // With 1000 texts the step is 15 and 67 of them are sampled; below 128 texts the step is 1 and
    // all are read.
    const std::size_t step = std::max<std::size_t>(1, n / kSample);
    std::vector<std::pair<std::size_t, std::pair<std::size_t, std::uint64_t>>> passing;
    passing.reserve(probe.size());
    for (const auto& [word, bits] : probe) {
        const std::vector<std::uint64_t>& column = columns_[word];
        std::size_t count = 0;
        // A text passes a word when it has all of the needle's bits there; extra bits do not
        // matter.
        for (std::size_t at = 0; at < n; at += step) count += (bits & ~column[at]) == 0 ? 1 : 0;
        passing.emplace_back(count, std::pair{word, bits});
    }
    std::stable_sort(passing.begin(), passing.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < probe.size(); ++i) probe[i] = passing[i].second;
}

std::vector<std::size_t> SignatureColumns::matching(const Probe& probe) const {
    const std::size_t n = size();
    std::vector<std::size_t> out;
    // A needle without pieces rules nothing out, and probe.front() below needs at least one word.
    if (probe.empty()) {
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = i;
        return out;
    }
    const auto& [word, bits] = probe.front();
    const std::uint64_t* column = columns_[word].data();
    for (std::size_t i = 0; i < n; ++i) {
        if ((bits & ~column[i]) == 0) out.push_back(i);
    }
    std::erase_if(out, [&](std::size_t at) {
        for (std::size_t k = 1; k < probe.size(); ++k) {
            if ((probe[k].second & ~columns_[probe[k].first][at]) != 0) return true;
        }
        return false;
    });
    return out;
}

void SignatureColumns::push_back(const TextSignature& s) {
    for (std::size_t i = 0; i < TextSignature::kWords; ++i) columns_[i].push_back(s.word(i));
}

void SignatureColumns::set(std::size_t at, const TextSignature& s) {
    for (std::size_t i = 0; i < TextSignature::kWords; ++i) columns_[i][at] = s.word(i);
}

void SignatureColumns::move(std::size_t from, std::size_t to) {
    // This copies, so `from` keeps its signature until it is overwritten or cut off by resize.
    for (auto& column : columns_) column[to] = column[from];
}

void SignatureColumns::reserve(std::size_t n) {
    for (auto& column : columns_) column.reserve(n);
}

void SignatureColumns::resize(std::size_t n) {
    // Rows gained by growing are all zero, which a non-empty probe rules out until set fills them.
    for (auto& column : columns_) column.resize(n);
}

bool TextSignature::empty() const {
    for (std::uint64_t w : bits_) {
        if (w != 0) return false;
    }
    return true;
}

Needle::Needle(std::string text) : text_(std::move(text)), signature_(TextSignature::of(text_)) {
    static const std::array<std::uint8_t, 256> commonness = byte_commonness();
    auto common = [&](std::size_t i) { return commonness[static_cast<unsigned char>(text_[i])]; };
    if (text_.size() < 2) return;
    // The least common byte, then the least common other position (the last one on ties, so that a
    // needle of one repeated byte tests its two ends).
    for (std::size_t i = 1; i < text_.size(); ++i) {
        if (common(i) < common(first_)) first_ = i;
    }
    // The starting guess must differ from first_, or a needle of two or more bytes could test one
    // position twice. For "aaaa" the loops end with positions 0 and 3.
    second_ = first_ == 0 ? 1 : 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (i != first_ && common(i) <= common(second_)) second_ = i;
    }
    if (second_ < first_) std::swap(first_, second_);
}

bool Needle::found_in(std::string_view hay) const {
    const std::size_t n = text_.size();
    if (n == 0) return true;
    if (hay.size() < n) return false;
    if (n == 1) return std::memchr(hay.data(), text_[0], hay.size()) != nullptr;
    const char* const data = hay.data();
    const std::size_t starts = hay.size() - n + 1;  // positions where the needle may start
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(text_[first_]);
    const __m128i b = _mm_set1_epi8(text_[second_]);
    // The bound keeps both loads inside the text: the last byte read is at most at + 15 + n - 1,
    // which is below hay.size().
    for (; at + 16 <= starts; at += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + first_));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + second_));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b))));
        while (mask != 0) {
            const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(data + start, text_.data(), n) == 0) return true;
            // Clears the lowest set bit, so candidates are tried from left to right.
            mask &= mask - 1;
        }
    }
#endif
    // Takes the starts left over from the blocks of 16, or all of them without SSE2.
    for (; at < starts; ++at) {
        if (data[at + first_] == text_[first_] && data[at + second_] == text_[second_] &&
            std::memcmp(data + at, text_.data(), n) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace zelvor::memory
