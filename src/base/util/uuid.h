// base/util — UUIDs: random version-4 generation and hyphenated text in both directions.
// Uses: the operating system's random source (behind a seam in uuid.cc), base/error.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace zelvor::base::util {

class Uuid {
public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // 122 random bits from the operating system with the version-4 and variant bits set.
    static Uuid new_v4();
    // The 36-character 8-4-4-4-12 form; hexadecimal digits in either case. Anything else (braces,
    // a "urn:uuid:" prefix, missing hyphens, surrounding blanks) is an invalid_input error.
    static Result<Uuid> parse(std::string_view text);

    // Lower-case hyphenated text, 36 characters.
    std::string to_string() const;
    int version() const { return bytes_[6] >> 4; }
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// A fresh version-4 UUID as lower-case hyphenated text.
inline std::string new_uuid_v4() { return Uuid::new_v4().to_string(); }

// True when `text` is a UUID in the form that Uuid::parse accepts.
inline bool is_valid_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

}  // namespace zelvor::base::util
