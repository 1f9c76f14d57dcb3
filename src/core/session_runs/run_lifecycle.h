// core/session_runs — the lifecycle of one prompt run: where it starts from, how it is started (run
// record, loop, event channel and observer, cancellation token) and how it ends (result recorded,
// auto-save, the session's run slots released), for blocking and for streamed runs.
// Owns: ConversationInput, BlockingRunContext, BlockingRunLifecycle, StreamRunContext,
//       StreamRunLifecycle, StreamRunWorkerState.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/channel.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"
#include "core/agent/loop/agent_loop.h"
#include "core/runs/runs.h"
#include "core/session_runs/persistence.h"
#include "core/session_runs/session_runtime.h"

namespace zelvor::core::session_runs {

// The messages a run starts from, with the session's persistence only when the caller gave no history.
struct ConversationInput {
    std::optional<SessionPersistenceContext> persistence;
    std::vector<llm::Message> messages;

    static ConversationInput from_history(const SessionRuntime& session,
                                          const std::optional<std::vector<llm::Message>>& history);
    // from_history plus one user message holding the attachments, then the prompt.
    static ConversationInput with_attachments(const SessionRuntime& session,
                                              const std::optional<std::vector<llm::Message>>& history,
                                              const std::string& prompt,
                                              const std::vector<llm::Attachment>& attachments);
};

// The completion side of a blocking run. A lifecycle dropped before complete() (the caller abandoned
// the wait, which also stopped the run's work) marks the run cancelled and still releases the slots.
class BlockingRunLifecycle {
public:
    static BlockingRunLifecycle from_session(const SessionRuntime& session, std::string run_id,
                                             std::optional<SessionPersistenceContext> persistence);
    BlockingRunLifecycle(BlockingRunLifecycle&& other) noexcept;
    BlockingRunLifecycle& operator=(BlockingRunLifecycle&&) = delete;
    ~BlockingRunLifecycle();

    runs::RunCleanupState& cleanup() { return *cleanup_; }

    // Clears the token slot, waits for every event to be recorded, records the result (or marks the
    // run failed), then releases the run. Returns `result` unchanged.
    static rt::Task<base::Result<agent::AgentResult>> complete(BlockingRunLifecycle lifecycle,
                                                               base::Result<agent::AgentResult> result,
                                                               rt::JoinHandle<void> collector);

private:
    BlockingRunLifecycle(std::optional<SessionPersistenceContext> persistence,
                         std::unique_ptr<runs::RunCleanupState> cleanup,
                         std::shared_ptr<runs::InMemoryRunStore> run_store, std::string run_id);

    std::optional<SessionPersistenceContext> persistence_;
    std::unique_ptr<runs::RunCleanupState> cleanup_;
    std::shared_ptr<runs::InMemoryRunStore> run_store_;
    std::string run_id_;
    bool done_ = false;
};

struct BlockingRunContext {
    std::unique_ptr<agent::AgentLoop> agent_loop;
    BlockingRunLifecycle lifecycle;
    std::optional<agent::EventSender> event_tx;
    rt::CancellationToken run_token;
    rt::JoinHandle<void> collector;
    ExecuteWithSession execute;

    // Creates the run (it becomes current), its loop, its channel (2048) with a collector, and installs
    // a new cancellation token in the session's slot.
    static rt::Task<BlockingRunContext> start(const SessionRuntime& session,
                                              std::optional<SessionPersistenceContext> persistence,
                                              std::string prompt);
    static rt::Task<base::Result<agent::AgentResult>> execute_with_prompt(BlockingRunContext context,
                                                                          std::string session_id,
                                                                          std::vector<llm::Message> messages,
                                                                          std::string prompt);
    static rt::Task<base::Result<agent::AgentResult>> execute_from_messages(BlockingRunContext context,
                                                                            std::vector<llm::Message> messages,
                                                                            std::string session_id);
};

// What the worker of a streamed run needs to record its result.
struct StreamRunWorkerState {
    std::optional<SessionPersistenceContext> persistence;
    std::string run_id;
    std::shared_ptr<runs::InMemoryRunStore> run_store;
    std::shared_ptr<std::atomic<bool>> result_recorded;

    // Success: records the result (when the run started from the session history). Error: marks the
    // run failed. Saves nothing and sends no event.
    static rt::Task<void> complete(StreamRunWorkerState state, base::Result<agent::AgentResult> result);
};

// The finaliser's side of a streamed run.
struct StreamRunLifecycle {
    std::optional<SessionPersistenceContext> persistence;
    std::shared_ptr<runs::RunCleanupState> cleanup;
    std::shared_ptr<runs::InMemoryRunStore> run_store;
    std::shared_ptr<std::atomic<bool>> result_recorded;
    std::string run_id;

    static StreamRunLifecycle from_session(const SessionRuntime& session, std::string run_id,
                                           std::optional<SessionPersistenceContext> persistence);
    void set_cancel_token(rt::CancellationToken token) { cleanup->set_cancel_token(std::move(token)); }
    StreamRunWorkerState worker_state() const;

    // Waits for the worker, then the forwarder; auto-saves when the worker recorded a result; then
    // clears the token slot and releases the run.
    static rt::Task<void> wrap(StreamRunLifecycle lifecycle, rt::JoinHandle<void> worker,
                               rt::JoinHandle<void> forwarder);
};

struct StreamRunContext {
    std::unique_ptr<agent::AgentLoop> agent_loop;
    StreamRunWorkerState worker_state;
    StreamRunLifecycle lifecycle;
    std::string session_id;
    std::optional<agent::EventSender> event_tx;
    rt::CancellationToken run_token;
    rt::JoinHandle<void> forwarder;
    std::optional<rt::Receiver<agent::AgentEvent>> events;
    ExecuteWithSession execute;

    // Two channels of 256 (run -> forwarder -> caller), the run (it becomes current), its loop and a new
    // cancellation token in the session's slot.
    static rt::Task<StreamRunContext> start(const SessionRuntime& session,
                                            std::optional<SessionPersistenceContext> persistence,
                                            std::string prompt);
    // Spawn the worker and the finaliser and return at once.
    static EventStream spawn_with_prompt(StreamRunContext context, std::vector<llm::Message> messages,
                                         std::string prompt);
    static EventStream spawn_from_messages(StreamRunContext context, std::vector<llm::Message> messages);
};

}  // namespace zelvor::core::session_runs
