// core/session_runs — the lifecycle of one prompt run: where it starts from, how it is started (run
// record, loop, event channel and observer, cancellation token), the deadline of its execution time
// limit, and how it ends (status, result or what the run did recorded in the session, the session's run
// slots and turn released, auto-save), for blocking and for streamed runs.
// Owns: ConversationInput, RunEnd, BlockingRunContext, BlockingRunLifecycle, StreamRunContext,
//       StreamRunLifecycle, StreamRunWorkerState; keeping a run that did not complete in the history.
//
// How a run ends, whatever races its end: the run's token leaves the session's slot the moment the
// loop returns, so a later cancel() finds nothing to cancel; a cancel that took effect before makes
// the run end cancelled (its events end with an error event, a blocking send returns the
// cancellation); the status is set once, after every event of the run was recorded, and saved as
// such.
#pragma once
#include <memory>
#include <mutex>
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

// A run that did not complete, as the session history keeps it: its messages (the prompt, each turn
// and the results of its tool calls), a tool call it did not get to answer given an error result that
// says why the run ended, so the conversation stays one a model accepts and a next prompt carries on.
std::vector<llm::Message> close_unanswered_tool_calls(std::vector<llm::Message> messages, const std::string& reason);

// What one run needs to end: its slots, its transcript and how the session keeps its outcome.
class RunEnd {
public:
    RunEnd(runs::RunCleanupState cleanup, std::shared_ptr<agent::RunTranscript> transcript,
           std::optional<SessionPersistenceContext> persistence, llm::Message prompt_message);

    const std::string& run_id() const { return cleanup_.run_id(); }
    const std::optional<SessionPersistenceContext>& persistence() const { return persistence_; }

    // The moment the run's work returned: no cancel reaches it from here. Returns the outcome to
    // report: `result`, or the cancellation when a cancel took effect before (the run then ends
    // cancelled even if its work completed), and the error event a cancelled run's events end with.
    struct Settled {
        base::Result<agent::AgentResult> result;
        std::optional<agent::AgentEvent> closing_event;
    };
    Settled settle(base::Result<agent::AgentResult> result);
    // Records the settled outcome in the session: a completed run's messages and reports, or what a run
    // that did not complete did. Only with persistence (the run started from the session history).
    void record(const base::Result<agent::AgentResult>& result);
    // The same for a caller that needs no more of a completed result than its text: its messages move
    // into the history, leaving it none.
    void record_taking_messages(base::Result<agent::AgentResult>& result);
    // Sets the run's final status (after every event of the run was recorded), recording the outcome
    // first when that was not done yet: a save sees both or neither.
    void set_status(const base::Result<agent::AgentResult>& result);
    // The same, a completed result's messages moving into the history (it is left none of them).
    void set_status_taking_messages(base::Result<agent::AgentResult>& result);
    // Auto-saves when the run recorded into the session.
    rt::Task<void> auto_save();
    // The session's turn, held by this run until it has ended.
    void hold_turn(rt::MutexGuard turn) { turn_ = std::move(turn); }
    // Empties the active-tool table, releases the current-run slot and the session's turn: the next run
    // may start (before this one's auto-save).
    void finish();
    // The caller abandoned the run: it ends cancelled, what it did kept (no auto-save).
    void abandon();

private:
    // The session's record lock, when the run records into the session.
    std::unique_lock<std::mutex> same_moment() const;
    void record_locked(const base::Result<agent::AgentResult>& result, agent::AgentResult* taken = nullptr);
    void mark_ended(const base::Result<agent::AgentResult>& result);

    runs::RunCleanupState cleanup_;
    std::shared_ptr<agent::RunTranscript> transcript_;
    std::optional<SessionPersistenceContext> persistence_;
    llm::Message prompt_message_;
    bool recorded_ = false;
    std::optional<rt::MutexGuard> turn_;
};

// The completion side of a blocking run. A lifecycle dropped before complete() (the caller abandoned
// the wait, which also stopped the run's work) ends the run cancelled and still releases the slots.
class BlockingRunLifecycle {
public:
    explicit BlockingRunLifecycle(RunEnd end) : end_(std::move(end)) {}
    BlockingRunLifecycle(BlockingRunLifecycle&& other) noexcept;
    BlockingRunLifecycle& operator=(BlockingRunLifecycle&&) = delete;
    ~BlockingRunLifecycle();

    void hold_turn(rt::MutexGuard turn) { end_->hold_turn(std::move(turn)); }
    // The caller reads only the text of the result: a completed run's messages move into the session
    // history instead of being copied there, and the result returned holds none.
    void leave_messages_in_history() { messages_to_history_ = true; }

    // Settles the outcome, waits for every event to be recorded, sets the status, records into the
    // session, releases the run, then auto-saves. Returns the settled outcome.
    static rt::Task<base::Result<agent::AgentResult>> complete(BlockingRunLifecycle lifecycle,
                                                               base::Result<agent::AgentResult> result,
                                                               rt::JoinHandle<void> collector,
                                                               std::optional<agent::EventSender> closing_tx);

private:
    std::optional<RunEnd> end_;
    bool messages_to_history_ = false;
};

struct BlockingRunContext {
    std::unique_ptr<agent::AgentLoop> agent_loop;
    BlockingRunLifecycle lifecycle;
    std::optional<agent::EventSender> event_tx;
    rt::CancellationToken run_token;
    rt::JoinHandle<void> collector;
    ExecuteWithSession execute;

    // Creates the run (it becomes current with its cancellation token installed), its loop and its
    // channel (2048) with a collector. `prompt_message` is the run's new user message, kept in the
    // history when the run fails before its loop recorded anything.
    static rt::Task<BlockingRunContext> start(const SessionRuntime& session,
                                              std::optional<SessionPersistenceContext> persistence,
                                              std::string prompt, llm::Message prompt_message);
    static rt::Task<base::Result<agent::AgentResult>> execute_with_prompt(BlockingRunContext context,
                                                                          std::string session_id,
                                                                          std::vector<llm::Message> messages,
                                                                          std::string prompt);
    static rt::Task<base::Result<agent::AgentResult>> execute_from_messages(BlockingRunContext context,
                                                                            std::vector<llm::Message> messages,
                                                                            std::string session_id);
};

// What the worker of a streamed run tells its finaliser.
struct StreamRunOutcome {
    std::mutex mutex;
    std::optional<base::Result<agent::AgentResult>> result;  // the settled outcome (text or error only)
};

// What the worker of a streamed run needs to end its work.
struct StreamRunWorkerState {
    std::shared_ptr<RunEnd> end;
    std::shared_ptr<StreamRunOutcome> outcome;

    // Settles the outcome (sending a cancelled run's closing error event on `closing_tx`), records it
    // into the session and hands it to the finaliser. Saves nothing.
    static rt::Task<void> complete(StreamRunWorkerState state, base::Result<agent::AgentResult> result,
                                   std::optional<agent::EventSender> closing_tx);
};

// The finaliser's side of a streamed run.
struct StreamRunLifecycle {
    std::shared_ptr<RunEnd> end;
    std::shared_ptr<StreamRunOutcome> outcome;
    // Keeps the caller's stream open until the run has ended (status, history, slots and turn) and was
    // auto-saved, so a caller who saw its stream end finds the session free and saved. The turn is let go
    // before the save: a run asked for meanwhile (from another thread) need not wait for it.
    std::optional<rt::Sender<agent::AgentEvent>> caller_open;

    StreamRunWorkerState worker_state() const { return StreamRunWorkerState{end, outcome}; }

    // Waits for the worker, then the forwarder; sets the final status, releases the run, auto-saves
    // when the worker recorded into the session, then ends the caller's stream.
    static rt::Task<void> wrap(StreamRunLifecycle lifecycle, rt::JoinHandle<void> worker,
                               rt::JoinHandle<void> forwarder);
};

struct StreamRunContext {
    std::unique_ptr<agent::AgentLoop> agent_loop;
    StreamRunLifecycle lifecycle;
    std::string session_id;
    std::optional<agent::EventSender> event_tx;
    rt::CancellationToken run_token;
    rt::JoinHandle<void> forwarder;
    ExecuteWithSession execute;

    // The run (it becomes current with its token installed), its loop and a run channel of 256 whose
    // events a forwarder passes on to `caller_tx`.
    static rt::Task<StreamRunContext> start(const SessionRuntime& session,
                                            std::optional<SessionPersistenceContext> persistence,
                                            std::string prompt, llm::Message prompt_message,
                                            rt::Sender<agent::AgentEvent> caller_tx);
    // Run the worker, then finalise; return once the run was recorded, saved and released.
    static rt::Task<void> run_with_prompt(StreamRunContext context, std::vector<llm::Message> messages,
                                          std::string prompt);
    static rt::Task<void> run_from_messages(StreamRunContext context, std::vector<llm::Message> messages);
};

}  // namespace zelvor::core::session_runs
