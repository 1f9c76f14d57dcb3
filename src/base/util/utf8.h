// base/util — UTF-8 at the byte level: validation, lossy decoding, cutting at character boundaries,
// and a stream decoder for text that arrives in chunks.
// Not here: character properties and case mapping (unicode.h).
// Uses: the standard library only.
//
// "Lossy" decoding replaces every maximal invalid subpart (the longest prefix of a well-formed
// sequence, or a single byte that cannot start one) with one U+FFFD, so "\xE2\x82" followed by "A"
// gives one replacement and then "A", while "\xC0\x80" gives two.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::base::util {

inline constexpr char32_t kReplacementCodePoint = U'\uFFFD';
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// One step of decoding: a well-formed character, or one maximal invalid subpart.
struct Utf8Unit {
    char32_t code_point = 0;  // kReplacementCodePoint when not valid
    std::size_t length = 0;   // bytes taken, 1..4
    bool valid = false;
    // Not valid only because the bytes ended inside an otherwise well-formed sequence.
    bool incomplete = false;
};

// Decodes the unit that starts at `pos`; `pos` must be below `bytes.size()`.
Utf8Unit decode_utf8_unit(std::string_view bytes, std::size_t pos);

struct Utf8Error {
    std::size_t valid_up_to = 0;   // offset of the first byte that is not part of valid UTF-8
    std::size_t error_length = 0;  // bytes in the invalid subpart at that offset
    bool incomplete = false;       // the subpart is a well-formed start cut off by the end of input
};

// Nothing when `bytes` is entirely valid UTF-8, else where the first problem is.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Always valid UTF-8: invalid subparts become U+FFFD (see above).
std::string decode_utf8_lossy(std::string_view bytes);

// Characters as lossy decoding would produce them (an invalid subpart counts as one).
std::size_t utf8_char_count(std::string_view bytes);

// The largest offset at or below `limit` that does not fall inside a well-formed character.
// Offsets past the end give `bytes.size()`.
std::size_t floor_char_boundary(std::string_view bytes, std::size_t limit);

// The longest prefix of at most `max_bytes` bytes that splits no character.
std::string_view truncate_utf8(std::string_view bytes, std::size_t max_bytes);

// Appends the UTF-8 form of `code_point`; surrogates and values past U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Decodes a byte stream delivered in chunks. A character split between two chunks is held back
// until the chunk that completes it arrives; invalid subparts become U+FFFD as in lossy decoding.
class Utf8StreamDecoder {
public:
    // The text decoded from `chunk` together with what earlier chunks held back.
    std::string decode(std::string_view chunk);
    // Ends the stream: a held-back incomplete sequence becomes one U+FFFD. The decoder can be
    // reused afterwards for a new stream.
    std::string finish();
    bool has_pending() const { return pending_size_ != 0; }

private:
    char pending_[4] = {};
    std::size_t pending_size_ = 0;
};

}  // namespace zelvor::base::util
