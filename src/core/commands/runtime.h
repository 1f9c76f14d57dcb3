// core/commands — the session side of slash commands: the session's registry behind its lock, the
// context a command sees, the answers `send` and `stream` give for a command line, and carrying out
// what the built-in clear, compact and model commands announce.
// A command line is answered here entirely: no run, no model call (except /compact's summary), no
// hook, no run record.
// Uses: core/agent (events, AgentResult), core/context (compaction), core/tools, core/llm.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/rt/channel.h"
#include "base/rt/rw_lock.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"
#include "core/agent/events.h"
#include "core/agent/loop/config.h"
#include "core/commands/registry.h"
#include "core/llm/client.h"
#include "core/llm/types.h"
#include "core/verification/verification.h"

namespace zelvor::core::tools {
class ToolExecutor;
}
namespace zelvor::core::security {
class SecurityProvider;
}

namespace zelvor::core::commands {

// "command_registry lock poisoned"
inline constexpr std::string_view kRegistryPoisoned = "command_registry lock poisoned";
inline constexpr std::size_t kCommandStreamCapacity = 256;

// A session's CommandRegistry behind a mutual-exclusion lock. A command that throws while the lock is
// held leaves it poisoned: every later use fails with kRegistryPoisoned.
class SessionCommands {
public:
    class Guard {
    public:
        CommandRegistry& operator*() const { return *registry_; }
        CommandRegistry* operator->() const { return registry_; }
        ~Guard();
        Guard(Guard&&) noexcept = default;

    private:
        friend class SessionCommands;
        Guard(SessionCommands& owner);
        std::unique_lock<std::mutex> lock_;
        CommandRegistry* registry_;
        bool* poisoned_;
        int exceptions_;
    };

    // Holds the lock until the guard goes.
    base::Result<Guard> registry();
    base::Result<void> register_command(std::shared_ptr<SlashCommand> command);
    // Holds the lock while the command runs, on the calling thread.
    base::Result<std::optional<CommandOutput>> dispatch(std::string_view line, const CommandContext& ctx);

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    CommandRegistry registry_;
};

// What the command runtime needs of a session; the session implements it.
class CommandSession {
public:
    virtual ~CommandSession() = default;

    virtual std::string session_id() const = 0;
    // The workspace path rendered as text.
    virtual std::string workspace() const = 0;
    // The "provider/model" later runs use; switch_model changes it.
    virtual std::string model_name() const = 0;
    virtual SessionCommands& commands() = 0;
    virtual std::shared_ptr<tools::ToolExecutor> tool_executor() const = 0;
    // The conversation history, read and written only under history_lock().
    virtual rt::RwLock& history_lock() = 0;
    virtual std::vector<llm::Message>& history() = 0;
    // The client later runs use (and /compact summarises with).
    virtual std::shared_ptr<llm::LlmClient> llm_client() const = 0;
    // The session's security provider, or none: /compact's summary is redacted by it as runs redact
    // the model's answers.
    virtual std::shared_ptr<security::SecurityProvider> security_provider() const = 0;
    // Resolves "provider/model" exactly as the session's `model` option is resolved, changing nothing;
    // fails with that resolution's message.
    virtual base::Result<std::shared_ptr<llm::LlmClient>> resolve_model(const std::string& reference) const = 0;
    // From now on runs use `client` and model_name() is `reference`; runs in progress keep theirs.
    virtual void switch_model(std::string reference, std::shared_ptr<llm::LlmClient> client) = 0;
};

// The session's tools and history at this moment; tokens and cost are reported as 0. Holds the
// history read lock until the context is complete.
rt::Task<CommandContext> build_command_context(CommandSession& session);

// The caller's history, or a copy of the session's.
rt::Task<std::vector<llm::Message>> command_messages(CommandSession& session,
                                                     std::optional<std::vector<llm::Message>> history);

verification::VerificationSummary empty_verification_summary();

// Sends text_delta and agent_end (zero usage, empty summary) and closes the stream. A receiver that
// has gone is not an error.
rt::Task<void> dispatch_streaming(std::string text, rt::Sender<agent::AgentEvent> sender);

// Carries out what a command's action announced, after dispatch and outside the registry lock:
// clear empties the history; compact prunes old tool outputs and summarises the history; model
// switches later runs to the resolved model. A failure is logged as a warning, changes nothing (a
// compaction keeps what pruning did) and is returned.
rt::Task<base::Result<void>> carry_out_command_action(CommandSession& session, const CommandAction& action);

// `send` with a command line: nothing when `prompt` is not one; otherwise the command's answer as a
// run result (text, the messages after the action was carried out, zero usage, no reports).
rt::Task<base::Result<std::optional<agent::AgentResult>>> send_command(
    CommandSession& session, std::string prompt, std::optional<std::vector<llm::Message>> history);

struct CommandStream {
    rt::Receiver<agent::AgentEvent> events;
    rt::JoinHandle<void> task;
};

// `stream` with a command line: nothing when `prompt` is not one; otherwise the command has run, its
// action has been carried out, and its two events are on their way.
rt::Task<base::Result<std::optional<CommandStream>>> stream_command(CommandSession& session, std::string prompt);

}  // namespace zelvor::core::commands
