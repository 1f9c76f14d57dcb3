/*
 * Checks how a HookMatcher decides whether an event concerns a hook. The glob table covers the
 * path and name patterns on their own; the second test builds matchers with one or two conditions
 * and tries them on events that fit, differ or lack the field asked for. Unset conditions accept
 * everything, and the ones that are set must all hold.
 */
#include "core/hooks/matcher.h"

#include <gtest/gtest.h>

#include "core/hooks/events.h"

namespace zelvor::core::hooks {
namespace {

HookEvent pre_tool(std::string tool, nlohmann::json args, std::string session = "s") {
    return PreToolUseEvent{std::move(session), std::move(tool), std::move(args), "/w", {}};
}

struct GlobCase {
    std::string_view pattern;
    std::string_view text;
    bool matches;
};

TEST(HookGlob, Table) {
    const GlobCase cases[] = {
        {"*.rs", "src/main.rs", true},
        {"*.rs", "main.rs", true},
        {"*.rs", "a\\b.rs", true},
        {"*.rs", "main.rsx", false},
        {"src/*.rs", "src/main.rs", true},
        {"src/*.rs", "src/bin/main.rs", false},
        {"src/*.rs", "main.rs", false},
        {"src/**/*.rs", "src/main.rs", true},
        {"src/**/*.rs", "src/a/b/c.rs", true},
        {"**/*.rs", "main.rs", true},
        {"**/*.rs", "a/b.rs", true},
        {"*", "anything/at/all", true},
        {"**", "abc", false},  // suffix shortcut: the text must end with "*"
        {"**", "ab*", true},
        {"*a*", "xa*", true},
        {"*a*", "xab", false},
        {"", "", true},
        {"", "x", false},
        {"src/(", "src/(", true},  // not an expression: equality
        {"src/(", "src/x", false},
        {"src/main.r?s", "src/main.rs", true},  // "?" keeps its expression meaning
        {"a.b", "axb", false},
        {"git*", "github", true},
        {"git*", "git/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HookMatcher::glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

TEST(HookMatcher, Conditions) {
    HookMatcher tool_only;
    tool_only.tool = "bash";
    EXPECT_FALSE(tool_only.matches(GenerateStartEvent{"s", "p", std::nullopt, "x", "m", {}}));
    EXPECT_TRUE(tool_only.matches(pre_tool("bash", {{"command", "ls"}})));
    EXPECT_FALSE(tool_only.matches(pre_tool("Bash", {{"command", "ls"}})));
    EXPECT_TRUE(HookMatcher{}.matches(GenerateStartEvent{}));

    HookMatcher path;
    path.path_pattern = "*.rs";
    EXPECT_TRUE(path.matches(pre_tool("read", {{"file_path", "a.rs"}})));
    EXPECT_TRUE(path.matches(pre_tool("ls", {{"path", "a.rs"}})));
    // A "file_path" that is present but not a string ends the search; the usable "path" beside it
    // isn't tried.
    EXPECT_FALSE(path.matches(pre_tool("read", {{"file_path", 5}, {"path", "a.rs"}})));
    EXPECT_FALSE(path.matches(pre_tool("read", {{"other", "a.rs"}})));
    EXPECT_FALSE(path.matches(pre_tool("read", nlohmann::json::array())));
    path.path_pattern = "*";
    // Even a pattern that fits any path needs a path to look at, so an event without one is
    // refused.
    EXPECT_FALSE(path.matches(pre_tool("read", {{"x", 1}})));

    HookMatcher command;
    command.command_pattern = "rm\\s+-rf";
    // The command pattern is a regular expression searched anywhere in the command, so the leading
    // "cd x && " and the double space do no harm.
    EXPECT_TRUE(command.matches(pre_tool("bash", {{"command", "cd x && rm  -rf y"}})));
    EXPECT_TRUE(command.matches(pre_tool("Bash", {{"command", "rm -rf /"}})));
    // Just the spellings "bash" and "Bash" count as the shell tool; this isn't a general
    // case-insensitive comparison.
    EXPECT_FALSE(command.matches(pre_tool("BASH", {{"command", "rm -rf /"}})));
    EXPECT_FALSE(command.matches(pre_tool("shell", {{"command", "rm -rf /"}})));
    EXPECT_FALSE(command.matches(pre_tool("bash", {{"cmd", "rm -rf /"}})));
    // This isn't a valid expression, so it is looked for as plain text: "echo rm (x" contains it
    // and "rm x" doesn't. Globs differ here, since an invalid one falls back to equality.
    command.command_pattern = "rm (";
    EXPECT_TRUE(command.matches(pre_tool("bash", {{"command", "echo rm (x"}})));
    EXPECT_FALSE(command.matches(pre_tool("bash", {{"command", "rm x"}})));

    HookMatcher session;
    session.session_id = "s1";
    EXPECT_TRUE(session.matches(pre_tool("read", {}, "s1")));
    EXPECT_FALSE(session.matches(pre_tool("read", {}, "s2")));
    EXPECT_FALSE(session.matches(SkillLoadEvent{"git", {}, std::nullopt, std::nullopt, 0}));
    session.session_id = "";
    // Skill events report "" as their session, so an empty condition equals it. A condition set to
    // "" is thus still compared and not treated as unset.
    EXPECT_TRUE(session.matches(SkillUnloadEvent{"git", {}, 0}));

    HookMatcher skill;
    skill.skill = "git*";
    EXPECT_TRUE(skill.matches(SkillLoadEvent{"github", {}, std::nullopt, std::nullopt, 0}));
    EXPECT_FALSE(skill.matches(SkillLoadEvent{"gitx/y", {}, std::nullopt, std::nullopt, 0}));
    EXPECT_FALSE(skill.matches(pre_tool("git", {})));

    HookMatcher both;
    both.tool = "read";
    both.path_pattern = "src/**/*.rs";
    EXPECT_TRUE(both.matches(pre_tool("read", {{"file_path", "src/a/b.rs"}})));
    EXPECT_FALSE(both.matches(pre_tool("write", {{"file_path", "src/a/b.rs"}})));
}

}  // namespace
}  // namespace zelvor::core::hooks
