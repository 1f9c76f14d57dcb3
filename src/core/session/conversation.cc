// The session's conversation operations: slash commands first (answered without a run), then the
// run lifecycles of the session's conversation.
#include "core/commands/runtime.h"
#include "core/session/agent_session.h"
#include "core/session_runs/conversation.h"
#include "core/session_runs/persistence.h"

namespace zelvor::core::session {

// Makes a new wrapper on each call around the one run_runtime, so anything that must outlast a
// single operation has to live in the runtime and not in the wrapper. build_agent_session sets
// run_runtime as its last step.
session_runs::SessionConversation AgentSession::conversation() const {
    return session_runs::SessionConversation(run_runtime);
}

// A command that send_command answers, or fails on, returns from here. One it leaves unanswered,
// which is a successful result holding an empty optional, falls through and is sent as an ordinary
// prompt.
rt::Task<base::Result<agent::AgentResult>> AgentSession::send(std::string prompt,
                                                              std::optional<std::vector<llm::Message>> history,
                                                              session_runs::ResultMessages messages) {
    if (commands::CommandRegistry::is_command(prompt)) {
        std::shared_ptr<commands::CommandSession> view = command_session();
        // history is passed without std::move because an unanswered command still needs it for
        // talk.send below.
        auto answered = co_await commands::send_command(*view, prompt, history);
        if (!answered) co_return std::move(answered).error();
        // The first star opens the Result, the second the optional inside it.
        if (*answered) co_return std::move(**answered);
    }
    auto talk = conversation();
    co_return co_await talk.send(std::move(prompt), std::move(history), messages);
}

rt::Task<base::Result<session_runs::EventStream>> AgentSession::stream(
    std::string prompt, std::optional<std::vector<llm::Message>> history) {
    if (commands::CommandRegistry::is_command(prompt)) {
        std::shared_ptr<commands::CommandSession> view = command_session();
        // Unlike send, the command is not given the history; it is used only if the prompt falls
        // through.
        auto answered = co_await commands::stream_command(*view, prompt);
        if (!answered) co_return std::move(answered).error();
        if (*answered) {
            // Repackages the command's events and task in the type a run's stream has, so the
            // caller reads both the same way.
            session_runs::EventStream stream{std::move((*answered)->events), std::move((*answered)->task), nullptr};
            co_return stream;
        }
    }
    auto talk = conversation();
    co_return co_await talk.stream(std::move(prompt), std::move(history));
}

// There is no command check on this path: a prompt such as "/model" goes to the conversation as
// text, even when the attachment list is empty.
rt::Task<base::Result<agent::AgentResult>> AgentSession::send_with_attachments(
    std::string prompt, std::vector<llm::Attachment> attachments, std::optional<std::vector<llm::Message>> history,
    session_runs::ResultMessages messages) {
    auto talk = conversation();
    co_return co_await talk.send_with_attachments(std::move(prompt), std::move(attachments), std::move(history),
                                                  messages);
}

// Returns a bare EventStream, so unlike stream there is no error result to test before reading it.
rt::Task<session_runs::EventStream> AgentSession::stream_with_attachments(
    std::string prompt, std::vector<llm::Attachment> attachments, std::optional<std::vector<llm::Message>> history) {
    auto talk = conversation();
    co_return co_await talk.stream_with_attachments(std::move(prompt), std::move(attachments), std::move(history));
}

// A temporary wrapper is enough here: it shares run_runtime with the wrapper that started the run.
bool AgentSession::cancel() { return conversation().cancel(); }
void AgentSession::close() { conversation().close(); }
bool AgentSession::cancel_run(const std::string& run_id) { return conversation().cancel_run(run_id); }
std::vector<runs::RunSnapshot> AgentSession::runs() const { return conversation().runs(); }
std::vector<runs::RunEventRecord> AgentSession::run_events(const std::string& run_id) const {
    return conversation().run_events(run_id);
}
std::optional<runs::RunSnapshot> AgentSession::run_snapshot(const std::string& run_id) const {
    return conversation().run_snapshot(run_id);
}
std::optional<runs::RunSnapshot> AgentSession::current_run() const { return conversation().current_run(); }
std::vector<runs::ActiveToolSnapshot> AgentSession::active_tools() const { return conversation().active_tools(); }

rt::Task<base::Result<void>> AgentSession::save() {
    auto talk = conversation();
    co_return co_await talk.save();
}

}  // namespace zelvor::core::session
