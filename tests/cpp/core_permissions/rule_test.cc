/*
 * Covers a single permission rule, from its text to its match against a tool call. A rule splits
 * into a tool pattern and an optional argument pattern; the constructor accepts every text tried
 * here, while parse refuses malformed ones with a message. Matching compares the tool name first,
 * then runs glob_match on the text that argument_text draws from the call's JSON. The tests take
 * these steps one by one, so a failure points at parsing, globbing, tool names or argument text.
 */
#include "core/permissions/rule.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvor::core::permissions {
namespace {

TEST(PermissionRule, Parsing) {
    PermissionRule plain("bash");
    EXPECT_EQ(plain.tool_pattern, "bash");
    EXPECT_FALSE(plain.argument_pattern);
    // The argument runs to the parenthesis that closes the first one, so the inner pair stays part
    // of it.
    PermissionRule with_arg("Bash(echo (x))");
    EXPECT_EQ(with_arg.tool_pattern, "Bash");
    EXPECT_EQ(with_arg.argument_pattern, "echo (x)");
    // Empty parentheses give an argument pattern that is present but empty, which differs from
    // having none: "Bash" matches any command, "Bash()" only an empty one.
    PermissionRule empty("Bash()");
    EXPECT_EQ(empty.argument_pattern, "");
    // The constructor does not fail on an unclosed parenthesis. The whole text becomes the tool
    // pattern, which is not the name of the called tool, so the rule does not match.
    PermissionRule malformed("Bash(ls");
    EXPECT_EQ(malformed.tool_pattern, "Bash(ls");
    EXPECT_FALSE(malformed.argument_pattern);
    EXPECT_FALSE(malformed.matches("bash", {{"command", "ls"}}));
    PermissionRule spaced(" Read (x)");
    // The constructor does not trim, so the blanks stay in the tool pattern; parse refuses such a
    // rule.
    EXPECT_EQ(spaced.tool_pattern, " Read ");
}

// Rules from outside are parsed: every form a rule takes is kept, and a text that reads as no rule
// is refused with a message naming it instead of becoming a rule that matches nothing.
TEST(PermissionRule, ParseKeepsEveryRuleForm) {
    struct Case {
        std::string_view text, tool;
        std::optional<std::string_view> argument;
    };
    // Nested parentheses and blanks inside the argument are kept exactly as written, and a rule
    // without parentheses has no argument at all.
    const Case cases[] = {
        {"bash", "bash", std::nullopt},
        {"Bash(ls:*)", "Bash", "ls:*"},
        {"Bash(echo (x))", "Bash", "echo (x)"},
        {"Bash(f (a) (b))", "Bash", "f (a) (b)"},
        {"Bash()", "Bash", ""},
        {"Bash( rm x )", "Bash", " rm x "},
        {"Read(**/*.rs)", "Read", "**/*.rs"},
        {"*", "*", std::nullopt},
        {"mcp__*", "mcp__*", std::nullopt},
        {"mcp__srv", "mcp__srv", std::nullopt},
        {"web_fetch(*x/y*)", "web_fetch", "*x/y*"},
        {"mcp__a__b({\"q\":*})", "mcp__a__b", "{\"q\":*}"},
    };
    for (const auto& c : cases) {
        auto rule = PermissionRule::parse(std::string(c.text));
        ASSERT_TRUE(rule) << c.text << ": " << rule.error().message();
        EXPECT_EQ(rule->rule, c.text);
        EXPECT_EQ(rule->tool_pattern, c.tool);
        EXPECT_EQ(rule->argument_pattern, c.argument) << c.text;
        // For text that parse accepts, both ways of building a rule must give equal results.
        EXPECT_EQ(*rule, PermissionRule(std::string(c.text)));
    }
}

TEST(PermissionRule, ParseRefusesWhatDoesNotRead) {
    struct Case {
        std::string_view text, message;
    };
    // Parentheses are counted. In "Bash(rm *))" the first ")" closes the argument and the second
    // is left over; in "Bash(echo (x)" two are opened and one is closed. Even a single blank after
    // the closing one counts as leftover text. In the "read\n" row the expected raw string holds a
    // backslash and an n, so the message shows the line break escaped.
    const Case cases[] = {
        {"Bash(rm *", R"m(invalid permission rule "Bash(rm *": the "(" is never closed)m"},
        {"Bash(rm *))", R"m(invalid permission rule "Bash(rm *))": text after the ")" that closes the argument)m"},
        {"Bash(rm:*) ", R"m(invalid permission rule "Bash(rm:*) ": text after the ")" that closes the argument)m"},
        {"Bash(rm)(x)", R"m(invalid permission rule "Bash(rm)(x)": text after the ")" that closes the argument)m"},
        {"Bash(echo (x)", R"m(invalid permission rule "Bash(echo (x)": the "(" is never closed)m"},
        {"Bash rm)", R"m(invalid permission rule "Bash rm)": ")" without an opening "(")m"},
        {"", R"m(invalid permission rule "": the tool name is empty)m"},
        {"(rm:*)", R"m(invalid permission rule "(rm:*)": the tool name is empty)m"},
        {"Bash (rm:*)", R"m(invalid permission rule "Bash (rm:*)": the tool name starts or ends with white space)m"},
        {" read", R"m(invalid permission rule " read": the tool name starts or ends with white space)m"},
        {"read\n", R"m(invalid permission rule "read\n": the tool name starts or ends with white space)m"},
    };
    for (const auto& c : cases) {
        auto rule = PermissionRule::parse(std::string(c.text));
        ASSERT_FALSE(rule) << c.text;
        EXPECT_EQ(rule.error().message(), c.message);
    }
}

struct GlobCase {
    std::string_view pattern;
    std::string_view text;
    bool matches;
};

TEST(PermissionGlob, Table) {
    const GlobCase cases[] = {
        {"ls:*", "ls", true},
        {"ls:*", "lsblk -a", true},
        {"ls:*", " ls", false},
        {":*", "anything", true},
        {"src/*", "src/main.rs", true},
        {"src/*", "src/a/main.rs", false},
        {"src/**", "src/a/main.rs", true},
        {"src/**", "src/main.rs", true},
        {"**/*.rs", "src/main.rs", true},
        {"**/*.rs", "main.rs", true},
        {"src/**/*.ts", "src/x.ts", true},
        {"a/**/b", "a/xb", true},
        {"src/?", "src/a", true},
        {"src/?", "src/é", true},
        {"src/?", "src//", false},
        {"src/?", "src/ab", false},
        {"*.rs", "a\\b.rs", false},  // "*" stops at the slash the backslash became
        {"a\\b", "a\\b", false},     // a backslash in the pattern matches no text
        {"a\\b:*", "a\\b c", true},  // except through the prefix form
        {"src/**", "SRC/a", false},
        {"(x)+[y]", "(x)+[y]", true},
        {"a.b", "axb", false},
        {"{\"c\":*}", "{\"c\":1}", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

TEST(PermissionRule, ToolPart) {
    // Letter case is ignored only for a plain name: "Bash" matches "bash", but once a wildcard is
    // present "Ba*" does not.
    EXPECT_TRUE(PermissionRule("Bash").matches("bash", {}));
    EXPECT_FALSE(PermissionRule("Ba*").matches("bash", {}));
    EXPECT_TRUE(PermissionRule("ba*").matches("bash", {}));
    EXPECT_TRUE(PermissionRule("*").matches("mcp__srv__tool", {}));
    EXPECT_TRUE(PermissionRule("mcp__*").matches("mcp__srv__tool", {}));
    // A pattern starting with mcp__ matches as a prefix even without a wildcard, and its letter
    // case counts.
    EXPECT_TRUE(PermissionRule("mcp__srv").matches("mcp__srv__tool", {}));
    EXPECT_TRUE(PermissionRule("mcp__srv").matches("mcp__srvother__x", {}));
    EXPECT_FALSE(PermissionRule("mcp__srv").matches("MCP__srv__tool", {}));
}

TEST(PermissionRule, ArgumentText) {
    EXPECT_EQ(argument_text("LS", {{"path", "a"}}), "a");
    EXPECT_EQ(argument_text("Read", {{"file_path", "f"}}), "f");
    // The blank between pattern and path is there even when no path is given, so a grep rule has
    // to allow for it.
    EXPECT_EQ(argument_text("grep", {{"pattern", "p"}}), "p ");
    EXPECT_EQ(argument_text("grep", {{"pattern", "p"}, {"path", "src"}}), "p src");
    // A command that is not a string gives empty text and no error.
    EXPECT_EQ(argument_text("bash", {{"command", 5}}), "");
    // A tool without its own field is matched on its compact JSON, whose keys come out sorted, so
    // "a" precedes "url" whatever order the call used.
    EXPECT_EQ(argument_text("web_fetch", {{"url", "https://x/y"}, {"a", "\""}}), R"({"a":"\"","url":"https://x/y"})");
    PermissionRule fetch("web_fetch(*x/y*)");
    EXPECT_FALSE(fetch.matches("web_fetch", {{"url", "https://x/y"}}));  // "*" stops at "/"
    EXPECT_TRUE(PermissionRule("web_fetch(**x/y**)").matches("web_fetch", {{"url", "https://x/y"}}));
    PermissionRule empty("Bash()");
    EXPECT_TRUE(empty.matches("bash", {{"command", ""}}));
    // A missing command also reads as empty text, so it meets the empty pattern just as "" does.
    EXPECT_TRUE(empty.matches("bash", nlohmann::json::object()));
    EXPECT_FALSE(empty.matches("bash", {{"command", "ls"}}));
    // Backslashes in the call's text become slashes before matching: src\main.rs is compared as
    // src/main.rs.
    EXPECT_TRUE(PermissionRule("Read(src/*)").matches("read", {{"file_path", "src\\main.rs"}}));
}

}  // namespace
}  // namespace zelvor::core::permissions
