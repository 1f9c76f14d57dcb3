// Slash-command lines: recognising and parsing them, and the texts of the built-in commands.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands/registry.h"

namespace zelvor::core::commands {
namespace {

// Feeds literal lines to a CommandRegistry and compares the complete answer: text, optional action
// and the state_changed flag. Tests that need the text go through a helper that throws when the
// registry reports no command line. The context is made by hand, so its figures (5 messages, 0
// tokens, id 0123456789) come back in the expected strings, and tests wanting other figures change
// their own copy. No session takes part: an action is compared as a value here and is not carried
// out.
CommandContext sample_context() {
    CommandContext ctx;
    ctx.session_id = "0123456789";
    ctx.workspace = "/work/space";
    ctx.model = "openai/gpt-4o";
    ctx.history_len = 5;
    ctx.total_tokens = 0;
    ctx.total_cost = 0.0;
    return ctx;
}

// An empty optional means the line was not a command line at all, and the exception then fails the
// test with that line in its message. An unknown command name does not throw, because the registry
// still answers it with a text.
CommandOutput dispatch(const CommandRegistry& registry, std::string_view line, const CommandContext& ctx) {
    std::optional<CommandOutput> out = registry.dispatch(line, ctx);
    if (!out) throw std::runtime_error("not a command line: " + std::string(line));
    return *out;
}

TEST(CommandLine, RecognisesOnlyLinesBeginningWithSlash) {
    struct Case {
        std::string_view input;
        bool command;
    };
    // White space before the slash is skipped, so "\t\n/clear" counts, while "help /x" does not
    // because its slash comes after other text.
    const Case cases[] = {
        {"  /x", true},      {"/", true},         {"\u3000/help", true},  // ideographic space is white space
        {"", false},         {"x/y", false},      {"   ", false},
        {"help /x", false},  {"\t\n/clear", true},
    };
    CommandRegistry registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(CommandRegistry::is_command(c.input), c.command);
        // "/x" and "/" name no registered command, yet a value is expected: it says that the line
        // was addressed to the registry, not that the command exists.
        EXPECT_EQ(registry.dispatch(c.input, sample_context()).has_value(), c.command);
    }
}

// Records what it was called with.
class EchoCommand final : public SlashCommand {
public:
    explicit EchoCommand(std::string name, std::string description = "echo")
        : name_(std::move(name)), description_(std::move(description)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    // The brackets show exactly where the arguments begin and end, so outer blanks that were not
    // trimmed would appear in the comparison.
    CommandOutput execute(std::string_view args, const CommandContext&) override {
        return CommandOutput::message("[" + std::string(args) + "]");
    }

private:
    std::string name_;
    std::string description_;
};

TEST(CommandLine, SplitsNameAndTrimmedArguments) {
    struct Case {
        std::string_view line;
        std::string_view text;
    };
    // Only the outer blanks go: "/echo   a  b  " gives "[a  b]" with both inner spaces kept. Names
    // are case-sensitive, so "/Echo" misses the registered "echo". The answer to an unknown name
    // repeats the name without its arguments, and a bare slash counts as an empty name.
    const Case cases[] = {
        {"/echo", "[]"},
        {"/echo   a  b  ", "[a  b]"},
        {"  /echo\tone two\n", "[one two]"},
        {"/echo\u3000wide", "[wide]"},  // any Unicode white space ends the name
        {"/Echo x", "Unknown command: /Echo\nType /help for available commands."},
        {"/", "Unknown command: /\nType /help for available commands."},
        {"/nope a b", "Unknown command: /nope\nType /help for available commands."},
    };
    CommandRegistry registry;
    registry.register_command(std::make_shared<EchoCommand>("echo"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        CommandOutput out = dispatch(registry, c.line, sample_context());
        EXPECT_EQ(out.text, c.text);
        EXPECT_FALSE(out.action);
        EXPECT_FALSE(out.state_changed);
    }
}

TEST(BuiltinCommands, AnswerWithTheirTextsAndActions) {
    struct Case {
        std::string_view line;
        std::string_view text;
        std::optional<CommandAction> action;
    };
    // The id 0123456789 is cut to 01234567 and a cost of 0.0 prints with four decimals. The
    // argument of /model needs a slash: "x" gets the usage text, "a/b" switches, and "zhipu/glm/4"
    // is passed on whole despite its second slash.
    const Case cases[] = {
        {"/help", "Use /help to see available commands.", std::nullopt},
        {"/help with  several words ", "Use /help to see available commands.", std::nullopt},
        {"/compact", "Compacting context... (5 messages, 0 tokens)", CommandAction{CompactHistory{}}},
        {"/cost", "Session: 01234567\nModel:   openai/gpt-4o\nTokens:  0\nCost:    $0.0000", std::nullopt},
        {"/model", "Current model: openai/gpt-4o", std::nullopt},
        {"/model x", "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)", std::nullopt},
        {"/model a/b", "Switching model to: a/b", CommandAction{SwitchModel{"a/b"}}},
        {"/model  zhipu/glm/4 ", "Switching model to: zhipu/glm/4", CommandAction{SwitchModel{"zhipu/glm/4"}}},
        {"/clear", "Cleared 5 messages.", CommandAction{ClearHistory{}}},
        {"/history", "Messages: 5\nTokens:   0\nSession:  01234567", std::nullopt},
        {"/tools", "No tools registered.", std::nullopt},
        {"/mcp", "No MCP servers connected.", std::nullopt},
    };
    CommandRegistry registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        CommandOutput out = dispatch(registry, c.line, sample_context());
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.action, c.action);
        // An answer changes state exactly when it carries an action, so /compact, /clear and a
        // well-formed /model set the flag and the purely informative answers leave it false.
        EXPECT_EQ(out.state_changed, c.action.has_value());
    }
}

TEST(BuiltinCommands, CostAndHistoryShowFiguresAndShortIds) {
    CommandRegistry registry;
    CommandContext ctx = sample_context();
    ctx.session_id = "\u00e9t\u00e9-42";  // shorter than eight characters, not ASCII
    ctx.total_tokens = 1234;
    // Rounded to four decimals, 0.123456 becomes $0.1235.
    ctx.total_cost = 0.123456;
    EXPECT_EQ(dispatch(registry, "/cost", ctx).text,
              "Session: \u00e9t\u00e9-42\nModel:   openai/gpt-4o\nTokens:  1234\nCost:    $0.1235");
    // The cut counts characters, not bytes: eight of the ten remain, which is 16 bytes. Cutting at
    // eight bytes would leave only four of them.
    ctx.session_id = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // ten two-byte characters
    EXPECT_EQ(dispatch(registry, "/history", ctx).text,
              "Messages: 5\nTokens:   1234\nSession:  \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

TEST(BuiltinCommands, ToolsListsBuiltinThenMcpNames) {
    CommandRegistry registry;
    CommandContext ctx = sample_context();
    // The MCP name stands between two builtin ones to show that the output is grouped by the mcp__
    // prefix, while read and bash keep their given order.
    ctx.tool_names = {"read", "mcp__gh__search", "bash"};
    EXPECT_EQ(dispatch(registry, "/tools", ctx).text,
              "Tools: 3 total\n"
              "\n"
              "Builtin (2):\n"
              "  \u2022 read\n"
              "  \u2022 bash\n"
              "\n"
              "MCP (1):\n"
              "  \u2022 mcp__gh__search");
    // With no builtin tool in the list, the builtin heading disappears instead of showing a count
    // of 0.
    ctx.tool_names = {"mcp__a__x"};
    EXPECT_EQ(dispatch(registry, "/tools", ctx).text, "Tools: 1 total\n\nMCP (1):\n  \u2022 mcp__a__x");
}

TEST(BuiltinCommands, McpListsServersWithTheirShortToolNames) {
    CommandRegistry registry;
    CommandContext ctx = sample_context();
    // One server name is a prefix of the other, so a match on "mcp__gh" without the following
    // separator would also put c under gh. "read" belongs to no server and stays out of the total
    // of 3.
    ctx.tool_names = {"mcp__gh__a", "read", "mcp__gh__b", "mcp__ghx__c"};
    ctx.mcp_servers = {{"gh", 2}, {"ghx", 1}};
    EXPECT_EQ(dispatch(registry, "/mcp", ctx).text,
              "MCP: 2 server(s), 3 tool(s)\n"
              "\n  gh (2 tools)\n    \u2022 a\n    \u2022 b"
              "\n  ghx (1 tools)\n    \u2022 c");
}

TEST(CommandRegistry, ListsSortedAndReplacesByName) {
    CommandRegistry registry;
    std::vector<CommandListing> listed = registry.list_full();
    std::vector<std::string> names;
    for (const auto& [name, description, usage] : listed) {
        names.push_back(name);
        // Of the built-in commands, only model has a usage text.
        EXPECT_EQ(usage.has_value(), name == "model") << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"clear", "compact", "cost", "help", "history", "mcp", "model", "tools"}));
    // Index 6 is model in the sorted order checked just above.
    EXPECT_EQ(std::get<2>(listed[6]), "/model [provider/model]");

    // Registering a name that is already taken replaces the built-in command in this registry
    // alone; the second registry keeps its own "clear".
    registry.register_command(std::make_shared<EchoCommand>("clear", "my clear"));
    CommandRegistry other;
    EXPECT_EQ(std::get<1>(registry.list_full()[0]), "my clear");
    EXPECT_EQ(std::get<1>(other.list_full()[0]), "Clear conversation history");
    EXPECT_EQ(dispatch(registry, "/clear now", sample_context()).text, "[now]");
    // Still eight entries: the new command took the old one's place and was not added beside it.
    EXPECT_EQ(registry.list_full().size(), 8u);
}

}  // namespace
}  // namespace zelvor::core::commands
