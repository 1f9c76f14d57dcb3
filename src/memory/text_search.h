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
#include <utility>
#include <vector>

namespace zelvor::memory {

// Every three consecutive bytes of a text, hashed to one bit each. A text that holds a needle holds
// each of the needle's pieces, so a text whose signature lacks one of them cannot hold the needle.
class TextSignature {
public:
    static constexpr std::size_t kWords = 32;  // 2048 bits

    static TextSignature of(std::string_view text);
    bool empty() const;
    std::uint64_t word(std::size_t i) const { return bits_[i]; }

    friend bool operator==(const TextSignature&, const TextSignature&) = default;

private:
    std::array<std::uint64_t, kWords> bits_{};
};

// The signatures of many texts, word by word: the same word of every text side by side, so that
// ruling a needle out reads a few bytes per text.
class SignatureColumns {
public:
    // The words of a needle's signature that have bits, and those bits.
    using Probe = std::vector<std::pair<std::size_t, std::uint64_t>>;
    static Probe probe(const TextSignature& needle);

    std::size_t size() const { return columns_[0].size(); }
    void push_back(const TextSignature& s);
    void set(std::size_t at, const TextSignature& s);
    void move(std::size_t from, std::size_t to);  // text `from`'s signature becomes text `to`'s
    void reserve(std::size_t n);
    void resize(std::size_t n);
    void clear() { resize(0); }

    // `probe` reordered so that the words fewest texts pass (judged on a sample of the texts) come
    // first: matching then rules most texts out with the first word it reads. What it matches does
    // not depend on the order.
    void order_for_scan(Probe& probe) const;

    // The texts, in order, that may contain the needle of `probe` (best ordered by order_for_scan):
    // one pass over the first word's column, then the other words for the texts left.
    std::vector<std::size_t> matching(const Probe& probe) const;

    friend bool operator==(const SignatureColumns&, const SignatureColumns&) = default;

private:
    std::array<std::vector<std::uint64_t>, TextSignature::kWords> columns_;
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
