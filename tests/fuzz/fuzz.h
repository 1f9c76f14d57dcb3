// tests/fuzz — what every fuzz target shares: the entry point both builds call, a check that turns a
// broken oracle into a crash (libFuzzer keeps the input; the replay driver fails its test), and
// deterministic cuts of an input for the stream parsers' "whole against pieces" oracles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zelvor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* target, const char* what) {
    std::fprintf(stderr, "%s: oracle failed: %s\n", target, what);
    std::abort();
}

#define ZV_FUZZ_CHECK(target, condition) \
    do {                                  \
        if (!(condition)) ::zelvor::fuzz::fail(target, #condition); \
    } while (0)

// Cut points of `text` in ascending order, from a generator seeded by the text itself, so a failing
// input fails again the same way. `spread` bounds the length of a piece (at least 1).
inline std::vector<std::size_t> cuts(std::string_view text, std::size_t spread) {
    std::uint64_t state = 0xcbf29ce484222325ULL;  // FNV-1a of the text seeds a xorshift generator
    for (unsigned char c : text) state = (state ^ c) * 0x100000001b3ULL;
    std::vector<std::size_t> out;
    std::size_t at = 0;
    for (;;) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        at += 1 + static_cast<std::size_t>(state % (spread == 0 ? 1 : spread));
        if (at >= text.size()) break;
        out.push_back(at);
    }
    return out;
}

// `text` cut at `cuts`.
inline std::vector<std::string_view> pieces(std::string_view text, const std::vector<std::size_t>& at) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (std::size_t cut : at) {
        out.push_back(text.substr(from, cut - from));
        from = cut;
    }
    out.push_back(text.substr(from));
    return out;
}

}  // namespace zelvor::fuzz
