#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <limits>
#include <string>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zelvor::base::json {
namespace {

TEST(Dump, CompactAndPrettyForms) {
    auto v = nlohmann::json::parse(R"({"b": [1, 2.5, "x", {"k": null}], "a": {}, "c": [], "d": true})");
    EXPECT_EQ(dump(v), R"({"a":{},"b":[1,2.5,"x",{"k":null}],"c":[],"d":true})");
    EXPECT_EQ(dump_pretty(v),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    \"x\",\n"
              "    {\n"
              "      \"k\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\": true\n"
              "}");
    EXPECT_EQ(dump_pretty(nlohmann::json::array()), "[]");
    EXPECT_EQ(dump_pretty(nlohmann::json("x")), "\"x\"");
}

TEST(Dump, KeysInAscendingByteOrder) {
    nlohmann::json v;
    v["b"] = 1;
    v["B"] = 2;
    v["\xc3\xa9"] = 3;  // a byte above 0x7f sorts after ASCII
    v["a"] = 4;
    EXPECT_EQ(dump(v), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

struct EscapeCase {
    std::string input;
    std::string written;
};

const EscapeCase kEscapes[] = {
    {"plain", "\"plain\""},
    {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
    {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
    {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
    {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    // Bytes that are not UTF-8 become U+FFFD, so what is written always reads back.
    {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
    {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"\xf4\x90\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
    {"\xe0\x9f\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong
    {"\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\"\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf\""},  // the edges allowed
};

TEST(Dump, EscapesStringsMinimally) {
    for (const auto& c : kEscapes) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(dump(nlohmann::json(c.input)), c.written);
        EXPECT_EQ(write(c.input), c.written);
        EXPECT_EQ(dump(to_value(c.input)), c.written);
        EXPECT_TRUE(parse(c.written)) << "written form must read back";
    }
    // Keys are escaped the same way.
    EXPECT_EQ(dump(nlohmann::json{{"a\"\n", 1}}), R"({"a\"\n":1})");
}

struct DoubleCase {
    double value;
    std::string written;
};

const DoubleCase kDoubles[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {1.0, "1.0"},
    {-2.0, "-2.0"},
    {0.5, "0.5"},
    {0.1, "0.1"},
    {123.456, "123.456"},
    {100.0, "100.0"},
    {1e15, "1000000000000000.0"},
    {1e16, "1e16"},
    {1e20, "1e20"},
    {1.5e300, "1.5e300"},
    {1e-5, "0.00001"},
    {1.25e-5, "0.0000125"},
    {1e-7, "1e-7"},
    {-1.2345e-7, "-1.2345e-7"},
    {5e-324, "5e-324"},
    {DBL_MAX, "1.7976931348623157e308"},
    {static_cast<double>(0.7f), "0.699999988079071"},
    {static_cast<double>(0.85f), "0.8500000238418579"},
};

TEST(Numbers, DoublesInShortestRoundTripForm) {
    for (const auto& c : kDoubles) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(write(c.value), c.written);
        EXPECT_EQ(dump(nlohmann::json(c.value)), c.written);
        auto back = parse(c.written);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(back->is_number_float());
        EXPECT_EQ(back->get<double>(), c.value);
        EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.value));
    }
}

struct FloatCase {
    float value;
    std::string written;
};

const FloatCase kFloats[] = {
    {0.85f, "0.85"},
    {0.7f, "0.7"},
    {0.8f, "0.8"},
    {1.0f, "1.0"},
    {16777216.0f, "16777216.0"},
    {1e-7f, "1e-7"},
    {FLT_MAX, "3.4028235e38"},
};

TEST(Numbers, FloatsInTheirOwnShortestForm) {
    for (const auto& c : kFloats) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(write(c.value), c.written);
        // Into a free-form value through the helper: printed as the float.
        EXPECT_EQ(dump(nlohmann::json(float32_number(c.value))), c.written);
        EXPECT_EQ(static_cast<float>(float32_number(c.value)), c.value);
        // As an ordered value: the same digits.
        EXPECT_EQ(dump(to_value(c.value)), c.written);
    }
}

TEST(Numbers, NonFiniteWrittenAsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double v : {inf, -inf, nan}) {
        EXPECT_EQ(write(v), "null");
        EXPECT_EQ(write(static_cast<float>(v)), "null");
        EXPECT_EQ(dump(nlohmann::json(v)), "null");
        EXPECT_EQ(dump(to_value(static_cast<float>(v))), "null");
    }
    EXPECT_EQ(dump(nlohmann::json{{"x", nan}, {"y", 1}}), R"({"x":null,"y":1})");
}

TEST(Numbers, IntegersAsIntegers) {
    EXPECT_EQ(write(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(write(std::int64_t{INT64_MIN}), "-9223372036854775808");
    EXPECT_EQ(write(std::int32_t{-1}), "-1");
    EXPECT_EQ(dump(nlohmann::json::parse("[0, -5, 12345678901234567890]")), "[0,-5,12345678901234567890]");
}

// `depth` arrays inside one another, built without recursion (as a binding converting a deeply
// nested dict would).
nlohmann::json nested_arrays(int depth) {
    nlohmann::json root = nlohmann::json::array();
    nlohmann::json* inner = &root;
    for (int i = 1; i < depth; ++i) {
        inner->push_back(nlohmann::json::array());
        inner = &inner->back();
    }
    return root;
}

TEST(Depth, TheWritersRefuseWhatTheReaderWouldAndNeverOverflow) {
    struct Case {
        int depth;
        bool written;
    };
    for (Case c : {Case{1, true}, Case{127, true}, Case{128, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        nlohmann::json v = nested_arrays(c.depth);
        Result<std::string> compact = try_dump(v);
        Result<std::string> pretty = try_dump_pretty(v);
        Result<std::string> ordered = try_write(v);
        if (c.written) {
            ASSERT_TRUE(compact) << compact.error().message();
            ASSERT_TRUE(pretty && ordered);
            EXPECT_EQ(compact->size(), 2u * c.depth);
            // What is written reads back.
            Result<nlohmann::json> back = parse(*compact);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(dump(*back), *compact);
            EXPECT_TRUE(parse(*pretty));
        } else {
            for (const Result<std::string>* r : {&compact, &pretty, &ordered}) {
                ASSERT_FALSE(*r);
                EXPECT_EQ(r->error().kind(), ErrorKind::invalid_input);
                EXPECT_EQ(r->error().message(),
                          "recursion limit exceeded: the JSON value is nested deeper than 127 levels");
            }
            EXPECT_THROW((void)dump(v), DepthError);
            nlohmann::ordered_json tree;
            TreeWriter builder(tree);
            EXPECT_THROW(builder.value(v), DepthError);
        }
    }
    // The reader refuses the same depth the writers do.
    EXPECT_FALSE(parse(std::string(128, '[') + std::string(128, ']')));
}

// A container at every depth holds items before and after the one nested in it: each level keeps
// its own "has an item" as deeper ones open and close, to the deepest the writers accept.
nlohmann::json items_around(int depth) {
    nlohmann::json v = 0;
    for (int d = depth - 1; d >= 0; --d) {
        if (d % 2 == 0) {
            v = nlohmann::json::array({d, std::move(v), -d});
        } else {
            v = nlohmann::json{{"a", d}, {"m", std::move(v)}, {"z", nlohmann::json::array()}};
        }
    }
    return v;
}

TEST(Depth, EveryLevelKeepsItsItemsAsDeeperOnesCome) {
    for (int depth : {1, 2, 63, 64, 65, 66, 127}) {
        SCOPED_TRACE(depth);
        const nlohmann::json v = items_around(depth);
        EXPECT_EQ(dump(v), v.dump());  // an independent printer of the same forms
        EXPECT_EQ(dump_pretty(v), v.dump(2));
    }
}

// Items written by a writer made with TextWriter::inside continue the container another writer has
// open, at any depth, in both forms, whether or not that container holds an item already.
TEST(TextWriterInside, ContinuesTheOpenContainerAtAnyDepth) {
    for (TextWriter::Style style : {TextWriter::Style::compact, TextWriter::Style::pretty}) {
        for (unsigned depth : {1u, 63u, 64u, 65u, 127u}) {
            for (bool first_item : {false, true}) {
                SCOPED_TRACE(testing::Message() << "depth " << depth << (first_item ? ", holding one item" : ""));
                auto open = [&](TextWriter& w) {
                    for (unsigned d = 0; d < depth; ++d) {
                        w.begin_array();
                        if (first_item || d + 1 < depth) w.unsigned_integer(d);
                    }
                };
                auto close = [&](TextWriter& w) {
                    for (unsigned d = 0; d < depth; ++d) w.end_array();
                };
                std::string whole;
                TextWriter one(whole, style);
                open(one);
                one.string("x");
                one.boolean(true);
                close(one);

                std::string split;
                TextWriter outer(split, style);
                open(outer);
                const std::optional<Writer::TextAt> at = outer.text_at();
                ASSERT_TRUE(at);
                EXPECT_EQ(at->depth, depth);
                std::string items;
                TextWriter inner = TextWriter::inside(items, *at);
                inner.string("x");
                inner.boolean(true);
                outer.take_items(items);
                close(outer);
                EXPECT_EQ(split, whole);
            }
        }
    }
    std::string out;
    EXPECT_THROW((void)TextWriter::inside(out, Writer::TextAt{false, kMaxWriteDepth + 1, true}), DepthError);
}

// Strings are escaped the same wherever the byte that needs care falls in a long text (plain text is
// copied eight bytes at a time): each such byte at each offset gives the text of the byte alone.
TEST(AppendString, EveryByteNeedingCareAtEveryOffset) {
    const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (const std::string& special : {std::string("\""), std::string("\\"), std::string("\n"), std::string(1, '\x01'),
                                      std::string(1, '\x1f'), std::string("\x7f"), std::string("\xC3\xA9"),
                                      std::string("\xE2\x82\xAC"), std::string("\xFF")}) {
        std::string alone;
        append_string(alone, special);
        alone = alone.substr(1, alone.size() - 2);
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string out;
            append_string(out, plain.substr(0, at) + special + plain.substr(at));
            EXPECT_EQ(out, "\"" + plain.substr(0, at) + alone + plain.substr(at) + "\"") << at;
        }
    }
    std::string escaped;
    append_string(escaped, "a\"b\\c\nd\x01");
    EXPECT_EQ(escaped, R"("a\"b\\c\nd\u0001")");
}

// Strings written one after another into one output (as a writer does) keep what was written before
// them, however the output grows: text dense with escapes, long plain text, a cut UTF-8 sequence.
TEST(AppendString, OneAfterAnotherIntoOneOutput) {
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"", R"("")"},
        {"\t1\tdef f():\n\t\treturn 1\n", R"("\t1\tdef f():\n\t\treturn 1\n")"},
        {std::string(300, 'x'), "\"" + std::string(300, 'x') + "\""},
        {"caf\xC3\xA9 \xE2\x82", "\"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {std::string(40, '\n'), "\"" + [] { std::string e; for (int i = 0; i < 40; ++i) e += "\\n"; return e; }() + "\""},
    };
    std::string out = "[";
    std::string expected = "[";
    for (int round = 0; round < 50; ++round) {
        for (const auto& [text, written] : parts) {
            append_string(out, text);
            expected += written;
        }
    }
    EXPECT_EQ(out, expected);
}

// Strings and keys of every length up to well past the short ones written in one piece, plain and
// with one byte needing care at the end, as values and as keys, compact and pretty.
TEST(AppendString, StringsAndKeysOfEveryLength) {
    for (std::size_t n = 0; n <= 140; ++n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
        // The byte put at the end, and how it is written.
        const std::pair<std::string, std::string> ends[] = {{"", ""}, {"\n", "\\n"}, {"\x01", "\\u0001"}};
        for (const auto& [end, written] : ends) {
            const std::string raw = text + end;
            const std::string quoted = "\"" + text + written + "\"";
            SCOPED_TRACE(std::to_string(n) + " bytes then " + written);
            std::string out = "held before";
            append_string(out, raw);
            EXPECT_EQ(out, "held before" + quoted);
            for (const bool pretty : {false, true}) {
                std::string doc;
                TextWriter w(doc, pretty ? TextWriter::Style::pretty : TextWriter::Style::compact);
                w.begin_object();
                w.key(raw);
                w.string(raw);
                w.key("k");
                w.unsigned_integer(n);
                w.end_object();
                EXPECT_EQ(doc, pretty ? "{\n  " + quoted + ": " + quoted + ",\n  \"k\": " + std::to_string(n) + "\n}"
                                      : "{" + quoted + ":" + quoted + ",\"k\":" + std::to_string(n) + "}");
            }
        }
    }
}

// One byte at a time, by the rules of RFC 8259 and RFC 3629: what append_string must write.
std::string escaped_one_by_one(std::string_view s) {
    auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            static const char* const kNamed[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
            if (c == '"') {
                out += "\\\"";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c >= 0x08 && c <= 0x0D && kNamed[c - 0x08] != nullptr) {
                out += kNamed[c - 0x08];
            } else if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The second byte's range depends on the first; the others are 80..BF.
        std::size_t length = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (in(c, 0xC2, 0xDF)) length = 2;
        else if (c == 0xE0) length = 3, lo = 0xA0;
        else if (c == 0xED) length = 3, hi = 0x9F;
        else if (in(c, 0xE1, 0xEF)) length = 3;
        else if (c == 0xF0) length = 4, lo = 0x90;
        else if (c == 0xF4) length = 4, hi = 0x8F;
        else if (in(c, 0xF1, 0xF3)) length = 4;
        bool valid = length != 0 && i + length <= s.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = in(static_cast<unsigned char>(s[i + k]), k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF);
        }
        if (valid) {
            out.append(s.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

// Texts of every mix (plain runs, escapes, control characters, UTF-8 valid, cut and ill-formed) and
// length, some long enough to make the output grow while they are written, each appended after
// what the output already holds: what comes out is what the byte-at-a-time rules give.
TEST(AppendString, AnyTextAsTheRulesWriteItByteByByte) {
    const std::vector<std::string> pieces = {
        "plain text ", "0123456789abcdef", "\n", "\t", "\"", "\\", std::string(1, '\0'), "\x1f", "\x7f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xED\xA0\x80", "\xE0\x9F\x80",
        "\xF4\x90\x80\x80", "\xC0\xAF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xFF",
        std::string(37, 'x'), "     1\tdef f():\n     2\t    return 1\n",
    };
    std::uint64_t state = 12345;
    auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
    std::string out = "[";
    std::string expected = "[";
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const std::size_t parts = round < 300 ? next() % 40 : 600 + next() % 1200;
        for (std::size_t p = 0; p < parts; ++p) text += pieces[next() % pieces.size()];
        // A sequence cut by the end of the text, now and then.
        if (round % 7 == 3) text += "\xF0\x9F";
        std::string alone;
        append_string(alone, text);
        ASSERT_EQ(alone, escaped_one_by_one(text)) << "round " << round;
        append_string(out, text);
        expected += alone;
        out += ',';
        expected += ',';
    }
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace zelvor::base::json
