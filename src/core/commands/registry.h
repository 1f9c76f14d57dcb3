// core/commands — CommandRegistry: the slash commands of one session, command-line parsing and
// dispatch, and the eight built-in commands (help, compact, cost, model, clear, history, tools, mcp).
// Not synchronised: the session guards it (runtime.h).
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/commands/command.h"

namespace zelvor::core::commands {

// Name, description, usage.
using CommandListing = std::tuple<std::string, std::string, std::optional<std::string>>;

class CommandRegistry {
public:
    // Holds the built-in commands.
    CommandRegistry();

    // Files the command under its own name, replacing (and releasing) any command of that name,
    // a built-in one included.
    void register_command(std::shared_ptr<SlashCommand> command);

    // Whether the input, after leading white space, begins with "/".
    static bool is_command(std::string_view input);

    // Nothing when the input is not a command line; otherwise the addressed command's output, or the
    // unknown-command text. Names are case-sensitive.
    std::optional<CommandOutput> dispatch(std::string_view input, const CommandContext& ctx) const;

    // Every command, sorted by name in byte order.
    std::vector<CommandListing> list_full() const;

private:
    std::map<std::string, std::shared_ptr<SlashCommand>> commands_;
};

// The built-in commands, in no particular order.
std::vector<std::shared_ptr<SlashCommand>> builtin_commands();

}  // namespace zelvor::core::commands
