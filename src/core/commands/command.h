// core/commands — slash commands: prompts beginning with "/" that a session answers itself, without
// the model.
// Owns: the SlashCommand interface, what a command sees of its session (CommandContext) and what it
// hands back (CommandOutput, with the change it asks the session to make as a CommandAction).
// Not here: the registry (registry.h) and the session side (runtime.h).
// Uses: base/ only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvor::core::commands {

// What a command asks its session to do once the command has answered.
struct ClearHistory {
    friend bool operator==(const ClearHistory&, const ClearHistory&) = default;
};
struct CompactHistory {
    friend bool operator==(const CompactHistory&, const CompactHistory&) = default;
};
struct SwitchModel {
    std::string model;  // "provider/model", as typed
    friend bool operator==(const SwitchModel&, const SwitchModel&) = default;
};
struct CommandAction : std::variant<ClearHistory, CompactHistory, SwitchModel> {
    using variant::variant;
    using Clear = ClearHistory;
    using Compact = CompactHistory;
    using Switch = SwitchModel;
    friend bool operator==(const CommandAction&, const CommandAction&) = default;
};

struct CommandOutput {
    std::string text;
    std::optional<CommandAction> action;
    bool state_changed = false;

    static CommandOutput message(std::string text) { return CommandOutput{std::move(text), std::nullopt, false}; }
    static CommandOutput with_action(std::string text, CommandAction action) {
        return CommandOutput{std::move(text), std::move(action), true};
    }
    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// A snapshot of the session taken just before the command runs.
struct CommandContext {
    std::string session_id;
    std::string workspace;
    std::string model;  // "provider/model"
    std::size_t history_len = 0;
    std::uint64_t total_tokens = 0;
    double total_cost = 0.0;
    std::vector<std::string> tool_names;                            // in the tool registry's order
    std::vector<std::pair<std::string, std::size_t>> mcp_servers;  // (server, tool count), by name
};

// Held as std::shared_ptr and may be called from any thread. `execute` never fails: a command reports
// its problems as output text. It runs with the session's command registry locked, so it must not
// call back into that registry.
class SlashCommand {
public:
    virtual ~SlashCommand() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual std::optional<std::string> usage() const { return std::nullopt; }
    virtual CommandOutput execute(std::string_view args, const CommandContext& ctx) = 0;
};

}  // namespace zelvor::core::commands
