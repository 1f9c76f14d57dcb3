// The session as the slash-command runtime and the host controls see it: two small adapters over a
// shared AgentSession, so those rooms need not know the session's layout.
#include "base/log/log.h"
#include "core/mcp/manager.h"
#include "core/session/agent.h"
#include "core/session/agent_session.h"
#include "core/session/builder.h"
#include "core/session_runs/persistence.h"

namespace zelvor::core::session {

namespace {

// The command runtime reads and writes the history as a plain list under an asynchronous lock. The
// view lends it a copy of the session's history, taken at its first use, and hands a changed copy
// back when it goes, unless a run replaced the history meanwhile (the run's history is newer).
// One view serves one command; commands of a session take the same lock, so they do not interleave.
class CommandSessionView final : public commands::CommandSession {
public:
    explicit CommandSessionView(std::shared_ptr<AgentSession> session) : s_(std::move(session)) {}
    ~CommandSessionView() override {
        // Nothing is written back if the history was never asked for or the command left it as it
        // was. For example, with a base of two messages and a lent list the command has emptied,
        // the session's history is cleared if it still holds those two; if a run has added a
        // third, the clearing is dropped.
        if (!loaded_ || lent_ == base_) return;
        if (s_->history->copy() == base_) s_->history->replace(std::move(lent_));
    }

    std::string session_id() const override { return s_->session_id; }
    std::string workspace() const override { return s_->workspace.string(); }
    std::string model_name() const override { return s_->model_name(); }
    commands::SessionCommands& commands() override { return *s_->commands; }
    std::shared_ptr<tools::ToolExecutor> tool_executor() const override { return s_->tool_executor; }
    rt::RwLock& history_lock() override { return *s_->command_history_lock; }
    // Takes the copy on the first call and returns the same list afterwards, so edits made through
    // several calls add up. The reference is valid only while the view lives, and edits reach the
    // session only when the view is destroyed.
    std::vector<llm::Message>& history() override {
        if (!loaded_) {
            // Two copies are kept: base_ stays untouched as the point of comparison for the
            // destructor, while lent_ is the one the command may change.
            base_ = s_->history->copy();
            lent_ = base_;
            loaded_ = true;
        }
        return lent_;
    }
    std::shared_ptr<llm::LlmClient> llm_client() const override { return s_->llm_client(); }
    std::shared_ptr<security::SecurityProvider> security_provider() const override {
        return s_->config.security_provider;
    }
    base::Result<std::shared_ptr<llm::LlmClient>> resolve_model(const std::string& reference) const override {
        return s_->resolve_model(reference);
    }
    void switch_model(std::string reference, std::shared_ptr<llm::LlmClient> client) override {
        s_->switch_model(std::move(reference), std::move(client));
    }

private:
    std::shared_ptr<AgentSession> s_;
    // Tells a history that was never read from one that was read and is empty; comparing the lists
    // alone could not.
    bool loaded_ = false;
    std::vector<llm::Message> base_;
    std::vector<llm::Message> lent_;
};

// Forwards to the session and keeps no state of its own, so each call sees the session's present
// values. The shared pointer keeps the session alive as long as the view.
class ControlledSessionView final : public controls::ControlledSession {
public:
    explicit ControlledSessionView(std::shared_ptr<AgentSession> session) : s_(std::move(session)) {}

    std::string session_id() const override { return s_->session_id; }
    std::filesystem::path workspace() const override { return s_->workspace; }
    std::shared_ptr<queue::SessionLaneQueue> lane_queue() const override { return s_->lane_queue; }
    std::shared_ptr<confirmation::ConfirmationProvider> confirmation_provider() const override {
        return s_->config.confirmation_manager;
    }
    std::shared_ptr<mcp::McpManager> mcp_manager() const override { return s_->mcp_manager; }
    std::shared_ptr<tools::ToolExecutor> tool_executor() const override { return s_->tool_executor; }
    // Returned by value: changes a caller makes to its context do not reach the session's.
    tools::ToolContext tool_context() const override { return s_->tool_context; }
    void record_verification_report(verification::VerificationReport report) override {
        s_->record_verification_report(std::move(report));
    }
    rt::Task<void> auto_save_if_enabled() override { return s_->auto_save_if_enabled(); }

private:
    std::shared_ptr<AgentSession> s_;
};

// A free coroutine taking the view by value, so its frame owns the view, and through it the
// session, until the last command has been verified. The runtime is built from a reference to the
// view and relies on that.
rt::Task<verification::VerificationReport> run_verification(std::shared_ptr<controls::ControlledSession> view,
                                                           std::string subject,
                                                           std::vector<verification::VerificationCommand> commands) {
    auto runtime = controls::VerificationRuntime::from_session(*view);
    co_return co_await runtime.verify_commands(std::move(subject), std::move(commands));
}

}  // namespace

// shared_from_this needs the session to be owned by a shared_ptr already; on any other object it
// throws std::bad_weak_ptr. Each call makes a fresh view, which copies the history anew when first
// asked for it.
std::shared_ptr<commands::CommandSession> AgentSession::command_session() {
    return std::make_shared<CommandSessionView>(shared_from_this());
}

std::shared_ptr<controls::ControlledSession> AgentSession::controlled_session() {
    return std::make_shared<ControlledSessionView>(shared_from_this());
}

queue::QueueControl AgentSession::queue_control() const { return queue::QueueControl(lane_queue); }

controls::HitlControl AgentSession::hitl_control() const { return controls::HitlControl(config.confirmation_manager); }

controls::SessionExtensionRuntime AgentSession::extension_runtime() const {
    return controls::SessionExtensionRuntime(session_id, mcp_manager, tool_executor);
}

controls::DirectToolRuntime AgentSession::direct_tools() const {
    return controls::DirectToolRuntime(tool_executor, tool_context);
}

// Not a coroutine itself: the view is made at the call, before the task is first awaited, so the
// returned task already holds the session.
rt::Task<verification::VerificationReport> AgentSession::verify_commands(
    std::string subject, std::vector<verification::VerificationCommand> commands) {
    return run_verification(controlled_session(), std::move(subject), std::move(commands));
}

// The coroutine reaches run_runtime through this, so unlike verify_commands it does not keep the
// session alive; whoever awaits it has to.
rt::Task<void> AgentSession::auto_save_if_enabled() {
    auto context = session_runs::SessionPersistenceContext::from_session(*run_runtime);
    co_await context.auto_save_if_enabled();
}

// Returns a copy made under the lock, since switch_model may replace the string from another
// thread.
std::string AgentSession::model_name() const {
    std::lock_guard lock(model_mutex_);
    return model_name_;
}

std::shared_ptr<llm::LlmClient> AgentSession::llm_client() const {
    std::lock_guard lock(model_mutex_);
    return llm_client_;
}

// Name and client change under one lock, so no reader gets in between the two assignments. A
// caller that asks for model_name() and then llm_client() locks twice, however, and may see a
// switch happen between its calls.
void AgentSession::switch_model(std::string reference, std::shared_ptr<llm::LlmClient> client) {
    std::lock_guard lock(model_mutex_);
    model_name_ = std::move(reference);
    llm_client_ = std::move(client);
}

// Resolves against fresh options in which only the model is set, so the session's other options
// play no part. The session's current model stays in place until switch_model is called with the
// result.
base::Result<std::shared_ptr<llm::LlmClient>> AgentSession::resolve_model(const std::string& reference) const {
    SessionOptions options;
    options.model = reference;
    return resolve_session_llm_client(*agent, options, session_id);
}

}  // namespace zelvor::core::session
