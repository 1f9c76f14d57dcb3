/*
 * Converts bytes to base64 text and back, in the standard alphabet and the URL-safe one. The four
 * public functions only pick an alphabet and a padding rule; one shared encoder and one shared
 * decoder do the work. The decoder looks characters up in reverse tables derived from the same
 * alphabets, so the two directions cannot drift apart. Bad input comes back as an error result,
 * and empty input gives empty output both ways.
 */
#include "base/util/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zelvor::base::util {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Outside the range 0 to 63, so it cannot be mistaken for a real value.
constexpr std::uint8_t kInvalid = 0xFF;

// `alphabet` must hold at least 64 characters. The table has an entry for every byte value, so a
// lookup needs no range check; '=' is in neither alphabet and stays invalid.
constexpr std::array<std::uint8_t, 256> reverse(const char* alphabet) {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kStandardValues = reverse(kStandard);
constexpr auto kUrlSafeValues = reverse(kUrlSafe);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        // The missing bytes count as zero bits, and p[i + 1] is read only if it exists. The single
        // byte 'M' (77) gives the values 19 and 16: "TQ", then "==" when padded.
        const std::uint32_t n = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

Error decode_error(std::string reason) {
    return Error("invalid base64: " + std::move(reason), ErrorKind::invalid_input);
}

// `padding_required`: the standard form must be padded; the URL-safe one may leave it out.
Result<std::string> decode(std::string_view text, const std::array<std::uint8_t, 256>& values,
                           bool padding_required) {
    std::size_t data_size = text.size();
    std::size_t padding = 0;
    // Takes off at most two '='; a third stays in the data and is refused by the loop below.
    while (padding < 2 && data_size > 0 && text[data_size - 1] == '=') {
        --data_size;
        ++padding;
    }
    if (padding != 0 || padding_required) {
        if (text.size() % 4 != 0) return decode_error("length is not a multiple of 4");
    }
    // Reached only by unpadded URL-safe text: one leftover character carries 6 bits, too few for a
    // byte.
    if (data_size % 4 == 1) return decode_error("length is not a multiple of 4");

    std::string out;
    out.reserve(data_size / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::uint8_t v = values[c];
        if (v == kInvalid) {
            if (c == '=') return decode_error(fmt::format("padding before the end at offset {}", i));
            return decode_error(c >= 0x20 && c < 0x7F
                                    ? fmt::format("invalid character '{}' at offset {}", static_cast<char>(c), i)
                                    : fmt::format("invalid byte 0x{:02x} at offset {}", c, i));
        }
        // Old bits may fall off the top of `acc`, since only the lowest `bits` are still needed.
        // For "TQ", 19 * 64 + 16 = 1232 holds 12 bits; shifting by 4 gives 77 ('M') and leaves
        // four zero bits. "TR" would leave 0001 and be refused.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits of a short final group must be zero, so every byte string has exactly one
    // encoding.
    if ((acc & ((1u << bits) - 1)) != 0) return decode_error("non-zero bits after the last byte");
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string> base64_decode(std::string_view text) { return decode(text, kStandardValues, true); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafeValues, false); }

}  // namespace zelvor::base::util
