/*
 * Answers a slash-command line for a session without starting a run. send_command and
 * stream_command both go through run_command_line, which captures the session in a CommandContext,
 * dispatches under the registry mutex, and carries out the announced action once that mutex is
 * free. They differ in the answer: one builds a result with messages, the other spawns a task that
 * sends two events. The shared state sits behind two locks, the registry mutex with its poisoned
 * flag and the session's history lock, and this code takes neither while holding the other.
 */
#include "core/commands/runtime.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "base/log/log.h"
#include "core/context/compaction.h"
#include "core/error/code_error.h"
#include "core/security/provider.h"
#include "core/tools/executor.h"

namespace zelvor::core::commands {

namespace {

constexpr std::string_view kTarget = "zelvor_code_core::agent_api::session_commands";
constexpr std::string_view kMcpCommandPrefix = "mcp__";

base::Error poisoned_error() { return CodeError::internal(base::Error(std::string(kRegistryPoisoned))).into_error(); }

// (server, tool count) for every "mcp__{server}__{tool}" name, sorted by server name.
std::vector<std::pair<std::string, std::size_t>> count_mcp_servers(const std::vector<std::string>& tool_names) {
    std::map<std::string, std::size_t> counts;
    for (const std::string& name : tool_names) {
        if (!name.starts_with(kMcpCommandPrefix)) continue;
        // The server name ends at the first "__" after the prefix, so "mcp__files__read__all"
        // counts for "files". A name without that second separator, such as "mcp__files", is left
        // out.
        const std::size_t end = name.find("__", kMcpCommandPrefix.size());
        if (end == std::string::npos) continue;
        ++counts[name.substr(kMcpCommandPrefix.size(), end - kMcpCommandPrefix.size())];
    }
    return {counts.begin(), counts.end()};
}

// Works on a copy and stores the result only if the history still equals that copy, so a slow
// summary cannot overwrite messages added meanwhile. Pruning and summarising count separately:
// when the summary fails, a pruned list can still be stored while the error is returned.
rt::Task<base::Result<void>> compact_history(CommandSession& session) {
    std::vector<llm::Message> before;
    {
        // The inner scope must end this read lock: still held further down, it would block the
        // write lock this same function waits for.
        rt::RwLockReadGuard guard = co_await session.history_lock().read();
        before = session.history();
    }
    // The summary is a model call: no lock is held meanwhile, so runs and readers go on.
    std::vector<llm::Message> after = before;
    if (auto pruned = context::prune_tool_outputs(after)) after = std::move(*pruned);
    base::Result<void> outcome = base::ok();
    std::function<std::string(std::string_view)> redact;
    if (auto provider = session.security_provider()) {
        // The lambda shares ownership of the provider, which keeps it alive through the whole
        // summary call. With no provider, redact stays an empty function.
        redact = [provider](std::string_view text) { return provider->sanitize_output(text); };
    }
    base::Result<std::optional<std::vector<llm::Message>>> compacted =
        co_await context::compact_messages(session.session_id(), after, session.llm_client(), std::move(redact));
    // A failure is only recorded here, since returning now would lose the pruning. Success without
    // a list leaves the pruned copy as the result.
    if (!compacted) {
        outcome = std::move(compacted).error();
    } else if (*compacted) {
        after = std::move(**compacted);
    }
    if (after != before) {
        rt::RwLockWriteGuard guard = co_await session.history_lock().write();
        // The comparison and the assignment share one write lock, so no other writer can come
        // between them. If before held 40 messages and a run has since added 2, the lists differ
        // and the 42 stay; the error returned then takes the place of any summary error in
        // outcome.
        if (session.history() != before) {
            // A run replaced the history while we summarised; its newer history wins.
            co_return base::Error("history changed during compaction; kept the newer history");
        }
        session.history() = std::move(after);
    }
    co_return outcome;
}

}  // namespace

// ---- SessionCommands ---------------------------------------------------------------------------

SessionCommands::Guard::Guard(SessionCommands& owner)
    : lock_(owner.mutex_), registry_(&owner.registry_), poisoned_(&owner.poisoned_),
      exceptions_(std::uncaught_exceptions()) {}

// Comparing with the count taken at construction keeps a guard that was created during unwinding
// from poisoning by mistake. A moved-from guard no longer owns the lock and is skipped. The flag
// is written before lock_ is destroyed, so still under the mutex.
SessionCommands::Guard::~Guard() {
    // Leaving by an exception: what the registry holds may be half-changed.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
}

// The flag is read only once Guard has the mutex. On success the lock travels with the guard into
// the result, so the caller must let it go before using another method here on the same thread:
// std::mutex is not recursive.
base::Result<SessionCommands::Guard> SessionCommands::registry() {
    Guard guard(*this);
    if (poisoned_) return poisoned_error();
    return guard;
}

base::Result<void> SessionCommands::register_command(std::shared_ptr<SlashCommand> command) {
    Guard guard(*this);
    if (poisoned_) return poisoned_error();
    // An exception from here leaves through ~Guard, which sets the flag, and goes on to the
    // caller.
    guard->register_command(std::move(command));
    return base::ok();
}

base::Result<std::optional<CommandOutput>> SessionCommands::dispatch(std::string_view line, const CommandContext& ctx) {
    Guard guard(*this);
    if (poisoned_) return poisoned_error();
    // An exception caught here is over by the time guard is destroyed, so ~Guard would not notice
    // it and the handlers must set the flag themselves. The failing call already gets the poisoned
    // error, not just the later ones.
    try {
        return guard->dispatch(line, ctx);
    } catch (const std::exception& e) {
        poisoned_ = true;
        base::log::error(kTarget, "Slash command failed", {{"error", e.what()}});
    } catch (...) {
        poisoned_ = true;
        base::log::error(kTarget, "Slash command failed");
    }
    return poisoned_error();
}

// ---- context and answers -----------------------------------------------------------------------

rt::Task<CommandContext> build_command_context(CommandSession& session) {
    CommandContext ctx;
    rt::RwLockReadGuard guard = co_await session.history_lock().read();
    ctx.history_len = session.history().size();
    // Without an executor the tool list stays empty, and so does the server list counted from it.
    if (std::shared_ptr<tools::ToolExecutor> executor = session.tool_executor()) {
        for (llm::ToolDefinition& definition : executor->registry()->definitions()) {
            ctx.tool_names.push_back(std::move(definition.name));
        }
    }
    ctx.mcp_servers = count_mcp_servers(ctx.tool_names);
    ctx.session_id = session.session_id();
    ctx.workspace = session.workspace();
    ctx.model = session.model_name();
    co_return ctx;
}

rt::Task<std::vector<llm::Message>> command_messages(CommandSession& session,
                                                     std::optional<std::vector<llm::Message>> history) {
    // A given history wins even when it is empty, and the lock is then not touched.
    if (history) co_return std::move(*history);
    rt::RwLockReadGuard guard = co_await session.history_lock().read();
    co_return session.history();
}

verification::VerificationSummary empty_verification_summary() {
    return verification::VerificationSummary::from_reports({});
}

// Both parameters are taken by value because this runs as a spawned task and must own what it uses
// after the spawning call has returned.
rt::Task<void> dispatch_streaming(std::string text, rt::Sender<agent::AgentEvent> sender) {
    // The text is copied here because the end event below takes the original.
    agent::AgentEvent delta = agent::TextDeltaEvent{text};
    (void)co_await sender.send(std::move(delta));
    agent::EndEvent end;
    end.text = std::move(text);
    end.verification_summary = empty_verification_summary();
    agent::AgentEvent last = std::move(end);
    (void)co_await sender.send(std::move(last));
}

rt::Task<base::Result<void>> carry_out_command_action(CommandSession& session, const CommandAction& action) {
    base::Result<void> outcome = base::ok();
    if (std::holds_alternative<ClearHistory>(action)) {
        rt::RwLockWriteGuard guard = co_await session.history_lock().write();
        session.history().clear();
    } else if (std::holds_alternative<CompactHistory>(action)) {
        outcome = co_await compact_history(session);
        if (!outcome) {
            base::log::warn(kTarget, "Manual compaction failed - history left as it was",
                      {{"session_id", session.session_id()}, {"error", outcome.error().chain()}});
        }
    } else if (const auto* model = std::get_if<SwitchModel>(&action)) {
        // Resolving comes before switching, so a reference that fails leaves both the client and
        // the model name as they were.
        base::Result<std::shared_ptr<llm::LlmClient>> client = session.resolve_model(model->model);
        if (client) {
            session.switch_model(model->model, std::move(*client));
        } else {
            base::log::warn(kTarget, "Cannot switch model - keeping the current one",
                      {{"session_id", session.session_id()},
                       {"model", model->model},
                       {"current", session.model_name()},
                       {"error", client.error().chain()}});
            outcome = std::move(client).error();
        }
    }
    co_return outcome;
}

namespace {

// Runs the command line; nothing when it is not one. The action is carried out after the registry
// lock is released, so a command's change cannot wait on something that needs the registry.
rt::Task<base::Result<std::optional<CommandOutput>>> run_command_line(CommandSession& session, std::string prompt) {
    // Ordinary prompts leave here, before the history lock or the registry is touched.
    if (!CommandRegistry::is_command(prompt)) co_return std::nullopt;
    // Taken before the action, so a command sees the state it found: /clear on 12 messages gets a
    // history_len of 12.
    CommandContext ctx = co_await build_command_context(session);
    base::Result<std::optional<CommandOutput>> output = session.commands().dispatch(prompt, ctx);
    if (!output || !*output) co_return output;
    // The result of the action is not passed on: the caller gets the command's text even when the
    // action fails, and the failure shows only in the log.
    if ((*output)->action) (void)co_await carry_out_command_action(session, *(*output)->action);
    co_return output;
}

}  // namespace

rt::Task<base::Result<std::optional<agent::AgentResult>>> send_command(
    CommandSession& session, std::string prompt, std::optional<std::vector<llm::Message>> history) {
    base::Result<std::optional<CommandOutput>> output = co_await run_command_line(session, std::move(prompt));
    if (!output) co_return std::move(output).error();
    if (!*output) co_return std::nullopt;
    agent::AgentResult result;
    result.text = std::move((*output)->text);
    // This must follow the action: without a caller's history it reads what /clear or /compact
    // left behind, while a caller's own history comes back unchanged.
    result.messages = co_await command_messages(session, std::move(history));
    co_return result;
}

rt::Task<base::Result<std::optional<CommandStream>>> stream_command(CommandSession& session, std::string prompt) {
    base::Result<std::optional<CommandOutput>> output = co_await run_command_line(session, std::move(prompt));
    if (!output) co_return std::move(output).error();
    if (!*output) co_return std::nullopt;
    // The capacity of 256 exceeds the two events sent, so the task can finish before anyone reads.
    // It owns the sender, so the stream closes when the task ends.
    auto [sender, receiver] = rt::channel<agent::AgentEvent>(kCommandStreamCapacity);
    rt::JoinHandle<void> task = rt::spawn(dispatch_streaming(std::move((*output)->text), std::move(sender)));
    co_return CommandStream{std::move(receiver), std::move(task)};
}

}  // namespace zelvor::core::commands
