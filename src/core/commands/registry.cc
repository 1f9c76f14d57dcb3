/*
 * Answers slash commands from a snapshot of the session and keeps the table that finds a command
 * by name. Dispatch trims the input, takes the word after the slash as the key and hands the
 * remaining text to the command found. The built-in commands keep no changing state: they format
 * text from the CommandContext, and those that would change the session return a CommandAction for
 * it to carry out afterwards. The registry starts with the built-ins, and registering a command
 * under a name already taken replaces the earlier one.
 */
#include "core/commands/registry.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::commands {

namespace {

namespace util = base::util;

// Both the builtin/MCP split in ToolsCommand and the per-server lookup in McpCommand depend on
// tool names having this prefix.
constexpr std::string_view kMcpPrefix = "mcp__";

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
    // Steps by decoded units so that a multi-byte character is not cut in half: two characters of
    // "añb" take three bytes. The result is a view into `text` and must not outlive it.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) pos += util::decode_utf8_unit(text, pos).length;
    return text.substr(0, pos);
}

// Splits "name rest" at the first white-space character.
std::pair<std::string_view, std::string_view> split_command_line(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        util::Utf8Unit unit = util::decode_utf8_unit(line, pos);
        // The code point is consulted only for a valid unit; malformed bytes stay part of the
        // name.
        if (unit.valid && util::is_white_space(unit.code_point)) {
            // Trimming the rest absorbs repeated spaces, so "model   a/b" gives "model" and "a/b".
            // Both views point into `line`.
            return {line.substr(0, pos), util::trim(line.substr(pos + unit.length))};
        }
        pos += unit.length;
    }
    return {line, std::string_view()};
}

// Holds name and description as views without copying them, so a subclass must pass text that
// outlives the command; the ones here pass string literals.
class BuiltinCommand : public SlashCommand {
public:
    BuiltinCommand(std::string_view name, std::string_view description) : name_(name), description_(description) {}
    std::string name() const override { return std::string(name_); }
    std::string description() const override { return std::string(description_); }

private:
    std::string_view name_;
    std::string_view description_;
};

class HelpCommand final : public BuiltinCommand {
public:
    HelpCommand() : BuiltinCommand("help", "List available commands") {}
    CommandOutput execute(std::string_view, const CommandContext&) override {
        return CommandOutput::message("Use /help to see available commands.");
    }
};

class CompactCommand final : public BuiltinCommand {
public:
    CompactCommand() : BuiltinCommand("compact", "Manually trigger context compaction") {}
    CommandOutput execute(std::string_view, const CommandContext& ctx) override {
        // The counts come from the snapshot taken before the command ran; compaction itself
        // happens only when the session acts on the returned action.
        return CommandOutput::with_action(
            fmt::format("Compacting context... ({} messages, {} tokens)", ctx.history_len, ctx.total_tokens),
            CompactHistory{});
    }
};

class CostCommand final : public BuiltinCommand {
public:
    CostCommand() : BuiltinCommand("cost", "Show token usage and estimated cost") {}
    CommandOutput execute(std::string_view, const CommandContext& ctx) override {
        // Cost is rounded to four decimals, so 0.01234 shows as $0.0123, and the session id is
        // shortened to eight characters.
        return CommandOutput::message(fmt::format("Session: {}\nModel:   {}\nTokens:  {}\nCost:    ${:.4f}",
                                                  first_chars(ctx.session_id, 8), ctx.model, ctx.total_tokens,
                                                  ctx.total_cost));
    }
};

class ModelCommand final : public BuiltinCommand {
public:
    ModelCommand() : BuiltinCommand("model", "Show or switch the current model") {}
    std::optional<std::string> usage() const override { return std::string("/model [provider/model]"); }
    CommandOutput execute(std::string_view args, const CommandContext& ctx) override {
        if (args.empty()) return CommandOutput::message(fmt::format("Current model: {}", ctx.model));
        // A slash anywhere in the arguments is enough to request a switch, and the text is passed
        // on whole, with no check that the provider or model exists. A bare "/model gpt" gets the
        // usage text and no action.
        if (args.find('/') != std::string_view::npos) {
            return CommandOutput::with_action(fmt::format("Switching model to: {}", args),
                                              SwitchModel{std::string(args)});
        }
        return CommandOutput::message(
            "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
    }
};

class ClearCommand final : public BuiltinCommand {
public:
    ClearCommand() : BuiltinCommand("clear", "Clear conversation history") {}
    CommandOutput execute(std::string_view, const CommandContext& ctx) override {
        return CommandOutput::with_action(fmt::format("Cleared {} messages.", ctx.history_len), ClearHistory{});
    }
};

class HistoryCommand final : public BuiltinCommand {
public:
    HistoryCommand() : BuiltinCommand("history", "Show conversation stats") {}
    CommandOutput execute(std::string_view, const CommandContext& ctx) override {
        return CommandOutput::message(fmt::format("Messages: {}\nTokens:   {}\nSession:  {}", ctx.history_len,
                                                  ctx.total_tokens, first_chars(ctx.session_id, 8)));
    }
};

class ToolsCommand final : public BuiltinCommand {
public:
    ToolsCommand() : BuiltinCommand("tools", "List registered tools") {}
    CommandOutput execute(std::string_view, const CommandContext& ctx) override {
        if (ctx.tool_names.empty()) return CommandOutput::message("No tools registered.");
        // These are views into ctx.tool_names, which outlives the call; each group keeps the order
        // of that list.
        std::vector<std::string_view> builtin;
        std::vector<std::string_view> mcp;
        for (const std::string& name : ctx.tool_names) {
            (name.starts_with(kMcpPrefix) ? mcp : builtin).push_back(name);
        }
        std::string text = fmt::format("Tools: {} total\n", ctx.tool_names.size());
        auto out = std::back_inserter(text);
        if (!builtin.empty()) {
            fmt::format_to(out, "\nBuiltin ({}):\n", builtin.size());
            for (std::string_view name : builtin) fmt::format_to(out, "  \u2022 {}\n", name);
        }
        if (!mcp.empty()) {
            fmt::format_to(out, "\nMCP ({}):\n", mcp.size());
            for (std::string_view name : mcp) fmt::format_to(out, "  \u2022 {}\n", name);
        }
        // Drops the newline left by the last list entry.
        text.resize(util::trim_end(text).size());
        return CommandOutput::message(std::move(text));
    }
};

class McpCommand final : public BuiltinCommand {
public:
    McpCommand() : BuiltinCommand("mcp", "List connected MCP servers and their tools") {}
    CommandOutput execute(std::string_view, const CommandContext& ctx) override {
        if (ctx.mcp_servers.empty()) return CommandOutput::message("No MCP servers connected.");
        // The totals add up the counts given in the context, not the names matched below.
        std::size_t tools = 0;
        for (const auto& [server, count] : ctx.mcp_servers) tools += count;
        std::string text = fmt::format("MCP: {} server(s), {} tool(s)\n", ctx.mcp_servers.size(), tools);
        auto out = std::back_inserter(text);
        for (const auto& [server, count] : ctx.mcp_servers) {
            fmt::format_to(out, "\n  {} ({} tools)", server, count);
            // The closing "__" keeps server "git" from claiming "mcp__github__x". For
            // "mcp__git__status" the prefix is "mcp__git__", and "status" is printed.
            const std::string prefix = fmt::format("{}{}__", kMcpPrefix, server);
            for (const std::string& name : ctx.tool_names) {
                if (name.starts_with(prefix)) {
                    fmt::format_to(out, "\n    \u2022 {}", std::string_view(name).substr(prefix.size()));
                }
            }
        }
        return CommandOutput::message(std::move(text));
    }
};

}  // namespace

// Each call makes new command objects, so registries do not share them.
std::vector<std::shared_ptr<SlashCommand>> builtin_commands() {
    return {std::make_shared<HelpCommand>(),    std::make_shared<CompactCommand>(), std::make_shared<CostCommand>(),
            std::make_shared<ModelCommand>(),   std::make_shared<ClearCommand>(),   std::make_shared<HistoryCommand>(),
            std::make_shared<ToolsCommand>(),   std::make_shared<McpCommand>()};
}

CommandRegistry::CommandRegistry() {
    for (auto& command : builtin_commands()) register_command(std::move(command));
}

void CommandRegistry::register_command(std::shared_ptr<SlashCommand> command) {
    // A null command is ignored, so dispatch and list_full can dereference entries without
    // checking.
    if (!command) return;
    // The name is read once and becomes the key; if name() later returns something else, dispatch
    // still finds the command under the old one.
    std::string name = command->name();
    commands_.insert_or_assign(std::move(name), std::move(command));
}

bool CommandRegistry::is_command(std::string_view input) {
    // Tests only the leading slash, not whether the command exists, so a prompt starting with a
    // path such as "/usr/bin" also counts.
    return util::trim_start(input).starts_with('/');
}

// An empty optional means the input is not a command at all; an unknown name still yields output,
// so the caller can treat that input as handled.
std::optional<CommandOutput> CommandRegistry::dispatch(std::string_view input, const CommandContext& ctx) const {
    std::string_view line = util::trim(input);
    if (!line.starts_with('/')) return std::nullopt;
    // For "/" alone or "/ help" the name is empty, because splitting starts right after the slash.
    auto [name, args] = split_command_line(line.substr(1));
    auto it = commands_.find(std::string(name));
    if (it == commands_.end()) {
        return CommandOutput::message(
            fmt::format("Unknown command: /{}\nType /help for available commands.", name));
    }
    return it->second->execute(args, ctx);
}

std::vector<CommandListing> CommandRegistry::list_full() const {
    std::vector<CommandListing> out;
    out.reserve(commands_.size());
    for (const auto& [name, command] : commands_) {
        out.emplace_back(command->name(), command->description(), command->usage());
    }
    // By the names the commands give now, which is normally the key they were filed under.
    std::sort(out.begin(), out.end(),
              [](const CommandListing& a, const CommandListing& b) { return std::get<0>(a) < std::get<0>(b); });
    return out;
}

}  // namespace zelvor::core::commands
