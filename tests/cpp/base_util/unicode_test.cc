#include "base/util/unicode.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

using namespace std::string_view_literals;

TEST(ToLower, AppliesFullLocaleIndependentCaseMapping) {
    struct Case {
        std::string_view input;
        std::string_view lower;
    };
    const Case cases[] = {
        {""sv, ""sv},
        {"Hello, World 123"sv, "hello, world 123"sv},
        {"I"sv, "i"sv},                                 // no Turkish dotless i
        {"\xC4\xB0"sv, "i\xCC\x87"sv},                  // İ -> i + COMBINING DOT ABOVE
        {"\xE1\xBA\x9E"sv, "\xC3\x9F"sv},               // ẞ -> ß
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"sv, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"sv},  // final sigma
        {"\xCE\xA3\xCE\x91"sv, "\xCF\x83\xCE\xB1"sv},   // non-final sigma
        {"\xC3\x80\xC3\x89\xC3\x8E"sv, "\xC3\xA0\xC3\xA9\xC3\xAE"sv},
        {"\xD0\x9F\xD0\xA0\xD0\x98"sv, "\xD0\xBF\xD1\x80\xD0\xB8"sv},  // Cyrillic
        {"\xF0\x9F\x98\x80 OK"sv, "\xF0\x9F\x98\x80 ok"sv},
        {"A\xFF" "B"sv, "a\xEF\xBF\xBD" "b"sv},         // invalid byte -> U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_lower(c.input), c.lower);
    }
}

TEST(ToLower, AsciiTextAndTextWithOneCharacterBeyondIt) {
    std::string every;
    for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
    std::string lowered = every;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    EXPECT_EQ(to_lower(every), lowered);
    // A long ASCII text whose last character is not ASCII is mapped whole, that character too.
    const std::string long_text = std::string(5000, 'Q') + "\xC3\x89";  // ... É
    EXPECT_EQ(to_lower(long_text), std::string(5000, 'q') + "\xC3\xA9");
    EXPECT_EQ(to_lower("\xC3\x89" + std::string(5000, 'Q')), "\xC3\xA9" + std::string(5000, 'q'));
}

// ASCII text is mapped several bytes at a time: every length, every start and every neighbour of
// the letters' bounds ('@' 'A' 'Z' '[', '`' 'a' 'z' '{') maps as one character at a time does.
TEST(ToLower, AsciiTextOfAnyLengthAndAlignment) {
    const std::string alphabet = "@AZ[`az{ \t\n\x7F\x01MmQq09~";
    std::string source;
    for (int i = 0; i < 300; ++i) source.push_back(alphabet[(i * 7 + i / 5) % alphabet.size()]);
    for (std::size_t start = 0; start < 9; ++start) {
        for (std::size_t length = 0; length + start <= 80; ++length) {
            const std::string_view piece = std::string_view(source).substr(start, length);
            std::string expected(piece);
            for (char& c : expected) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
            ASSERT_EQ(to_lower(piece), expected) << "start " << start << " length " << length;
        }
    }
    // One byte beyond ASCII anywhere, in the words or the tail, sends the whole text through the tables.
    for (std::size_t at = 0; at < 19; ++at) {
        std::string text(19, 'Q');
        text[at] = '\xC3';
        text.insert(at + 1, "\x89");
        std::string expected(19 + 1, 'q');
        expected[at] = '\xC3';
        expected[at + 1] = '\xA9';
        EXPECT_EQ(to_lower(text), expected) << "at " << at;
    }
}

TEST(WhiteSpace, IsExactlyTheWhiteSpaceProperty) {
    const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
    std::set<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_white_space(c)) found.insert(c);
    }
    EXPECT_EQ(found, expected);
    // Look-alikes that are not white space: zero width space, BOM, Mongolian vowel separator.
    EXPECT_FALSE(is_white_space(0x200B));
    EXPECT_FALSE(is_white_space(0xFEFF));
    EXPECT_FALSE(is_white_space(0x180E));
    EXPECT_FALSE(is_white_space(0x110000));
    EXPECT_FALSE(is_white_space(0xFFFFFFFF));
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEnds) {
    struct Case {
        std::string_view input;
        std::string_view both, start, end;
    };
    const Case cases[] = {
        {""sv, ""sv, ""sv, ""sv},
        {" \t\n"sv, ""sv, ""sv, ""sv},
        {"  a b  "sv, "a b"sv, "a b  "sv, "  a b"sv},
        {"\xE3\x80\x80x\xC2\xA0"sv, "x"sv, "x\xC2\xA0"sv, "\xE3\x80\x80x"sv},  // U+3000, U+00A0
        {"\xE2\x80\x8Bx"sv, "\xE2\x80\x8Bx"sv, "\xE2\x80\x8Bx"sv, "\xE2\x80\x8Bx"sv},  // U+200B stays
        {"\xFF "sv, "\xFF"sv, "\xFF "sv, "\xFF"sv},     // an invalid byte is not white space
        {"\r\n x\xE2\x80\xA8"sv, "x"sv, "x\xE2\x80\xA8"sv, "\r\n x"sv},  // U+2028
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim(c.input), c.both);
        EXPECT_EQ(trim_start(c.input), c.start);
        EXPECT_EQ(trim_end(c.input), c.end);
    }
}

TEST(SplitWhiteSpace, GivesMaximalNonBlankRuns) {
    struct Case {
        std::string_view input;
        std::vector<std::string_view> pieces;
    };
    const Case cases[] = {
        {""sv, {}},
        {"   "sv, {}},
        {"a b  c"sv, {"a"sv, "b"sv, "c"sv}},
        {"  lead and trail \n"sv, {"lead"sv, "and"sv, "trail"sv}},
        {"x\xE2\x80\x83y\xE3\x80\x80z"sv, {"x"sv, "y"sv, "z"sv}},  // U+2003, U+3000
        {"a\xE2\x80\x8B" "b"sv, {"a\xE2\x80\x8B" "b"sv}},       // U+200B joins
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"sv, {"\xC3\xA9t\xC3\xA9"sv, "\xF0\x9F\x98\x80"sv}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(split_white_space(c.input), c.pieces);
        EXPECT_EQ(count_white_space_separated(c.input), c.pieces.size());
    }
}

}  // namespace
}  // namespace zelvor::base::util
