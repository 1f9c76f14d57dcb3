/*
 * Checks the standard and the URL-safe base64 functions against known pairs, by round trips, and
 * with malformed text. The standard decoder is held to strict rules (full padding, its own
 * alphabet, zero leftover bits) and to the exact wording of its errors, while for the URL decoder
 * only acceptance and the decoded bytes are compared. Decoding returns a result that holds either
 * bytes or an error, so the tests on fixed cases check which one it is before they read it.
 */
#include "base/util/base64.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

using namespace std::string_view_literals;

struct EncodeCase {
    std::string_view bytes;
    std::string_view standard;
    std::string_view url;
};

TEST(Base64, EncodesAndDecodesKnownValues) {
    // The sv literals carry their length, so the row of three zero bytes really has three; a plain
    // C string would end at the first. The bytes fb ff split into the six-bit values 62, 63 and
    // 60, and 62 and 63 are the two places where the alphabets differ: "+/8=" against "-_8".
    const EncodeCase cases[] = {
        {""sv, ""sv, ""sv},
        {"f"sv, "Zg=="sv, "Zg"sv},
        {"fo"sv, "Zm8="sv, "Zm8"sv},
        {"foo"sv, "Zm9v"sv, "Zm9v"sv},
        {"foob"sv, "Zm9vYg=="sv, "Zm9vYg"sv},
        {"fooba"sv, "Zm9vYmE="sv, "Zm9vYmE"sv},
        {"foobar"sv, "Zm9vYmFy"sv, "Zm9vYmFy"sv},
        {"\xfb\xff"sv, "+/8="sv, "-_8"sv},
        {"\x00\x00\x00"sv, "AAAA"sv, "AAAA"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        auto standard = base64_decode(c.standard);
        ASSERT_TRUE(standard) << standard.error().message();
        EXPECT_EQ(*standard, c.bytes);
        auto url = base64url_decode(c.url);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(*url, c.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they go
    // through the remainders 0, 1 and 2 in turn, which covers no padding, two padding characters
    // and one.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string bytes = all.substr(all.size() - n);
        EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
        EXPECT_EQ(*base64url_decode(base64url_encode(bytes)), bytes);
    }
}

// message is compared as a whole, so the offset and the way a character is shown are part of what
// is tested.
struct DecodeErrorCase {
    std::string_view text;
    std::string_view message;
};

TEST(Base64, StandardDecodeRefusesMalformedText) {
    // The rows also fix which check comes first: "Zm9v\nYmFy" has 9 characters and fails on its
    // length, while "Zm\n9" has 4 and gets as far as the line break. In "Zh==" the h stands for
    // 33, binary 100001; one byte needs only its top two bits, and the remaining 0001 is not zero.
    // "Zg==" is the accepted spelling of the same byte.
    const DecodeErrorCase cases[] = {
        {"Zg"sv, "invalid base64: length is not a multiple of 4"},
        {"Zg="sv, "invalid base64: length is not a multiple of 4"},
        {"Zm9vY"sv, "invalid base64: length is not a multiple of 4"},
        {"Z==="sv, "invalid base64: padding before the end at offset 1"},
        {"Zm=v"sv, "invalid base64: padding before the end at offset 2"},
        {"Zm9v===="sv, "invalid base64: padding before the end at offset 4"},
        {"Zm9v YmE"sv, "invalid base64: invalid character ' ' at offset 4"},
        {"Zm9-"sv, "invalid base64: invalid character '-' at offset 3"},
        {"Zm9v\nYmFy"sv, "invalid base64: length is not a multiple of 4"},
        {"Zm\n9"sv, "invalid base64: invalid byte 0x0a at offset 2"},
        {"Zh=="sv, "invalid base64: non-zero bits after the last byte"},
        {"Zm9="sv, "invalid base64: non-zero bits after the last byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = base64_decode(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
    }
}

TEST(Base64, UrlDecodeTakesOptionalPaddingOnly) {
    struct Case {
        std::string_view text;
        // No value means that the text has to be refused.
        std::optional<std::string_view> bytes;
    };
    const Case cases[] = {
        {"Zg"sv, "f"sv},
        {"Zg=="sv, "f"sv},
        {"Zm8="sv, "fo"sv},
        {"Zg="sv, std::nullopt},     // padding, but not complete
        {"Z"sv, std::nullopt},       // no byte ends in a lone character
        {"+/8="sv, std::nullopt},    // standard alphabet
        {"-_8"sv, "\xfb\xff"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = base64url_decode(c.text);
        // Once both sides agree on having a value, reading *c.bytes under the check of got is
        // valid too.
        ASSERT_EQ(got.has_value(), c.bytes.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.bytes);
        }
    }
}

}  // namespace
}  // namespace zelvor::base::util
