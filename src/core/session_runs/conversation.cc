/*
 * Carries a prompt through a session, either to a finished result or as a stream of events. Plain
 * prompts that look like commands are first offered to dispatch_command; what it does not answer
 * becomes a run. Runs take the session's run_turn lock before reading the history, then start a
 * run context, hand the lock to its lifecycle and execute. Streams do this in a detached task and
 * give the caller a receiver, a handle to wait on and a StreamCancel. The remaining methods cancel
 * runs, query their records or save the session.
 */
#include "core/session_runs/conversation.h"

#include <utility>

#include "base/log/log.h"
#include "base/rt/oneshot.h"
#include "core/session_runs/persistence.h"
#include "core/session_runs/run_lifecycle.h"
#include "core/session_runs/runtime_events.h"

namespace zelvor::core::session_runs {

namespace {

constexpr std::string_view kSessionTarget = "zelvor_code_core::agent_api::session";
constexpr std::string_view kRunControlTarget = "zelvor_code_core::agent_api::run_lifecycle";

// After leading white space, the first character is "/".
bool looks_like_command(const std::string& prompt) {
    // An empty or blank prompt gives npos and is no command. In "  /help" the first other
    // character is the "/" at index 2, so it is one; in "see /help" it is "s", so it is not.
    std::size_t first = prompt.find_first_not_of(" \t\n\r\f\v");
    return first != std::string::npos && prompt[first] == '/';
}

// Sends the text as one delta and then as the end event, the order a reader of a run's stream
// expects. The text is copied into the delta because the end event needs it too. Failed sends are
// ignored: if the reader has gone, nobody needs the rest.
rt::Task<void> send_command_events(std::string text, agent::EventSender tx) {
    agent::TextDeltaEvent delta{text};
    (void)co_await tx.send(agent::AgentEvent(std::move(delta)));
    agent::EndEvent end;
    end.text = std::move(text);
    end.verification_summary = verification::VerificationSummary::from_reports({});
    (void)co_await tx.send(agent::AgentEvent(std::move(end)));
}

}  // namespace

// Only text and messages are filled in; the other fields keep their defaults, as no run took
// place.
agent::AgentResult command_result(std::string text, std::vector<llm::Message> messages) {
    agent::AgentResult result;
    result.text = std::move(text);
    result.messages = std::move(messages);
    return result;
}

namespace conversation_detail {

// A streamed run whose run record, loop and forwarder exist, before its worker runs.
struct StartedStream {
    StreamRunContext context;
    std::vector<llm::Message> messages;
    std::string prompt;
    // True when messages already ends with the prompt, as it does with attachments. The run then
    // starts from the messages alone; passing the prompt as well would put it in twice.
    bool from_messages = false;
};

// Turns the done signal into a task, which gives the caller something to wait on while the real
// work runs detached.
rt::Task<void> wait_finished(rt::OneShotReceiver<bool> done) { (void)co_await done.recv(); }

rt::Task<StartedStream> start_stream(std::shared_ptr<const SessionRuntime> session, std::string prompt,
                                     std::optional<std::vector<llm::Message>> history,
                                     std::optional<std::vector<llm::Attachment>> attachments,
                                     rt::Sender<agent::AgentEvent> caller_tx) {
    // With attachments the input already contains the prompt as its last message; without them it
    // holds the history alone and the prompt is passed to the run separately.
    ConversationInput input = attachments
                                  ? ConversationInput::with_attachments(*session, history, prompt, *attachments)
                                  : ConversationInput::from_history(*session, history);
    // Has to be read before input.messages is moved into the result below.
    llm::Message prompt_message = attachments ? input.messages.back() : llm::Message::user(prompt);
    auto starting = StreamRunContext::start(*session, std::move(input.persistence), prompt, std::move(prompt_message),
                                            std::move(caller_tx));
    StreamRunContext context = co_await std::move(starting);
    co_return StartedStream{std::move(context), std::move(input.messages), std::move(prompt), attachments.has_value()};
}

// Runs a started stream to its end, the run holding the session's turn until it has ended; signals
// once the run was recorded, released and saved.
rt::Task<void> finish_stream(StartedStream started, rt::MutexGuard turn, rt::OneShotSender<bool> done) {
    // Must come before the context is moved into the run. From here the lifecycle, not this frame,
    // decides when the next run may begin.
    started.context.lifecycle.end->hold_turn(std::move(turn));
    if (started.from_messages) {
        auto running = StreamRunContext::run_from_messages(std::move(started.context), std::move(started.messages));
        co_await std::move(running);
    } else {
        auto running = StreamRunContext::run_with_prompt(std::move(started.context), std::move(started.messages),
                                                         std::move(started.prompt));
        co_await std::move(running);
    }
    (void)done.send(true);
}

// A stream asked for while another run of the session goes on: it starts when its turn comes, unless it
// was cancelled by then.
rt::Task<void> stream_in_turn(std::shared_ptr<const SessionRuntime> session, std::string prompt,
                              std::optional<std::vector<llm::Message>> history,
                              std::optional<std::vector<llm::Attachment>> attachments,
                              rt::Sender<agent::AgentEvent> caller_tx, rt::OneShotSender<bool> done,
                              std::shared_ptr<StreamCancel> cancel) {
    rt::MutexGuard turn = co_await session->run_turn->lock();
    // Checked only after the turn was won, as the wait may have been long. A stream cancelled by
    // then gets a single error event and never creates a run record.
    if (cancel->cancelled()) {
        agent::AgentEvent cancelled = agent::ErrorEvent{std::string(agent::kCancelledByUser)};
        (void)co_await caller_tx.send(std::move(cancelled));
        // The turn is given back before done is signalled, so whoever waits for this stream's end
        // does not find it still holding the session.
        turn.unlock();
        (void)done.send(true);
        co_return;
    }
    auto starting = start_stream(session, std::move(prompt), std::move(history), std::move(attachments),
                                 std::move(caller_tx));
    StartedStream started = co_await std::move(starting);
    // Makes the run id known to the cancel handle. A cancel that arrived after the check above
    // could only set the flag, and this call acts on it.
    cancel->started(started.context.lifecycle.end->run_id());
    auto finishing = finish_stream(std::move(started), std::move(turn), std::move(done));
    co_await std::move(finishing);
}

// Hands the caller its stream. On an idle session the run is started (current and cancellable)
// before this returns; otherwise it waits for its turn in a task of its own, so a caller still reading
// an earlier stream is never blocked by this one.
rt::Task<EventStream> stream_run(std::shared_ptr<const SessionRuntime> session, std::string prompt,
                                 std::optional<std::vector<llm::Message>> history,
                                 std::optional<std::vector<llm::Attachment>> attachments) {
    auto [caller_tx, caller_rx] = rt::channel<agent::AgentEvent>(kStreamCallerChannelCapacity);
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    auto cancel = std::make_shared<StreamCancel>(session->slots);
    // Has to happen before session is moved into either branch. try_lock never waits, so a busy
    // session sends the stream to the second branch instead of holding up the caller.
    std::optional<rt::MutexGuard> turn = session->run_turn->try_lock();
    if (turn) {
        auto starting = start_stream(std::move(session), std::move(prompt), std::move(history), std::move(attachments),
                                     std::move(caller_tx));
        StartedStream started = co_await std::move(starting);
        cancel->started(started.context.lifecycle.end->run_id());
        auto finishing = finish_stream(std::move(started), std::move(*turn), std::move(done_tx));
        rt::spawn_detached(std::move(finishing));
    } else {
        // The cancel handle is shared, not moved: the waiting task checks it when its turn comes,
        // and the caller gets the same one in the EventStream.
        auto waiting_turn = stream_in_turn(std::move(session), std::move(prompt), std::move(history),
                                           std::move(attachments), std::move(caller_tx), std::move(done_tx), cancel);
        rt::spawn_detached(std::move(waiting_turn));
    }
    auto waiting = wait_finished(std::move(done_rx));
    co_return EventStream{std::move(caller_rx), rt::spawn(std::move(waiting)), std::move(cancel)};
}

}  // namespace conversation_detail

// Gives a command's output the same shape as a run's stream, so callers read both alike. Sending
// happens in a task of its own because the caller has no receiver until this returns. The cancel
// handle is null, as there is no run to cancel.
EventStream command_stream(std::string text) {
    auto [tx, rx] = rt::channel<agent::AgentEvent>(kStreamCallerChannelCapacity);
    auto sending = send_command_events(std::move(text), std::move(tx));
    return EventStream{std::move(rx), rt::spawn(std::move(sending)), nullptr};
}

SessionConversation::SessionConversation(std::shared_ptr<const SessionRuntime> session)
    : session_(std::move(session)) {}

rt::Task<base::Result<agent::AgentResult>> SessionConversation::send(std::string prompt,
                                                                     std::optional<std::vector<llm::Message>> history,
                                                                     ResultMessages messages) {
    // A plain reference into session_, so this object must outlive the returned task.
    const SessionRuntime& session = *session_;
    if (session.dispatch_command && looks_like_command(prompt)) {
        // A command is answered before the turn is taken, so it works while a run is going on. If
        // the dispatcher returns nothing, the prompt continues as an ordinary one. The result
        // carries the caller's history if one was given, otherwise a copy of the session's.
        if (std::optional<std::string> output = session.dispatch_command(prompt)) {
            co_return command_result(std::move(*output), history ? *history : session.history->copy());
        }
    }
    if (session.init_warning) {
        base::log::warn(kSessionTarget, "Session init warning: {}", {{"session_id", session.session_id()}},
                  *session.init_warning);
    }
    rt::MutexGuard turn = co_await session.run_turn->lock();
    // Read only once the turn is held, so that messages from the run before are already part of
    // the history.
    ConversationInput input = ConversationInput::from_history(session, history);
    auto starting =
        BlockingRunContext::start(session, std::move(input.persistence), prompt, llm::Message::user(prompt));
    BlockingRunContext context = co_await std::move(starting);
    // The guard moves into the lifecycle and leaves this frame, so the turn lasts as long as the
    // run does. This and the choice below must be made before the context is moved away.
    context.lifecycle.hold_turn(std::move(turn));
    if (messages == ResultMessages::left_in_history) context.lifecycle.leave_messages_in_history();
    auto running = BlockingRunContext::execute_with_prompt(std::move(context), session.session_id(),
                                                           std::move(input.messages), std::move(prompt));
    co_return co_await std::move(running);
}

rt::Task<EventStream> SessionConversation::stream(std::string prompt,
                                                  std::optional<std::vector<llm::Message>> history) {
    const SessionRuntime& session = *session_;
    if (session.dispatch_command && looks_like_command(prompt)) {
        if (std::optional<std::string> output = session.dispatch_command(prompt)) {
            co_return command_stream(std::move(*output));
        }
    }
    // Passing no attachments makes the run take the prompt separately from the history.
    auto streaming = conversation_detail::stream_run(session_, std::move(prompt), std::move(history), std::nullopt);
    co_return co_await std::move(streaming);
}

// Unlike send, this never consults dispatch_command, so a prompt starting with "/" goes to the
// model as text.
rt::Task<base::Result<agent::AgentResult>> SessionConversation::send_with_attachments(
    std::string prompt, std::vector<llm::Attachment> attachments, std::optional<std::vector<llm::Message>> history,
    ResultMessages messages) {
    const SessionRuntime& session = *session_;
    rt::MutexGuard turn = co_await session.run_turn->lock();
    ConversationInput input = ConversationInput::with_attachments(session, history, prompt, attachments);
    // Copied before input.messages is moved into the run. The record and the run thus show the
    // same message, attachments included.
    llm::Message prompt_message = input.messages.back();
    auto starting =
        BlockingRunContext::start(session, std::move(input.persistence), std::move(prompt), std::move(prompt_message));
    BlockingRunContext context = co_await std::move(starting);
    context.lifecycle.hold_turn(std::move(turn));
    if (messages == ResultMessages::left_in_history) context.lifecycle.leave_messages_in_history();
    auto running =
        BlockingRunContext::execute_from_messages(std::move(context), std::move(input.messages), session.session_id());
    co_return co_await std::move(running);
}

rt::Task<EventStream> SessionConversation::stream_with_attachments(std::string prompt,
                                                                   std::vector<llm::Attachment> attachments,
                                                                   std::optional<std::vector<llm::Message>> history) {
    // The optional is always filled here, so even an empty attachment list takes the path on which
    // the messages already contain the prompt.
    auto streaming = conversation_detail::stream_run(session_, std::move(prompt), std::move(history),
                                                     std::move(attachments));
    co_return co_await std::move(streaming);
}

// Acts on the session's current run and returns false if there is none to cancel. A stream still
// waiting for its turn has no run yet; it is cancelled through its own StreamCancel.
bool SessionConversation::cancel() {
    const std::string& session_id = session_->session_id();
    if (!runs::RunControlState(session_->slots).cancel()) {
        base::log::debug(kRunControlTarget, "No ongoing operation to cancel", {{"session_id", session_id}});
        return false;
    }
    base::log::info(kRunControlTarget, "Cancelled ongoing operation", {{"session_id", session_id}});
    return true;
}

// Closing an idle session is fine: cancel then only logs that there was nothing to stop.
void SessionConversation::close() { (void)cancel(); }

// Works together with started(): both use the same mutex, so whichever comes second sees what the
// first one wrote. If the run id is already set, the run is cancelled here; if it is still empty,
// only the flag is set and started() cancels the run once it exists.
void StreamCancel::cancel() {
    std::string run_id;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        run_id = run_id_;
    }
    // Called with the mutex released, so run control never executes under this lock.
    if (!run_id.empty()) cancel_run(run_id);
}

bool StreamCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// Records the run id and returns false if the cancel came first, in which case the run is
// cancelled at once.
bool StreamCancel::started(const std::string& run_id) {
    bool was_cancelled = false;
    {
        std::lock_guard lock(mutex_);
        run_id_ = run_id;
        was_cancelled = cancelled_;
    }
    if (was_cancelled) cancel_run(run_id);
    return !was_cancelled;
}

void StreamCancel::cancel_run(const std::string& run_id) const {
    // The slots are held weakly, so a handle the caller keeps does not prolong their life; once
    // they are gone, cancelling does nothing.
    if (auto slots = slots_.lock()) (void)runs::RunControlState(std::move(slots)).cancel_run(run_id);
}

bool SessionConversation::cancel_run(const std::string& run_id) {
    return runs::RunControlState(session_->slots).cancel_run(run_id);
}

std::vector<runs::RunSnapshot> SessionConversation::runs() const { return session_->slots->run_store->list_runs(); }

std::vector<runs::RunEventRecord> SessionConversation::run_events(const std::string& run_id) const {
    return session_->slots->run_store->events(run_id);
}

std::optional<runs::RunSnapshot> SessionConversation::run_snapshot(const std::string& run_id) const {
    return session_->slots->run_store->snapshot(run_id);
}

std::optional<runs::RunSnapshot> SessionConversation::current_run() const {
    return runs::RunControlState(session_->slots).current_run();
}

std::vector<runs::ActiveToolSnapshot> SessionConversation::active_tools() const {
    return session_->slots->active_tools->list();
}

rt::Task<base::Result<void>> SessionConversation::save() {
    // The context lives in the coroutine's frame, so it stays valid until the awaited save has
    // finished.
    SessionPersistenceContext context = SessionPersistenceContext::from_session(*session_);
    co_return co_await context.save();
}

}  // namespace zelvor::core::session_runs
