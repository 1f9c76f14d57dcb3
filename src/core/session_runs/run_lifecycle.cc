/*
 * Carries an agent run from its start to its recorded end, whether the caller waits for the result
 * or reads a stream. Starting registers the run, gives the loop and a RunEnd one shared
 * transcript, and spawns the task that reads the event channel. The loop then runs under its time
 * limit, and a completing step settles the result, sends a closing event if one is due and drops
 * the last sender so that the reader can end. History is written no later than the final status,
 * then the turn is released, and auto-save follows.
 */
#include "core/session_runs/run_lifecycle.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "core/session_runs/runtime_events.h"

namespace zelvor::core::session_runs {

namespace {

// Wraps the work's own result so that it stays apart from the result of the timeout around it: an
// error outside means the deadline passed, an error inside means the work itself failed.
struct RunWorkDone {
    base::Result<agent::AgentResult> result;
};

rt::Task<RunWorkDone> run_work_done(rt::Task<base::Result<agent::AgentResult>> work) {
    base::Result<agent::AgentResult> result = co_await std::move(work);
    co_return RunWorkDone{std::move(result)};
}

// The run's work under the run's execution time limit, a deadline for the whole run: when it passes,
// whatever the run waits for (a model call, a tool, a hook) is abandoned, and so stopped, and the run
// fails with the limit's message, sent as its error event.
rt::Task<base::Result<agent::AgentResult>> within_time_limit(const agent::AgentLoop& loop,
                                                             rt::Task<base::Result<agent::AgentResult>> work,
                                                             const std::optional<agent::EventSender>& event_tx) {
    const std::optional<std::uint64_t> limit = loop.config.max_execution_time_ms;
    // Without a limit the work is awaited directly, with no timer and no wrapping.
    if (!limit) co_return co_await std::move(work);
    const auto started = std::chrono::steady_clock::now();
    auto finishing = run_work_done(std::move(work));
    // Beyond the clock's reach is no limit in practice (with_timeout cuts it to a century).
    const std::chrono::milliseconds allowed(static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, 1ULL << 50)));
    // The work's own failure comes back inside a successful `done` and is returned unchanged; only
    // a failed `done` goes on to the timeout report below.
    base::Result<RunWorkDone> done = co_await rt::with_timeout(allowed, std::move(finishing));
    if (done) co_return std::move(done->result);
    const std::uint64_t elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // The transcript is shared with the loop, so the turn count can still be read after the work
    // was abandoned; without a transcript it is reported as 0.
    const std::uint64_t turns = loop.transcript ? loop.transcript->completed_turns() : 0;
    // The elapsed time is cut to whole milliseconds, so the larger of the two values is reported:
    // with a limit of 5000 and a measured 4999 the message says 5000, never less than the limit.
    std::string message = agent::execution_timeout_message(std::max(elapsed, *limit), *limit, turns);
    base::log::warn("zelvor_code_core::agent::llm_turn", "Execution timeout exceeded",
                    {{"elapsed_ms", elapsed}, {"max_time_ms", *limit}, {"turns", turns}});
    // The event takes a copy of the message, because the returned error still needs the text and
    // moves it out last.
    agent::AgentEvent failed = agent::ErrorEvent{message};
    co_await agent::send_event(event_tx, std::move(failed));
    co_return base::Error(std::move(message));
}

// The prompt entry: the session's own, or straight into the main loop.
rt::Task<base::Result<agent::AgentResult>> run_prompt(const ExecuteWithSession& execute, agent::AgentLoop& loop,
                                                      std::string session_id, std::vector<llm::Message> messages,
                                                      std::string prompt, std::optional<agent::EventSender> event_tx,
                                                      rt::CancellationToken token) {
    // The work takes over `event_tx`, so a second sender is copied first for the timeout event.
    // within_time_limit holds it by reference, which is sound because this frame waits for it to
    // finish.
    std::optional<agent::EventSender> timeout_tx = event_tx;
    if (execute) {
        auto task = execute(loop, std::move(session_id), std::move(messages), std::move(prompt), std::move(event_tx),
                            std::move(token));
        auto limited = within_time_limit(loop, std::move(task), timeout_tx);
        co_return co_await std::move(limited);
    }
    auto task = loop.execute_loop(std::move(messages), std::move(prompt), std::move(session_id), std::move(event_tx),
                                  std::move(token), std::nullopt, true);
    auto limited = within_time_limit(loop, std::move(task), timeout_tx);
    co_return co_await std::move(limited);
}

// Takes no separate prompt: the messages must already hold it, as with_attachments builds them.
// The session's own prompt entry is not consulted here; the loop is entered directly, under the
// same time limit as a prompt run.
rt::Task<base::Result<agent::AgentResult>> run_messages(agent::AgentLoop& loop, std::vector<llm::Message> messages,
                                                        std::string session_id,
                                                        std::optional<agent::EventSender> event_tx,
                                                        rt::CancellationToken token) {
    std::optional<agent::EventSender> timeout_tx = event_tx;
    auto task = loop.execute_from_messages(std::move(messages), std::move(session_id), std::move(event_tx), std::move(token));
    auto limited = within_time_limit(loop, std::move(task), timeout_tx);
    co_return co_await std::move(limited);
}

// An error of the cancelled kind, which settle recognises by is_cancelled(); the text is the same
// one that closing events and tool-call answers carry.
base::Error cancelled_by_user() { return base::Error::cancelled(std::string(agent::kCancelledByUser)); }

// A fresh loop for the run, leaving its messages in `transcript` when it does not complete.
std::unique_ptr<agent::AgentLoop> run_loop(const SessionRuntime& session,
                                           const std::shared_ptr<agent::RunTranscript>& transcript) {
    std::unique_ptr<agent::AgentLoop> loop = session.build_agent_loop();
    // The RunEnd of the same run holds this transcript too, so the messages outlive the loop and
    // can still be recorded when the run fails or is dropped.
    loop->transcript = transcript;
    return loop;
}

// The ids of the tool calls a tool-result block answers.
std::set<std::string> answered_calls(const std::vector<llm::Message>& messages) {
    std::set<std::string> answered;
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            if (const auto* result = std::get_if<llm::ContentBlock::ToolResult>(&block)) {
                answered.insert(result->tool_use_id);
            }
        }
    }
    return answered;
}

// An empty message counts as no tool result. Otherwise the loop below would pass it without a
// check, and close_unanswered_tool_calls would step over it when looking for the place to insert.
bool holds_only_tool_results(const llm::Message& message) {
    if (message.content.empty()) return false;
    for (const auto& block : message.content) {
        if (!std::holds_alternative<llm::ContentBlock::ToolResult>(block)) return false;
    }
    return true;
}

}  // namespace

// ---- input -------------------------------------------------------------------------------------------

ConversationInput ConversationInput::from_history(const SessionRuntime& session,
                                                  const std::optional<std::vector<llm::Message>>& history) {
    ConversationInput input;
    // A history given by the caller leaves `persistence` empty, so the run neither changes the
    // session's history nor auto-saves. Only a run on the session's own history gets the context
    // that records and saves.
    if (history) {
        input.messages = *history;
    } else {
        input.messages = session.history->copy();
        input.persistence = SessionPersistenceContext::from_session(session);
    }
    return input;
}

ConversationInput ConversationInput::with_attachments(const SessionRuntime& session,
                                                      const std::optional<std::vector<llm::Message>>& history,
                                                      const std::string& prompt,
                                                      const std::vector<llm::Attachment>& attachments) {
    ConversationInput input = from_history(session, history);
    // The prompt goes in as the last message, after whichever history was chosen, so such a run
    // needs no prompt argument of its own.
    input.messages.push_back(llm::Message::user_with_attachments(prompt, attachments));
    return input;
}

// Adds a tool result carrying `reason` for each call that has none, so that a history cut off in
// the middle of a run leaves no call open. Example: message 0 calls a and b, message 1 answers a,
// message 2 is from the user. Call b is open, its place is index 2, and the order becomes calls,
// result a, result b, user message.
std::vector<llm::Message> close_unanswered_tool_calls(std::vector<llm::Message> messages, const std::string& reason) {
    // Collected over the whole history before anything is inserted, so a result counts as an
    // answer wherever it stands.
    std::set<std::string> answered = answered_calls(messages);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::vector<std::string> open;
        for (const auto& block : messages[i].content) {
            const auto* call = std::get_if<llm::ContentBlock::ToolUse>(&block);
            // The insert both tests and marks the id: it succeeds only for an id not yet answered,
            // and an id that occurs in two calls therefore gets a single added result.
            if (call != nullptr && answered.insert(call->id).second) open.push_back(call->id);
        }
        if (open.empty()) continue;
        // After the results the call's answer did get, in the order the calls were made.
        std::size_t at = i + 1;
        while (at < messages.size() && holds_only_tool_results(messages[at])) ++at;
        for (const auto& id : open) {
            messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), llm::Message::tool_result(id, reason, true));
            ++at;
        }
        // Continues after the results just passed or added. In the example `at` is 3 after the
        // insertion, so `i` becomes 2 and the loop's increment moves on to the user message, now
        // at index 3.
        i = at - 1;
    }
    return messages;
}

// ---- the end of a run --------------------------------------------------------------------------------

RunEnd::RunEnd(runs::RunCleanupState cleanup, std::shared_ptr<agent::RunTranscript> transcript,
               std::optional<SessionPersistenceContext> persistence, llm::Message prompt_message)
    : cleanup_(std::move(cleanup)),
      transcript_(std::move(transcript)),
      persistence_(std::move(persistence)),
      prompt_message_(std::move(prompt_message)) {}

// Decides how the run ended without touching the history or the stored status. A success stays a
// success unless the store already shows the run as cancelled; a cancelled error keeps its result
// and gains a closing event; other errors pass through with no event.
RunEnd::Settled RunEnd::settle(base::Result<agent::AgentResult> result) {
    cleanup_.clear_cancel_token();
    std::optional<runs::RunSnapshot> snapshot = cleanup_.run_store()->snapshot(run_id());
    const bool cancelled = snapshot && snapshot->status == runs::RunStatus::cancelled;
    Settled settled{std::move(result), std::nullopt};
    if (settled.result && cancelled) {
        // The cancel took effect before the work returned: the run ends cancelled, and what it did is
        // kept like any run that did not complete.
        if (transcript_) transcript_->keep(std::move(settled.result->messages));
        // The messages have to be moved into the transcript before this line, since the assignment
        // discards the result that held them. record_locked later takes them from there.
        settled.result = cancelled_by_user();
        settled.closing_event = agent::ErrorEvent{std::string(agent::kCancelledByUser)};
    } else if (!settled.result && settled.result.error().is_cancelled()) {
        // The loop reports its other failures as events itself; a cancelled run's last event says so.
        settled.closing_event = agent::ErrorEvent{settled.result.error().message()};
    }
    return settled;
}

// Locks the mutex that a save holds while it collects history and run records. The lock is empty
// when the run has no persistence or the session has no such mutex. The mutex is not recursive, so
// record_locked and mark_ended do not lock and leave that to their callers.
std::unique_lock<std::mutex> RunEnd::same_moment() const {
    if (!persistence_ || !persistence_->record_lock) return {};
    return std::unique_lock<std::mutex>(*persistence_->record_lock);
}

// Writes the history but leaves the run's status alone.
void RunEnd::record(const base::Result<agent::AgentResult>& result) {
    auto lock = same_moment();
    record_locked(result);
}

void RunEnd::record_taking_messages(base::Result<agent::AgentResult>& result) {
    auto lock = same_moment();
    // `result` and `taken` refer to the same object: the first tells success from failure, the
    // second permits moving its messages into the history instead of copying them.
    record_locked(result, result ? &*result : nullptr);
    // Clears also when record_locked returned early, so the messages are gone after this call
    // whether or not they were recorded.
    if (result) result->messages.clear();
}

// Call it with the same_moment lock held. It takes effect once per run; later calls return at
// `recorded_`, so the different ways of ending a run can each call it without writing the history
// twice. Without persistence `recorded_` stays false, which also keeps auto_save from doing
// anything.
void RunEnd::record_locked(const base::Result<agent::AgentResult>& result, agent::AgentResult* taken) {
    if (!persistence_ || recorded_) return;
    recorded_ = true;
    if (result) {
        if (taken != nullptr) {
            persistence_->record_result(std::move(*taken));
        } else {
            persistence_->record_result(*result);
        }
        return;
    }
    // A failed run records what the loop left in the transcript, and that replaces the whole
    // history rather than being appended to it.
    std::optional<std::vector<llm::Message>> kept;
    if (transcript_) kept = transcript_->take();
    if (!kept) {
        // Nothing of the loop's own: the run failed before it (pre-analysis, planning); its prompt stays.
        kept = persistence_->history->copy();
        kept->push_back(prompt_message_);
    }
    // The run's error text becomes the answer to each call still open, so the next run on this
    // history sees why the tool gave no result.
    persistence_->history->replace(close_unanswered_tool_calls(std::move(*kept), result.error().message()));
}

void RunEnd::set_status(const base::Result<agent::AgentResult>& result) {
    // What the run leaves in the history goes in first, in the same step: a save sees the run ended
    // only with its exchange recorded.
    auto lock = same_moment();
    // For a streamed run the worker has already recorded, so this does nothing there and only the
    // status is set.
    record_locked(result);
    mark_ended(result);
}

void RunEnd::set_status_taking_messages(base::Result<agent::AgentResult>& result) {
    auto lock = same_moment();
    record_locked(result, result ? &*result : nullptr);
    // Moving the result into the history took only its messages; the text is still there for the
    // store. The messages are cleared after that, still under the lock.
    mark_ended(result);
    if (result) result->messages.clear();
}

// Expects the same_moment lock to be held and the history to be written already. A cancelled run
// arrives as an error and so takes the failed branch with its cancel message.
void RunEnd::mark_ended(const base::Result<agent::AgentResult>& result) {
    const std::shared_ptr<runs::InMemoryRunStore>& store = cleanup_.run_store();
    if (result) {
        (void)store->mark_completed(run_id(), result->text);
    } else {
        (void)store->mark_failed(run_id(), result.error().message());
    }
}

// Has an effect only after the run was recorded, so it must come after a record or set_status
// call. It is called after finish, when the turn is already free; the save takes its own
// consistent copy, so a following run need not wait for the store.
rt::Task<void> RunEnd::auto_save() {
    if (!recorded_ || !persistence_) co_return;
    co_await persistence_->auto_save_if_enabled();
}

void RunEnd::finish() {
    cleanup_.clear_cancel_token();
    cleanup_.finish();
    // The turn goes last, so that the next run to get it finds this one's cleanup done.
    turn_.reset();
}

// Ends a run whose result will never arrive. It is called from a destructor, which cannot await,
// so it sends no closing event and does not auto-save; the history and status are still updated in
// memory.
void RunEnd::abandon() {
    cleanup_.clear_cancel_token();
    const std::shared_ptr<runs::InMemoryRunStore>& store = cleanup_.run_store();
    {
        auto lock = same_moment();
        // Passing an error takes the failure path: the transcript so far, or else the old history
        // plus the prompt, is kept and its open tool calls are closed with the cancel text.
        record_locked(cancelled_by_user());
        (void)store->mark_cancelled(run_id());  // a run that already ended or completed keeps its end
        (void)store->mark_failed(run_id(), agent::kCancelledByUser);
    }
    cleanup_.finish();
    turn_.reset();
}

// ---- blocking runs -----------------------------------------------------------------------------------

BlockingRunLifecycle::BlockingRunLifecycle(BlockingRunLifecycle&& other) noexcept
    : end_(std::move(other.end_)), messages_to_history_(other.messages_to_history_) {
    // A moved-from optional still counts as filled. Without the reset, the destructor of the
    // emptied object would abandon a run that now belongs to the new one.
    other.end_.reset();
}

BlockingRunLifecycle::~BlockingRunLifecycle() {
    // The caller stopped waiting before the run completed; its loop was stopped with it.
    if (end_) end_->abandon();
}

// Takes the lifecycle by value, so it lives in this coroutine's frame: if the caller drops the
// coroutine before the end, the lifecycle's destructor abandons the run.
rt::Task<base::Result<agent::AgentResult>> BlockingRunLifecycle::complete(BlockingRunLifecycle lifecycle,
                                                                          base::Result<agent::AgentResult> result,
                                                                          rt::JoinHandle<void> collector,
                                                                          std::optional<agent::EventSender> closing_tx) {
    RunEnd& end = *lifecycle.end_;
    RunEnd::Settled settled = end.settle(std::move(result));
    // Has to go out before the sender is dropped, and the collector is joined before the status is
    // set, so the run's events have been taken in by the time it ends.
    if (settled.closing_event) co_await agent::send_event(closing_tx, std::move(*settled.closing_event));
    closing_tx.reset();  // the collector ends once the run's last sender is gone
    (void)co_await collector.join();
    // When the caller wants only the text, the messages move into the history and the returned
    // result has none; otherwise the history gets a copy.
    if (lifecycle.messages_to_history_) {
        end.set_status_taking_messages(settled.result);
    } else {
        end.set_status(settled.result);
    }
    end.record(settled.result);
    end.finish();
    co_await end.auto_save();
    // Disarms the destructor, which abandons the run as long as `end_` is filled.
    lifecycle.end_.reset();
    co_return std::move(settled.result);
}

// Registers the run and sets up what must exist before the loop starts. Nothing in here awaits, so
// the run cannot be dropped between its registration and the creation of the lifecycle that
// guarantees its end.
rt::Task<BlockingRunContext> BlockingRunContext::start(const SessionRuntime& session,
                                                       std::optional<SessionPersistenceContext> persistence,
                                                       std::string prompt, llm::Message prompt_message) {
    rt::CancellationToken token;
    runs::RunHandle handle = runs::RunControlState(session.slots).start_run(std::move(prompt), token);
    std::string run_id = handle.run_id();
    auto transcript = std::make_shared<agent::RunTranscript>();
    std::unique_ptr<agent::AgentLoop> loop = run_loop(session, transcript);
    auto [event_tx, event_rx] = rt::channel<agent::AgentEvent>(kBlockingRunChannelCapacity);
    // The collector is running before the loop sends its first event, so the channel, which has a
    // fixed capacity, is being emptied from the start.
    rt::JoinHandle<void> collector =
        RuntimeEventSink::spawn_collector(RuntimeEventSink::from_session(session, run_id), std::move(event_rx));
    // The token is copied here and moved into the context only afterwards, so the cleanup and the
    // loop refer to the same run's token.
    RunEnd end(runs::RunCleanupState(run_id, session.slots, token), std::move(transcript), std::move(persistence),
               std::move(prompt_message));
    BlockingRunLifecycle lifecycle(std::move(end));
    co_return BlockingRunContext{std::move(loop),  std::move(lifecycle), std::move(event_tx),
                                 std::move(token), std::move(collector), session.execute_with_session};
}

rt::Task<base::Result<agent::AgentResult>> BlockingRunContext::execute_with_prompt(BlockingRunContext context,
                                                                                   std::string session_id,
                                                                                   std::vector<llm::Message> messages,
                                                                                   std::string prompt) {
    // One sender goes to the loop, the other is kept for the closing event that complete may have
    // to send after the loop has returned.
    std::optional<agent::EventSender> closing_tx = context.event_tx;
    std::optional<agent::EventSender> event_tx = std::move(context.event_tx);
    // Moving from an optional leaves it filled, so it is emptied explicitly. The context lives
    // until complete returns, and a sender left in it would keep the collector, which complete
    // joins, from ending.
    context.event_tx.reset();
    auto run = run_prompt(context.execute, *context.agent_loop, std::move(session_id), std::move(messages),
                          std::move(prompt), std::move(event_tx), context.run_token);
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = BlockingRunLifecycle::complete(std::move(context.lifecycle), std::move(result),
                                                     std::move(context.collector), std::move(closing_tx));
    co_return co_await std::move(completing);
}

// Follows the same steps as execute_with_prompt, but the messages already contain the prompt.
rt::Task<base::Result<agent::AgentResult>> BlockingRunContext::execute_from_messages(BlockingRunContext context,
                                                                                     std::vector<llm::Message> messages,
                                                                                     std::string session_id) {
    std::optional<agent::EventSender> closing_tx = context.event_tx;
    std::optional<agent::EventSender> event_tx = std::move(context.event_tx);
    context.event_tx.reset();
    auto run = run_messages(*context.agent_loop, std::move(messages), std::move(session_id), std::move(event_tx),
                            context.run_token);
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = BlockingRunLifecycle::complete(std::move(context.lifecycle), std::move(result),
                                                     std::move(context.collector), std::move(closing_tx));
    co_return co_await std::move(completing);
}

// ---- streamed runs -----------------------------------------------------------------------------------

rt::Task<void> StreamRunWorkerState::complete(StreamRunWorkerState state, base::Result<agent::AgentResult> result,
                                              std::optional<agent::EventSender> closing_tx) {
    // Runs in the worker task. It writes the history but not the status, which wrap sets once the
    // forwarder has ended too; until then a save sees the run as not ended.
    RunEnd::Settled settled = state.end->settle(std::move(result));
    if (settled.closing_event) co_await agent::send_event(closing_tx, std::move(*settled.closing_event));
    // Lets the forwarder finish once it has passed on the remaining events; wrap is waiting for
    // it.
    closing_tx.reset();
    // The finaliser needs only the text or the error.
    state.end->record_taking_messages(settled.result);
    // The outcome is the only way the result reaches wrap, which reads it under the same mutex.
    std::lock_guard lock(state.outcome->mutex);
    state.outcome->result = std::move(settled.result);
}

// Finishes a streamed run after both tasks have ended: first the worker, which leaves the outcome,
// then the forwarder, which passes on the last events.
rt::Task<void> StreamRunLifecycle::wrap(StreamRunLifecycle lifecycle, rt::JoinHandle<void> worker,
                                        rt::JoinHandle<void> forwarder) {
    (void)co_await worker.join();
    (void)co_await forwarder.join();
    std::optional<base::Result<agent::AgentResult>> result;
    {
        std::lock_guard lock(lifecycle.outcome->mutex);
        result = std::move(lifecycle.outcome->result);
    }
    // A worker that failed left no outcome: the status stays what the recorded events made it.
    if (result) lifecycle.end->set_status(*result);
    lifecycle.end->finish();
    co_await lifecycle.end->auto_save();
    // This is a second sender on the caller's stream. Dropping it last means the stream does not
    // end before the status is set, the turn released and the auto-save done.
    lifecycle.caller_open.reset();
}

namespace {

// Owns the loop and the entry function as parameters, because run_prompt takes both by reference
// and they must live until it returns.
rt::Task<void> stream_worker_with_prompt(ExecuteWithSession execute, std::unique_ptr<agent::AgentLoop> loop,
                                         StreamRunWorkerState state, std::vector<llm::Message> messages,
                                         std::string prompt, std::string session_id,
                                         std::optional<agent::EventSender> event_tx, rt::CancellationToken token) {
    std::optional<agent::EventSender> closing_tx = event_tx;
    auto run = run_prompt(execute, *loop, std::move(session_id), std::move(messages), std::move(prompt),
                          std::move(event_tx), std::move(token));
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = StreamRunWorkerState::complete(std::move(state), std::move(result), std::move(closing_tx));
    co_await std::move(completing);
}

rt::Task<void> stream_worker_from_messages(std::unique_ptr<agent::AgentLoop> loop, StreamRunWorkerState state,
                                           std::vector<llm::Message> messages, std::string session_id,
                                           std::optional<agent::EventSender> event_tx, rt::CancellationToken token) {
    std::optional<agent::EventSender> closing_tx = event_tx;
    auto run = run_messages(*loop, std::move(messages), std::move(session_id), std::move(event_tx), std::move(token));
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = StreamRunWorkerState::complete(std::move(state), std::move(result), std::move(closing_tx));
    co_await std::move(completing);
}

}  // namespace

rt::Task<StreamRunContext> StreamRunContext::start(const SessionRuntime& session,
                                                   std::optional<SessionPersistenceContext> persistence,
                                                   std::string prompt, llm::Message prompt_message,
                                                   rt::Sender<agent::AgentEvent> caller_tx) {
    auto [event_tx, event_rx] = rt::channel<agent::AgentEvent>(kStreamRunChannelCapacity);
    auto transcript = std::make_shared<agent::RunTranscript>();
    std::unique_ptr<agent::AgentLoop> loop = run_loop(session, transcript);
    rt::CancellationToken token;
    runs::RunHandle handle = runs::RunControlState(session.slots).start_run(std::move(prompt), token);
    std::string run_id = handle.run_id();
    // Shared, because the worker settles and records through it while the lifecycle later sets the
    // status and finishes.
    auto end = std::make_shared<RunEnd>(runs::RunCleanupState(run_id, session.slots, token), std::move(transcript),
                                        std::move(persistence), std::move(prompt_message));
    // Copies `caller_tx` before the next statement moves it into the forwarder; the copy holds the
    // caller's stream open until wrap is done.
    StreamRunLifecycle lifecycle{std::move(end), std::make_shared<StreamRunOutcome>(), caller_tx};
    rt::JoinHandle<void> forwarder = RuntimeEventSink::spawn_forwarder(
        RuntimeEventSink::from_session(session, run_id), std::move(event_rx), std::move(caller_tx), token);
    co_return StreamRunContext{std::move(loop),      std::move(lifecycle), session.session_id(), std::move(event_tx),
                               std::move(token),     std::move(forwarder), session.execute_with_session};
}

rt::Task<void> StreamRunContext::run_with_prompt(StreamRunContext context, std::vector<llm::Message> messages,
                                                 std::string prompt) {
    // The worker's state must be taken before the lifecycle is moved into wrap below; both sides
    // then work on the same RunEnd and outcome.
    auto working = stream_worker_with_prompt(context.execute, std::move(context.agent_loop),
                                             context.lifecycle.worker_state(), std::move(messages), std::move(prompt),
                                             context.session_id, std::move(context.event_tx), context.run_token);
    // A sender left in this context would outlast the worker and keep the forwarder, which wrap
    // joins, from ending.
    context.event_tx.reset();
    rt::JoinHandle<void> worker = rt::spawn(std::move(working));
    auto wrapping = StreamRunLifecycle::wrap(std::move(context.lifecycle), std::move(worker), std::move(context.forwarder));
    co_await std::move(wrapping);
}

// Differs from run_with_prompt only in the worker it spawns; the state is again taken before the
// lifecycle moves, and the sender emptied before wrap waits.
rt::Task<void> StreamRunContext::run_from_messages(StreamRunContext context, std::vector<llm::Message> messages) {
    auto working = stream_worker_from_messages(std::move(context.agent_loop), context.lifecycle.worker_state(),
                                               std::move(messages), context.session_id, std::move(context.event_tx),
                                               context.run_token);
    context.event_tx.reset();
    rt::JoinHandle<void> worker = rt::spawn(std::move(working));
    auto wrapping = StreamRunLifecycle::wrap(std::move(context.lifecycle), std::move(worker), std::move(context.forwarder));
    co_await std::move(wrapping);
}

}  // namespace zelvor::core::session_runs
