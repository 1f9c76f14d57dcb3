// memory — finding a piece of text in many texts: what search() does to every entry.
// Owns: Needle, a substring search that tests two of the needle's bytes at 16 positions at once and
//       compares the whole needle only where both match; TextSignature, the set of a text's
//       three-byte pieces in a few hundred bits, by which most texts that lack a needle are passed
//       over without reading them.
// Uses: the standard library (SSE2 where the target has it).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvor::memory {

// Every three consecutive bytes of a text, hashed to one bit each. A text that holds a needle holds
// each of the needle's pieces, so a text whose signature lacks one of them cannot hold the needle.
class TextSignature {
public:
    static TextSignature of(std::string_view text);

    // False only when a text of this signature cannot contain one of `needle`'s.
    bool may_contain(const TextSignature& needle) const {
        std::uint64_t missing = 0;
        for (std::size_t i = 0; i < kWords; ++i) missing |= needle.bits_[i] & ~bits_[i];
        return missing == 0;
    }
    bool empty() const;

    friend bool operator==(const TextSignature&, const TextSignature&) = default;

private:
    static constexpr std::size_t kWords = 32;  // 2048 bits
    std::array<std::uint64_t, kWords> bits_{};
};

class Needle {
public:
    explicit Needle(std::string text);

    // Whether the needle occurs in `hay`; an empty needle occurs everywhere.
    bool found_in(std::string_view hay) const;

    // The signature every text that holds the needle has within its own; empty for a needle shorter
    // than three bytes.
    const TextSignature& signature() const { return signature_; }

private:
    std::string text_;
    // The two bytes tested first: the needle's least common ones (by the frequency of bytes in
    // prose, code and tool output), at these positions.
    std::size_t first_ = 0;
    std::size_t second_ = 0;
    TextSignature signature_;
};

}  // namespace zelvor::memory
