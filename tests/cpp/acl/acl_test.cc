/*
 * Pins what the ACL lexer and parser make of regular and malformed input, and which mistakes stop
 * the parse. The lexer tests write the tokens back as one line of text and compare it with a
 * table. The parser tests go through parse_ok or parse_err, which unpack the variant from
 * parse_acl and fail the test when it holds the other alternative. Several parser results follow
 * from the lexer's, such as my-key being three tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "acl/parser.h"

namespace zelvor::acl {
namespace {

// An unexpected error is a non-fatal failure and gives an empty Document, so the calling test runs
// on; an ASSERT on the block count then stops it before it indexes.
Document parse_ok(std::string_view text) {
    auto result = parse_acl(text);
    if (auto* err = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << "unexpected error for [" << text << "]: " << err->to_string();
        return {};
    }
    return std::get<Document>(std::move(result));
}

// On an unexpected success the caller gets a blank error, so its own comparisons fail as well.
ParseError parse_err(std::string_view text) {
    auto result = parse_acl(text);
    if (std::holds_alternative<Document>(result)) {
        ADD_FAILURE() << "expected an error for [" << text << "]";
        return {};
    }
    return std::get<ParseError>(std::move(result));
}

// The tokens of `text` without trivia and Eof, as written in error messages.
std::string tokens(std::string_view text) {
    std::string out;
    for (const auto& t : Lexer(text).tokenize()) {
        if (t.token.kind == TokenKind::Eof) break;
        if (!out.empty()) out += " ";
        out += t.token.describe();
    }
    return out;
}

// Number rows: a sign, a point or an exponent mark without digits gives 0 instead of an error. A
// number takes one point and one exponent, so 1.2.3 splits into 1.2 and .3, and 1e5e3 into 100000
// and the word e3. A sign always joins the number after it: 1-2 is 1 and then -2, not a
// subtraction. 1e400 overflows to infinity.
TEST(AclLexer, TokenTable) {
    struct Case {
        const char* text;
        // Written as describe() prints it, with backslashes and quotes in strings escaped once
        // more: a string holding one backslash shows two here, and four in this source.
        const char* expected;
    };
    const Case cases[] = {
        {"-", "Number(0.0)"},
        {"1.2.3", "Number(1.2) Number(0.3)"},
        {"1e5e3", "Number(100000.0) Ident(\"e3\")"},
        {"+5", "Number(5.0)"},
        {"1-2", "Number(1.0) Number(-2.0)"},
        {"1e", "Number(0.0)"},
        {"-e", "Number(0.0)"},
        {".", "Number(0.0)"},
        {"2.5E-3", "Number(0.0025)"},
        {"1e300", "Number(1e300)"},
        {"1e16", "Number(1e16)"},
        {"123456789012345", "Number(123456789012345.0)"},
        {"1e400", "Number(inf)"},
        {"my-key = 1", "Ident(\"my\") Number(0.0) Ident(\"key\") Equal Number(1.0)"},
        {"True true false null", "Ident(\"True\") True False Null"},
        {"a += 1", "Ident(\"a\") PlusEqual Number(1.0)"},
        {"$*!; \xC2\xA0x", "Ident(\"x\")"},
        {"\"a\\qb\"", "String(\"a\\\\qb\")"},
        {"\"a\\\"b\\\\c\\n\"", "String(\"a\\\"b\\\\c\\n\")"},
        {"'it\\'s' 'a\\nb' 'c\\\\d'", "String(\"it's\") String(\"a\\\\nb\") String(\"c\\\\\\\\d\")"},
        {"\"open\nx", "String(\"open\") Newline Ident(\"x\")"},
        {"x = 1 # c", "Ident(\"x\") Equal Number(1.0) Comment"},
        {"/path/to/file.conf", "Comment"},
        {"a\r\nb", "Ident(\"a\") Newline Newline Ident(\"b\")"},
        {"caf\xC3\xA9 = 1", "Ident(\"caf\xC3\xA9\") Equal Number(1.0)"},
        {"\"trail\\", "String(\"trail\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokens(c.text), c.expected) << "input: " << c.text;
    }
}

TEST(AclLexer, PositionsCountCharacters) {
    // Columns count from 1 and offsets from 0, both in characters: the two-byte é is one
    // character, so x is at column 3 and offset 2, where bytes would give 4 and 3.
    auto toks = Lexer("\xC3\xA9 x\r\n  y").tokenize();
    // é, x, Newline(\r), Newline(\n), y, Eof
    ASSERT_EQ(toks.size(), 6u);
    EXPECT_EQ(toks[1].start.column, 3u);
    EXPECT_EQ(toks[1].start.offset, 2u);
    EXPECT_EQ(toks[2].start.column, 4u);  // the carriage return is one column
    EXPECT_EQ(toks[4].start.line, 2u);
    EXPECT_EQ(toks[4].start.column, 3u);
    EXPECT_EQ(toks[5].token.kind, TokenKind::Eof);
    EXPECT_EQ(toks[5].start.offset, toks[5].end.offset);
}

TEST(AclParser, EmptyAndCommentOnly) {
    EXPECT_TRUE(parse_ok("").blocks.empty());
    EXPECT_TRUE(parse_ok("# only\n\n// comments\n").blocks.empty());
    // A single slash already starts a comment, so a bare path parses to nothing.
    EXPECT_TRUE(parse_ok("/path/to/file.conf").blocks.empty());
}

TEST(AclParser, TopLevelAttributeIsABlock) {
    for (auto text : {"a = 1", "a: 1"}) {
        auto doc = parse_ok(text);
        ASSERT_EQ(doc.blocks.size(), 1u);
        // The attribute is wrapped in a block of its own name, so a reader of the document has
        // only blocks to look through at the top level.
        EXPECT_EQ(doc.blocks[0].name, "a");
        EXPECT_TRUE(doc.blocks[0].labels.empty());
        ASSERT_NE(doc.blocks[0].attribute("a"), nullptr);
        EXPECT_EQ(*doc.blocks[0].attribute("a"), Value::make_number(1));
    }
}

TEST(AclParser, BlocksLabelsAndNesting) {
    auto doc = parse_ok("name \"x\" \"y\" { k = true }\nouter { inner { v = 1 } }");
    ASSERT_EQ(doc.blocks.size(), 2u);
    EXPECT_EQ(doc.blocks[0].labels, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(*doc.blocks[0].attribute("k"), Value::make_bool(true));
    ASSERT_EQ(doc.blocks[1].blocks.size(), 1u);
    EXPECT_EQ(doc.blocks[1].blocks[0].name, "inner");
    EXPECT_EQ(*doc.blocks[1].blocks[0].attribute("v"), Value::make_number(1));
}

TEST(AclParser, LenientBodies) {
    // Unclosed block takes the rest; stray tokens skipped; later assignment wins; k = 1 2 keeps 1.
    auto doc = parse_ok("b {\n lone\n , 3 \"s\"\n k += 1\n a = 1\n a = 2\n k = 1 2\n c = 3\n");
    ASSERT_EQ(doc.blocks.size(), 1u);
    const auto& b = doc.blocks[0];
    EXPECT_EQ(*b.attribute("a"), Value::make_number(2));
    EXPECT_EQ(*b.attribute("k"), Value::make_number(1));
    EXPECT_EQ(*b.attribute("c"), Value::make_number(3));

    // At the top level a name followed by neither = nor : opens a block, here without a brace,
    // that runs to the end. So x becomes an attribute of key, not a second block.
    auto top = parse_ok("key += 1\nx = 2\n");
    ASSERT_EQ(top.blocks.size(), 1u);
    EXPECT_EQ(top.blocks[0].name, "key");
    EXPECT_EQ(*top.blocks[0].attribute("x"), Value::make_number(2));

    // The lexer reads my, the number 0 and key. The name my therefore opens a block, the number is
    // skipped, and both assignments land inside it.
    auto hyphen = parse_ok("my-key = 1\nz = 5");
    ASSERT_EQ(hyphen.blocks.size(), 1u);
    EXPECT_EQ(hyphen.blocks[0].name, "my");
    EXPECT_EQ(*hyphen.blocks[0].attribute("key"), Value::make_number(1));
    EXPECT_EQ(*hyphen.blocks[0].attribute("z"), Value::make_number(5));
}

TEST(AclParser, IdentIdentRules) {
    // `a b { ... }`: a block a whose body starts at b.
    auto doc = parse_ok("outer { a b { v = 1 } }");
    ASSERT_EQ(doc.blocks[0].blocks.size(), 1u);
    EXPECT_EQ(doc.blocks[0].blocks[0].name, "a");
    EXPECT_TRUE(doc.blocks[0].blocks[0].labels.empty());
    ASSERT_EQ(doc.blocks[0].blocks[0].blocks.size(), 1u);
    EXPECT_EQ(doc.blocks[0].blocks[0].blocks[0].name, "b");

    // Without a brace after b the same two names are an error, placed at b: two spaces, a and one
    // space put it in column 5.
    auto err = parse_err("outer {\n  a b = 1\n}");
    EXPECT_EQ(err.message, "Expected '=' or ':', found Ident(\"b\")");
    EXPECT_EQ(err.line, 2u);
    EXPECT_EQ(err.column, 5u);
}

TEST(AclParser, Values) {
    auto doc = parse_ok(
        "b {\n"
        " l = [1, [2, 3], {a = 1}]\n"
        " same1 = [1 2]\n same2 = [1,,2,]\n same3 = [1, 2]\n"
        " o = item { a = 1 }\n"
        " e1 = env(\"HOME\")\n e2 = env(HOME)\n e3 = env()\n"
        " word = file\n cap = True\n n = null\n}");
    const auto& b = doc.blocks.at(0);
    const Value& l = *b.attribute("l");
    ASSERT_TRUE(l.is_list());
    ASSERT_EQ(l.items.size(), 3u);
    EXPECT_EQ(l.items[1], Value::make_list({Value::make_number(2), Value::make_number(3)}));
    ASSERT_TRUE(l.items[2].is_object());
    EXPECT_EQ(*l.items[2].find("a"), Value::make_number(1));
    // Commas in a list are optional, and doubled or trailing ones are skipped, so all three
    // spellings give [1, 2].
    EXPECT_EQ(*b.attribute("same1"), *b.attribute("same2"));
    EXPECT_EQ(*b.attribute("same1"), *b.attribute("same3"));

    const Value& o = *b.attribute("o");
    // A block used as a value becomes an object with the single key _block. Its entries are
    // compared by index, so their order (name, labels, attributes) is part of what is checked.
    const Value* blk = o.find("_block");
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk->entries.size(), 3u);
    EXPECT_EQ(blk->entries[0].first, "name");
    EXPECT_EQ(blk->entries[0].second, Value::make_string("item"));
    EXPECT_EQ(blk->entries[1].first, "labels");
    EXPECT_EQ(blk->entries[1].second, Value::make_list({}));
    EXPECT_EQ(blk->entries[2].first, "attributes");
    EXPECT_EQ(*blk->entries[2].second.find("a"), Value::make_number(1));

    EXPECT_EQ(*b.attribute("e1"), Value::make_call("env", {Value::make_string("HOME")}));
    // A bare word as a value is a string, so env(HOME) and env("HOME") are the same call.
    EXPECT_EQ(*b.attribute("e2"), *b.attribute("e1"));
    EXPECT_EQ(*b.attribute("e3"), Value::make_call("env", {}));
    EXPECT_EQ(*b.attribute("word"), Value::make_string("file"));
    // Keywords are lower case only; True is an ordinary word and so a string.
    EXPECT_EQ(*b.attribute("cap"), Value::make_string("True"));
    EXPECT_EQ(*b.attribute("n"), Value::make_null());
}

TEST(AclParser, Errors) {
    struct Case {
        const char* text;
        const char* message;
        unsigned line, column;
    };
    // The position is where the offending token starts; for Eof it is one past the last character,
    // so the three characters of "a =" give column 4. Call arguments are stricter than list items:
    // a trailing or missing comma is an error. An unclosed list is an error too, unlike an
    // unclosed block.
    const Case cases[] = {
        {"a = 1\n  }", "Unexpected token: RightBrace", 2, 3},
        {"a =", "Unexpected token in value position: Eof", 1, 4},
        {"k = env(\"A\",)", "Unexpected token in value position: RightParen", 1, 13},
        {"k = env(\"A\" \"B\")", "Expected ',' or ')', found String(\"B\")", 1, 13},
        {"k = [1, 2", "Unexpected token in value position: Eof", 1, 10},
        {"\"s\" = 1", "Unexpected token: String(\"s\")", 1, 1},
        {"b { x = }", "Unexpected token in value position: RightBrace", 1, 9},
    };
    for (const auto& c : cases) {
        auto err = parse_err(c.text);
        EXPECT_EQ(err.message, c.message) << c.text;
        EXPECT_EQ(err.line, c.line) << c.text;
        EXPECT_EQ(err.column, c.column) << c.text;
    }
    ParseError e{"Unexpected token: RightBrace", 3, 7};
    EXPECT_EQ(e.to_string(), "Parse error at line 3, column 7: Unexpected token: RightBrace");
}

TEST(AclParser, CrlfLikeLf) {
    auto a = parse_ok("p \"x\" {\r\n  k = 1\r\n}\r\n");
    auto b = parse_ok("p \"x\" {\n  k = 1\n}\n");
    ASSERT_EQ(a.blocks.size(), 1u);
    // Compares attributes alone, since character offsets differ between the two line endings.
    EXPECT_EQ(a.blocks[0].attributes, b.blocks[0].attributes);
}

TEST(AclParser, DeepNestingIsAnErrorNotACrash) {
    // Lists and blocks are tried separately, each 100000 deep, since both must stop at a nesting
    // limit before the call stack runs out.
    std::string deep = "k = " + std::string(100000, '[');
    auto err = parse_err(deep);
    EXPECT_NE(err.message.find("Nesting"), std::string::npos);
    std::string blocks;
    for (int i = 0; i < 100000; ++i) blocks += "b { ";
    auto err2 = parse_err(blocks);
    EXPECT_NE(err2.message.find("Nesting"), std::string::npos);
    // Within the limit is fine.
    std::string ok = "k = " + std::string(100, '[') + std::string(100, ']');
    // The result is not needed: parse_ok itself fails the test on an error.
    parse_ok(ok);
}

}  // namespace
}  // namespace zelvor::acl
