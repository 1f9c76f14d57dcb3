/*
 * Checks UTF-8 validation, lossy decoding, cutting at a byte limit, encoding, and decoding of a
 * stream that arrives in chunks. The tables mix well-formed text with stray, overlong, surrogate
 * and truncated sequences. One rule ties the decoding tests together: each maximal invalid subpart
 * becomes one U+FFFD, however the input is split. The stream decoder is therefore measured against
 * decode_utf8_lossy on the whole input, and its finish has to be called last to give out what it
 * still holds.
 */
#include "base/util/utf8.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

using namespace std::string_view_literals;

// Makes invalid bytes readable in failure messages: C3 A9 becomes "c3 a9 ". The loop variable is
// unsigned because a negative char would index before the digit string.
std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15], out += ' ';
    return out;
}

// An empty error means that the input is valid.
struct ValidateCase {
    std::string_view input;
    std::optional<Utf8Error> error;
};

TEST(Utf8, ValidateReportsFirstInvalidSubpart) {
    // The error holds the count of valid bytes before it, its own length, and whether the input
    // merely ended too soon. E2 82 after "ab" is {2, 2, true} at the end of the text but {2, 2,
    // false} before X. For E0 80 80 the length is 1, because 80 cannot follow E0 and the bad part
    // ends there.
    const ValidateCase cases[] = {
        {""sv, std::nullopt},
        {"plain ascii"sv, std::nullopt},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"sv, std::nullopt},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF"sv, std::nullopt},  // U+FFFF, U+10FFFF
        {"a\x80z"sv, Utf8Error{1, 1, false}},             // stray continuation byte
        {"\xC0\x80"sv, Utf8Error{0, 1, false}},           // overlong NUL
        {"\xE0\x80\x80"sv, Utf8Error{0, 1, false}},       // overlong three-byte form
        {"\xED\xA0\x80"sv, Utf8Error{0, 1, false}},       // surrogate U+D800
        {"\xF4\x90\x80\x80"sv, Utf8Error{0, 1, false}},   // past U+10FFFF
        {"\xF5\x80"sv, Utf8Error{0, 1, false}},
        {"ab\xE2\x82"sv, Utf8Error{2, 2, true}},          // cut off by the end
        {"ab\xE2\x82X"sv, Utf8Error{2, 2, false}},        // broken by a later byte
        {"\xF0\x9F\x98"sv, Utf8Error{0, 3, true}},
        {"ok\xC3\xA9\xFF"sv, Utf8Error{4, 1, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        const auto got = validate_utf8(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), !c.error.has_value());
        // Must stop the test on a mismatch, because c.error is dereferenced below whenever got has
        // a value.
        ASSERT_EQ(got.has_value(), c.error.has_value());
        if (got) {
            EXPECT_EQ(got->valid_up_to, c.error->valid_up_to);
            EXPECT_EQ(got->error_length, c.error->error_length);
            EXPECT_EQ(got->incomplete, c.error->incomplete);
        }
    }
}

// chars counts the characters of the decoded text, replacements included.
struct LossyCase {
    std::string_view input;
    std::string_view expected;
    std::size_t chars;
};

TEST(Utf8, LossyDecodeReplacesEachMaximalSubpartOnce) {
    // In the mixed row F1 80 80, E1 80 and C2 are one bad part each, which gives three
    // replacements between a and b, and the whole row counts 10 characters. ED A0 80 gives three,
    // since A0 cannot follow ED and neither remaining byte can start a character.
    const LossyCase cases[] = {
        {""sv, ""sv, 0},
        {"h\xC3\xA9llo\xF0\x9F\x98\x80"sv, "h\xC3\xA9llo\xF0\x9F\x98\x80"sv, 6},
        // The textbook mixed sequence: truncated four-byte, truncated three-byte, truncated
        // two-byte, lone continuation bytes.
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d"sv,
         "a\uFFFD\uFFFD\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD" "d"sv, 10},
        {"\xC0\x80"sv, "\uFFFD\uFFFD"sv, 2},
        {"\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv, 3},
        {"\xE2\x82X"sv, "\uFFFDX"sv, 2},
        {"end\xF0\x9F\x98"sv, "end\uFFFD"sv, 4},
        {"\xFF\xFE"sv, "\uFFFD\uFFFD"sv, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        const std::string got = decode_utf8_lossy(c.input);
        EXPECT_EQ(hex(got), hex(c.expected));
        EXPECT_TRUE(is_valid_utf8(got));
        EXPECT_EQ(utf8_char_count(c.input), c.chars);
    }
}

TEST(Utf8, FloorCharBoundaryNeverSplitsACharacter) {
    // "a€b😀": a=0, €=1..3, b=4, 😀=5..8
    const std::string_view text = "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80"sv;
    // Indexed by limit. Limits 2 and 3 fall inside € and go back to 1, 6 to 8 go back to the start
    // of the emoji at 5, and 10 and 11 lie past the nine bytes and are held to 9.
    const std::size_t expected[] = {0, 1, 1, 1, 4, 5, 5, 5, 5, 9, 9, 9};
    for (std::size_t limit = 0; limit < std::size(expected); ++limit) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(floor_char_boundary(text, limit), expected[limit]);
        EXPECT_EQ(truncate_utf8(text, limit), text.substr(0, expected[limit]));
    }
}

TEST(Utf8, FloorCharBoundaryOnInvalidInputKeepsCompleteCharacters) {
    struct Case {
        std::string_view input;
        std::size_t limit;
        std::size_t expected;
    };
    // Stepping back over continuation bytes alone would be wrong here: in the first row byte 2 is
    // one, yet é is already complete at 2, and going back to 0 would lose it.
    const Case cases[] = {
        {"\xC3\xA9\xA9"sv, 2, 2},           // a stray continuation after "é" is not part of it
        {"\xC3\xA9\xA9\xA9\xA9"sv, 4, 4},
        {"\xE2\x82X"sv, 1, 1},              // inside an invalid subpart: it is U+FFFD either way
        {"x\xF0\x9F\x98"sv, 3, 3},          // an unfinished sequence is not a character
        {"\xFF\xFF\xFF\xFF"sv, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(floor_char_boundary(c.input, c.limit), c.expected);
    }
}

TEST(Utf8, AppendEncodesCodePoints) {
    struct Case {
        char32_t cp;
        std::string_view bytes;
    };
    // The rows sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
    // A surrogate and a value past 10FFFF cannot be encoded and come out as U+FFFD.
    const Case cases[] = {
        {U'A', "A"sv},
        {0x7F, "\x7F"sv},
        {0x80, "\xC2\x80"sv},
        {0x7FF, "\xDF\xBF"sv},
        {0x800, "\xE0\xA0\x80"sv},
        {0xFFFF, "\xEF\xBF\xBF"sv},
        {0x10000, "\xF0\x90\x80\x80"sv},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
        {0xD800, "\xEF\xBF\xBD"sv},
        {0x110000, "\xEF\xBF\xBD"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
        std::string out;
        append_utf8(out, c.cp);
        EXPECT_EQ(hex(out), hex(c.bytes));
        // The round trip is left out for those two, since their output decodes to U+FFFD and not
        // to cp.
        if (c.cp <= 0x10FFFF && (c.cp < 0xD800 || c.cp > 0xDFFF)) {
            const Utf8Unit unit = decode_utf8_unit(out, 0);
            EXPECT_TRUE(unit.valid);
            EXPECT_EQ(unit.code_point, c.cp);
            EXPECT_EQ(unit.length, out.size());
        }
    }
}

// Streams that split characters, and invalid bytes, in every position.
const std::string_view kStreams[] = {
    "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80!"sv,
    "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d"sv,
    "\xE2\x82X\xC0\x80\xED\xA0\x80z"sv,
    "tail \xF0\x9F\x98"sv,
};

TEST(Utf8StreamDecoder, AnySplitDecodesLikeTheWholeInput) {
    for (std::string_view input : kStreams) {
        SCOPED_TRACE(hex(input));
        const std::string whole = decode_utf8_lossy(input);
        // The first and last cuts make one chunk empty, and the others include cuts inside
        // characters and inside bad parts.
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            Utf8StreamDecoder decoder;
            std::string got = decoder.decode(input.substr(0, cut));
            got += decoder.decode(input.substr(cut));
            got += decoder.finish();
            EXPECT_EQ(hex(got), hex(whole)) << "cut at " << cut;
        }
        // Size 1 spreads a four-byte character over four calls, so the held bytes have to build
        // up; size 5 is longer than any single character.
        for (std::size_t size = 1; size <= 5; ++size) {
            Utf8StreamDecoder decoder;
            std::string got;
            for (std::size_t pos = 0; pos < input.size(); pos += size) got += decoder.decode(input.substr(pos, size));
            got += decoder.finish();
            EXPECT_EQ(hex(got), hex(whole)) << "chunks of " << size;
        }
    }
}

TEST(Utf8StreamDecoder, HoldsBackOnlyAnUnfinishedCharacter) {
    Utf8StreamDecoder decoder;
    EXPECT_EQ(decoder.decode("ab\xF0\x9F"sv), "ab");
    EXPECT_TRUE(decoder.has_pending());
    // An empty chunk neither completes nor gives up the two bytes held. 98 is then the third byte
    // of four and still yields nothing, and 80 completes the character, which comes out ahead of
    // z.
    EXPECT_EQ(decoder.decode(""sv), "");
    EXPECT_EQ(decoder.decode("\x98"sv), "");
    EXPECT_EQ(decoder.decode("\x80z"sv), "\xF0\x9F\x98\x80z");
    EXPECT_FALSE(decoder.has_pending());
    // A held-back start that the next chunk does not continue is one replacement.
    EXPECT_EQ(decoder.decode("\xE2\x82"sv), "");
    EXPECT_EQ(decoder.decode("Q"sv), "\uFFFDQ");
    // At the end of the stream the unfinished start becomes one replacement too.
    EXPECT_EQ(decoder.decode("\xE2"sv), "");
    EXPECT_EQ(decoder.finish(), "\uFFFD");
    // The first finish has given out the pending bytes, so a second one has nothing left.
    EXPECT_EQ(decoder.finish(), "");
}

// Plain ASCII is checked eight bytes at a time: a bad byte is found at every offset of a long text.
TEST(Utf8, ValidateFindsABadByteAtEveryOffset) {
    // Forty bytes are five groups of eight, so the bad byte visits each position within a group.
    const std::string plain(40, 'a');
    for (std::size_t at = 0; at < plain.size(); ++at) {
        std::string text = plain;
        text[at] = '\x80';
        const auto got = validate_utf8(text);
        ASSERT_TRUE(got) << at;
        EXPECT_EQ(got->valid_up_to, at);
        EXPECT_EQ(got->error_length, 1u);
        // An inserted é must pass wherever it lands, also across two groups: at 7 it fills bytes 7
        // and 8.
        EXPECT_TRUE(is_valid_utf8(plain.substr(0, at) + "\xC3\xA9" + plain.substr(at))) << at;
    }
}

}  // namespace
}  // namespace zelvor::base::util
