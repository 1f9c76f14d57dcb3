#include "base/util/unicode.h"

#include <cstdint>
#include <cstring>
#include <new>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "base/util/utf8.h"

namespace zelvor::base::util {
namespace {

constexpr std::uint64_t bytes_of(std::uint8_t byte) { return 0x0101010101010101ULL * byte; }

std::uint64_t load_word(const char* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    return word;
}

// A to Z made a to z in a word of eight ASCII bytes. No byte is above 0x7F, so no sum below carries
// into the next byte: a byte's high bit says whether it is past 'Z', and whether it is at least 'A'.
std::uint64_t lower_ascii_word(std::uint64_t word) {
    const std::uint64_t past_z = word + bytes_of(0x7F - 'Z');
    const std::uint64_t from_a = word + bytes_of(0x80 - 'A');
    const std::uint64_t capitals = from_a & ~past_z & bytes_of(0x80);
    return word | (capitals >> 2);  // 0x80 >> 2 is the 0x20 that makes a capital small
}

bool white_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
    if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
        length = 1;
        return byte == ' ' || (byte >= '\t' && byte <= '\r');
    }
    const Utf8Unit unit = decode_utf8_unit(text, pos);
    length = unit.length;
    return unit.valid && is_white_space(unit.code_point);
}

}  // namespace

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (is_alphabetic(c)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view text) {
    // Text of ASCII characters alone (most of it) needs no tables: full case mapping changes no
    // ASCII character but A to Z, and those by one step each. Looked at and mapped eight bytes at
    // a time.
    const std::size_t n = text.size();
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) high |= load_word(text.data() + i);
    for (; i < n; ++i) high |= static_cast<unsigned char>(text[i]);
    if ((high & bytes_of(0x80)) == 0) {
        std::string out(text);
        char* bytes = out.data();
        for (i = 0; i + 8 <= n; i += 8) {
            const std::uint64_t lowered = lower_ascii_word(load_word(bytes + i));
            std::memcpy(bytes + i, &lowered, 8);
        }
        for (; i < n; ++i) {
            if (bytes[i] >= 'A' && bytes[i] <= 'Z') bytes[i] = static_cast<char>(bytes[i] - 'A' + 'a');
        }
        return out;
    }
    // ICU copies ill-formed bytes through unchanged; the result must be valid text.
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = decode_utf8_lossy(text);
        text = valid;
    }
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    // ICU takes 32-bit lengths; longer text goes in pieces cut at character boundaries.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (!text.empty()) {
        const std::string_view piece = truncate_utf8(text, kPiece);
        UErrorCode status = U_ZERO_ERROR;
        // "" is the root locale: no Turkish, Lithuanian or other language-specific mappings.
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())),
                                  sink, nullptr, status);
        // Valid input leaves ICU nothing to fail on but memory.
        if (U_FAILURE(status)) throw std::bad_alloc();
        text.remove_prefix(piece.size());
    }
    return out;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    if (c > 0x10FFFF) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    std::size_t length = 0;
    while (pos < text.size() && white_space_at(text, pos, length)) pos += length;
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // An ASCII byte is a character of its own wherever it stands (no UTF-8 sequence, valid or not,
    // takes one in), so trailing ASCII is judged from the end.
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
        if (!is_white_space(static_cast<unsigned char>(text.back()))) return text;
        text.remove_suffix(1);
    }
    // Forward scan: UTF-8 cannot be decoded backwards safely when it may be invalid.
    std::size_t end = 0;
    std::size_t pos = 0;
    std::size_t length = 0;
    while (pos < text.size()) {
        const bool blank = white_space_at(text, pos, length);
        pos += length;
        if (!blank) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

// Calls `piece` with each maximal run of characters that are not White_Space, in order.
template <class Piece>
void each_non_blank_run(std::string_view text, Piece&& piece) {
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    std::size_t length = 0;
    while (pos < text.size()) {
        const bool blank = white_space_at(text, pos, length);
        if (blank && start != std::string_view::npos) {
            piece(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = pos;
        }
        pos += length;
    }
    if (start != std::string_view::npos) piece(text.substr(start));
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    each_non_blank_run(text, [&](std::string_view run) { pieces.push_back(run); });
    return pieces;
}

std::size_t count_white_space_separated(std::string_view text) {
    std::size_t count = 0;
    each_non_blank_run(text, [&](std::string_view) { ++count; });
    return count;
}

}  // namespace zelvor::base::util
