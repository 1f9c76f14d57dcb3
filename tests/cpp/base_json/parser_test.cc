/*
 * Checks the JSON reader by what it accepts, what it decodes and the exact error text it gives.
 * Text takes three routes: parse() yields an nlohmann value, read<T>() fills a typed value, and
 * Document::parse() gives a tree of nodes whose strings can be viewed or copied out. Several tests
 * send one text down more than one route and compare the results, some with nlohmann's own parser
 * as the reference. Errors are mostly compared as whole strings, so a reworded message or a column
 * off by one fails. The tests share only constant tables and helper functions, so their order does
 * not matter.
 */
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zelvor::base::json {
namespace {

struct SyntaxCase {
    // Held as std::string rather than a C string because one row carries a NUL byte inside its
    // text and passes the length 5 explicitly; a plain literal would be cut at that byte.
    std::string input;
    std::string error;  // full message, position included
};

const SyntaxCase kSyntaxCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"{} x", "trailing characters at line 1 column 4"},
    {"[1] [2]", "trailing characters at line 1 column 5"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[,1]", "expected value at line 1 column 2"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    {"True", "expected value at line 1 column 1"},
    {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // a byte-order mark is not a blank
    {"\f[]", "expected value at line 1 column 1"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nulx", "expected ident at line 1 column 4"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[-1e400]", "number out of range at line 1 column 7"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
    {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},  // an encoded surrogate
    {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // an overlong form
    {"\"\xe0\x9f\xbf\"", "invalid unicode code point at line 1 column 3"},  // overlong, three bytes
    {"\"\xf0\x8f\xbf\xbf\"", "invalid unicode code point at line 1 column 3"},  // overlong, four bytes
    {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // above U+10FFFF
    {"\"\xf5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
    {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
    {"{\r\n\"a\": 1\r\n} 2", "trailing characters at line 3 column 3"},
};

TEST(Parse, SyntaxErrorsNameTheProblemAndPosition) {
    for (const auto& c : kSyntaxCases) {
        SCOPED_TRACE(c.input);
        auto got = parse(c.input);
        // ASSERT rather than EXPECT because the next lines call error(), which has a meaning only
        // on a failed result. It also leaves the test at once, so rows after the first wrongly
        // accepted one are not tried.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
        // Typed reading goes through the same parser and reports the same text.
        auto typed = read<nlohmann::json>(c.input);
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error().message(), c.error);
    }
}

TEST(Parse, ErrorPayloadSeparatesMessageAndPosition) {
    auto got = parse("[1,\n  2,\n  }");
    ASSERT_FALSE(got);
    const ReadError* e = got.error().find<ReadError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "expected value");
    ASSERT_TRUE(e->position.has_value());
    EXPECT_EQ(*e->position, (Position{3, 3}));
}

// A typed read keeps its positions in 32 bits: a text of 4 GiB and more is refused before any of it
// is read (the bytes here are mapped, never touched).
TEST(Parse, TypedReadsRefuseTextsOf4GiBAndMore) {
    // One byte past the limit is the shortest text that has to be refused, so a check that is off
    // by one shows up here.
    const std::size_t size = Document::kMaxText + 1;
    // Anonymous pages take no memory until they are touched, and MAP_NORESERVE asks the kernel not
    // to set swap aside for them. Reading the text would therefore fault in gigabytes of zero
    // pages, which is why the size check has to come before the parsing.
    void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) GTEST_SKIP() << "no room to map 4 GiB";
    // The length is given explicitly because the mapping reads as zero bytes; a view built from
    // the pointer alone would be empty.
    const std::string_view text(static_cast<const char*>(bytes), size);
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "JSON text too large");
    ASSERT_NE(doc.error().find<ReadError>(), nullptr);
    // The size is checked on this route too, with the same message, whatever type is being read.
    auto typed = read<std::vector<int>>(text);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "JSON text too large");
    ::munmap(bytes, size);
}

// The four blanks of JSON are space, tab, \r and \n; the table above refuses a form feed and a
// byte-order mark in the same place. A bare string or number is a complete document, with no list
// or object needed around it.
TEST(Parse, AcceptsBlanksAroundTheValue) {
    for (std::string text : {" \t\r\n[1]\r\n ", "[ 1 , { \"a\" : null } ]", "\"\"", "0", "-0", "{}"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse(text));
    }
}

TEST(Parse, NumbersKeepTheirKind) {
    // The edges of 64 bits: the lowest signed value, the highest unsigned one, and 2^64, which is
    // one more and no longer fits an integer.
    auto v = parse("[0, -0, 7, -9223372036854775808, 18446744073709551615, 18446744073709551616, 1.5, 1E2, 1e-400]");
    ASSERT_TRUE(v) << v.error().message();
    const nlohmann::json& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[1], 0);
    // Minus zero stays an integer. Turning it into the double -0.0 would still compare equal to 0
    // in the line above, so the kind is checked as well.
    EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_float());
    EXPECT_TRUE(a[2].is_number_unsigned());
    EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(a[4].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(a[5].is_number_float());  // beyond 64 bits: a double, not a wrapped integer
    // 2^64 is a power of two and so has an exact double; the comparison does not depend on
    // rounding.
    EXPECT_DOUBLE_EQ(a[5].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(a[6].is_number_float());
    // An exponent makes a number floating point even when its value is whole: 1E2 is the double
    // 100.0, not the integer 100.
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_EQ(a[7].get<double>(), 100.0);
    EXPECT_EQ(a[8].get<double>(), 0.0);  // too small to represent: zero, not an error
}

TEST(Parse, DecodesEscapesAndKeepsUtf8) {
    auto v = parse(R"(["\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t", "plain é 😀"])");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)[0].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n/\"\\\b\f\r\t");
    EXPECT_EQ((*v)[1].get<std::string>(), "plain \xc3\xa9 \xf0\x9f\x98\x80");

    // The edges of the ranges the lead bytes allow.
    const std::string edges = "\xc2\x80 \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf";
    // The six characters are U+0080, U+0800, U+D7FF, U+E000, U+10000 and U+10FFFF: the first of
    // each longer UTF-8 length, the two neighbours of the surrogate range, and the last code
    // point. They are the accepted side of the bounds whose refused side stands in the syntax
    // table.
    auto edge = parse("\"" + edges + "\"");
    ASSERT_TRUE(edge) << edge.error().message();
    EXPECT_EQ(edge->get<std::string>(), edges);
}

TEST(Parse, DuplicateKeysInFreeFormValuesKeepTheLast) {
    auto v = parse(R"({"a": 1, "b": {"x": 1, "x": [2]}, "a": 3})");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, nlohmann::json::parse(R"({"a": 3, "b": {"x": [2]}})"));
}

// Opens lists and objects in turn, then closes them in reverse: nested(3) is [{"k":[]}]. The text
// is valid JSON for odd depths, where the innermost level is an empty list. An even depth ends in
// an object whose key has no value, so it suits only a test that expects a refusal earlier on.
std::string nested(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    for (std::size_t i = depth; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
    return text;
}

TEST(Parse, NestingLimitIs127Levels) {
    EXPECT_TRUE(parse(nested(127)));
    // The 128th bracket is the brace at column 64 + 315 + 1 = 380. The limit is reported as it
    // opens, before the missing value behind it could be.
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep);
    // 64 "[" and 63 "{\"k\":" come before the 128th opening bracket.
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(64 + 63 * 5 + 1));
    // With one byte per level the column equals the level. None of these lists is closed, so
    // getting this message instead of an EOF error shows that the parser stops at level 128 and
    // does not descend further, which protects the stack.
    auto very_deep = parse(std::string(100000, '['));
    ASSERT_FALSE(very_deep);
    EXPECT_EQ(very_deep.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(Parse, LargeDocumentRoundTrips) {
    nlohmann::json doc = nlohmann::json::array();
    for (int i = 0; i < 20000; ++i) {
        // In nlohmann's brace lists a list made up of pairs that start with a string becomes an
        // object, while {"a", "b"} holds two plain strings and becomes a list. Scores are
        // multiples of 0.25, which doubles hold exactly.
        doc.push_back({{"id", i}, {"name", "item " + std::to_string(i)}, {"score", i * 0.25}, {"tags", {"a", "b"}}});
    }
    std::string text = dump(doc);
    // Guards the test itself: if the records were made smaller, the text might no longer be large
    // enough to count as a large document.
    ASSERT_GT(text.size(), 1000000u);
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, doc);
}


// Documents of every size from a few values to a few kilobytes of nodes, so that what a document
// holds lies in its first, small block, across that block's end and in later blocks, with strings
// decoded into the same blocks: every value reads back.
TEST(Parse, DocumentsOfEverySizeReadBack) {
    for (int members = 0; members <= 60; ++members) {
        SCOPED_TRACE(members);
        // Must be made an object explicitly. A default json value is null, and with 0 members it
        // would be written as null rather than {}.
        nlohmann::json doc = nlohmann::json::object();
        for (int i = 0; i < members; ++i) {
            const std::string key = "k" + std::to_string(i);
            if (i % 3 == 0) {
                doc[key] = nlohmann::json::array({i, "t\tu", nlohmann::json::object({{"x", i * 0.5}})});
            } else if (i % 3 == 1) {
                doc[key] = "line\n" + std::to_string(i);
            } else {
                doc[key] = i;
            }
        }
        const std::string text = dump(doc);
        auto parsed = Document::parse(text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        auto back = read<nlohmann::json>(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, doc);
        // The strings with escapes, decoded from the document itself, before and after it moves
        // (a move keeps its nodes where they are).
        auto texts = [](const Document& d) {
            std::vector<std::string> out;
            for (std::size_t m = 0; m < d.root().size; ++m) {
                const Node& value = d.root().members[m].value;
                if (value.kind == NodeKind::string) out.emplace_back(value.string_view());
            }
            return out;
        };
        std::vector<std::string> expected;
        // nlohmann's object iterates in sorted key order (k10 before k2), and dump() wrote the
        // text in that same order, so the two lists line up element by element.
        for (const auto& [key, value] : doc.items()) {
            if (value.is_string()) expected.push_back(value.get<std::string>());
        }
        EXPECT_EQ(texts(*parsed), expected);
        Document moved = std::move(*parsed);
        EXPECT_EQ(texts(moved), expected);
    }
}

// A record with two strings, read as typed values and as free-form ones: the typed reader takes a text
// with escapes straight into its string, the free-form one through the document's decoded view.
struct TwoTexts {
    std::string a;
    std::string b;
    static constexpr auto fields = json::fields(json::required("a", &TwoTexts::a), json::required("b", &TwoTexts::b));
};

// A JSON string literal for random text, its escapes in every form JSON allows (short forms, \u in
// both cases of hex, surrogate pairs), with plain runs of every length between them.
std::string random_literal(std::mt19937& rng) {
    static const char* const kPieces[] = {"\\n", "\\t", "\\r", "\\b", "\\f", "\\/", "\\\\", "\\\"", "\\u0041", "\\u00e9",
                                          "\\u00E9", "\\u20ac", "\\ud83d\\ude00", "\\uD834\\uDD1E", "\\u0000", "\xc3\xa9",
                                          "\xe2\x82\xac", "\xf0\x9f\x98\x80", "'", " ", "{", "}"};
    std::string out = "\"";
    // Between 0 and 11 pieces, each after a run of 0 to 39 equal letters, so that an escape can
    // fall before, inside or after a 16-byte block. With no pieces the literal is just the closing
    // run.
    const int parts = static_cast<int>(rng() % 12);
    for (int i = 0; i < parts; ++i) {
        out.append(rng() % 40, static_cast<char>('a' + rng() % 26));
        out += kPieces[rng() % std::size(kPieces)];
    }
    out.append(rng() % 40, 'z');
    return out + "\"";
}

TEST(Parse, TextsWithEscapesReadTheSameEveryWay) {
    // A fixed seed gives the generator the same sequence on each run, so a failing text comes up
    // again.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        const std::string a = random_literal(rng), b = random_literal(rng);
        const std::string text = "{\"a\": " + a + ", \"b\": " + b + "}";
        SCOPED_TRACE(text);
        const nlohmann::json expected = nlohmann::json::parse(text);  // an independent reader
        auto typed = read<TwoTexts>(text);
        ASSERT_TRUE(typed) << typed.error().message();
        EXPECT_EQ(typed->a, expected["a"].get<std::string>());
        EXPECT_EQ(typed->b, expected["b"].get<std::string>());
        auto free_form = read<nlohmann::json>(text);
        ASSERT_TRUE(free_form) << free_form.error().message();
        EXPECT_EQ(*free_form, expected);
        EXPECT_EQ(parse(text).value(), expected);
    }
}

TEST(Parse, ADocumentStringReadTwiceGivesTheSameText) {
    const std::string text = R"(["a\tb\u00e9", "plain"])";
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    const Node& first = doc->root().elements[0];
    const std::string_view view = first.string_view();
    EXPECT_EQ(view, "a\tb\xc3\xa9");
    // Comparing the addresses, not the text, is what shows that the second call returned the kept
    // copy.
    EXPECT_EQ(first.string_view().data(), view.data());  // decoded once, kept
    std::string out = "old";
    first.assign_string(out);
    EXPECT_EQ(out, "a\tb\xc3\xa9");
    // The size counts decoded bytes: a, tab, b and two bytes for the é make 5, although the
    // literal in the text is longer.
    EXPECT_EQ(ValueRef(first).size(), 5u);
    EXPECT_EQ(ValueRef(doc->root().elements[1]).string(), "plain");
}

// The byte that ends a plain run (of a string, or of blanks) is found wherever it stands in the
// run, and errors point at it.
TEST(Parse, RunsEndAtTheirFirstSpecialByteAtEveryOffset) {
    // Up to two blocks of 16 and the shorter steps after them.
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        const std::string run(n, 'x');
        // The opening quote is column 1 and the run fills columns 2 to n + 1, so the byte after it
        // stands at n + 2; for n = 3 that is column 5.
        const std::string column = std::to_string(n + 2);
        struct Case {
            std::string text;
            std::string decoded_or_error;
            bool ok;
        };
        // Rows with a second run check that scanning resumes properly after an escape. There the
        // bad byte follows the quote, n plain bytes, two bytes of \n and n more, so it is at 2n +
        // 4, or 10 for n = 3. The same text without that byte ends after 2n + 3 bytes, which is
        // the column of the EOF error. For \q the column is that of the q, one past the backslash.
        const Case cases[] = {
            {"\"" + run + "\"", run, true},
            {"\"" + run + "\\n" + run + "\"", run + "\n" + run, true},
            {"\"" + run + "\xc3\xa9" + run + "\"", run + "\xc3\xa9" + run, true},
            {"\"" + run + "\x7f" + run + "\"", run + "\x7f" + run, true},  // the highest plain byte
            {"\"" + run + "\\\"\"", run + "\"", true},
            {"\"" + run + "\t" + run + "\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column, false},
            {"\"" + run + "\\n" + run + "\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                 std::to_string(2 * n + 4),
             false},
            {"\"" + run + "\xff" + run + "\"", "invalid unicode code point at line 1 column " + column, false},
            {"\"" + run + "\\q\"", "invalid escape at line 1 column " + std::to_string(n + 3), false},
            {"\"" + run, "EOF while parsing a string at line 1 column " + std::to_string(n + 1), false},
            {"\"" + run + "\\n" + run, "EOF while parsing a string at line 1 column " + std::to_string(2 * n + 3), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            auto typed = read<std::string>(c.text);
            auto free_form = parse(c.text);
            if (c.ok) {
                ASSERT_TRUE(typed) << typed.error().message();
                EXPECT_EQ(*typed, c.decoded_or_error);
                ASSERT_TRUE(free_form) << free_form.error().message();
                EXPECT_EQ(free_form->get<std::string>(), c.decoded_or_error);
            } else {
                ASSERT_FALSE(typed);
                EXPECT_EQ(typed.error().message(), c.decoded_or_error);
                ASSERT_FALSE(free_form);
                EXPECT_EQ(free_form.error().message(), c.decoded_or_error);
            }
        }
        // Indentation of every length, spaces mixed with the other blanks, before a value and before
        // a byte that is not one.
        for (const std::string& blanks : {std::string(n, ' '), std::string(n, ' ') + "\t" + std::string(n, ' '),
                                          "\r\n" + std::string(n, ' ')}) {
            SCOPED_TRACE("blanks " + std::to_string(blanks.size()));
            auto fine = parse("[" + blanks + "1" + blanks + "," + blanks + "{" + blanks + "}" + blanks + "]" + blanks);
            ASSERT_TRUE(fine) << fine.error().message();
            EXPECT_EQ(*fine, nlohmann::json::parse("[1, {}]"));
            const std::size_t line_start = blanks.rfind('\n') == std::string::npos ? 0 : blanks.rfind('\n') + 1;
            const std::size_t line = blanks.find('\n') == std::string::npos ? 1 : 2;
            auto bad = parse("[1," + blanks + "x]");
            ASSERT_FALSE(bad);
            const std::size_t col = (line == 1 ? 3 + blanks.size() : blanks.size() - line_start) + 1;
            EXPECT_EQ(bad.error().message(),
                      "expected value at line " + std::to_string(line) + " column " + std::to_string(col));
        }
    }
}

}  // namespace
}  // namespace zelvor::base::json
