#include "core/session_runs/run_lifecycle.h"

#include <utility>

#include "base/rt/oneshot.h"
#include "core/session_runs/runtime_events.h"

namespace zelvor::core::session_runs {

namespace {

// The prompt entry: the session's own, or straight into the main loop.
rt::Task<base::Result<agent::AgentResult>> run_prompt(const ExecuteWithSession& execute, agent::AgentLoop& loop,
                                                      std::string session_id, std::vector<llm::Message> messages,
                                                      std::string prompt, std::optional<agent::EventSender> event_tx,
                                                      rt::CancellationToken token) {
    if (execute) {
        auto task = execute(loop, std::move(session_id), std::move(messages), std::move(prompt), std::move(event_tx),
                            std::move(token));
        co_return co_await std::move(task);
    }
    auto task = loop.execute_loop(messages, std::move(prompt), std::move(session_id), std::move(event_tx),
                                  std::move(token), std::nullopt, true);
    co_return co_await std::move(task);
}

rt::Task<base::Result<agent::AgentResult>> run_messages(agent::AgentLoop& loop, std::vector<llm::Message> messages,
                                                        std::string session_id,
                                                        std::optional<agent::EventSender> event_tx,
                                                        rt::CancellationToken token) {
    auto task = loop.execute_from_messages(messages, std::move(session_id), std::move(event_tx), std::move(token));
    co_return co_await std::move(task);
}

}  // namespace

// ---- input -------------------------------------------------------------------------------------------

ConversationInput ConversationInput::from_history(const SessionRuntime& session,
                                                  const std::optional<std::vector<llm::Message>>& history) {
    ConversationInput input;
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
    input.messages.push_back(llm::Message::user_with_attachments(prompt, attachments));
    return input;
}

// ---- blocking runs -----------------------------------------------------------------------------------

BlockingRunLifecycle::BlockingRunLifecycle(std::optional<SessionPersistenceContext> persistence,
                                           std::unique_ptr<runs::RunCleanupState> cleanup,
                                           std::shared_ptr<runs::InMemoryRunStore> run_store, std::string run_id)
    : persistence_(std::move(persistence)),
      cleanup_(std::move(cleanup)),
      run_store_(std::move(run_store)),
      run_id_(std::move(run_id)) {}

BlockingRunLifecycle::BlockingRunLifecycle(BlockingRunLifecycle&& other) noexcept
    : persistence_(std::move(other.persistence_)),
      cleanup_(std::move(other.cleanup_)),
      run_store_(std::move(other.run_store_)),
      run_id_(std::move(other.run_id_)),
      done_(other.done_) {
    other.done_ = true;
}

BlockingRunLifecycle::~BlockingRunLifecycle() {
    if (done_ || !cleanup_) return;
    // The caller stopped waiting before the run completed; its loop was stopped with it. A run that
    // already reached its end keeps its status.
    cleanup_->clear_cancel_token();
    std::optional<runs::RunSnapshot> snapshot = run_store_->snapshot(run_id_);
    if (snapshot && snapshot->status != runs::RunStatus::completed && snapshot->status != runs::RunStatus::failed) {
        (void)run_store_->mark_cancelled(run_id_);
    }
    cleanup_->finish();
}

BlockingRunLifecycle BlockingRunLifecycle::from_session(const SessionRuntime& session, std::string run_id,
                                                        std::optional<SessionPersistenceContext> persistence) {
    auto cleanup = std::make_unique<runs::RunCleanupState>(run_id, session.slots);
    return BlockingRunLifecycle(std::move(persistence), std::move(cleanup), session.slots->run_store,
                                std::move(run_id));
}

rt::Task<base::Result<agent::AgentResult>> BlockingRunLifecycle::complete(BlockingRunLifecycle lifecycle,
                                                                          base::Result<agent::AgentResult> result,
                                                                          rt::JoinHandle<void> collector) {
    lifecycle.cleanup_->clear_cancel_token();
    (void)co_await collector.join();
    if (result) {
        if (lifecycle.persistence_) {
            lifecycle.persistence_->record_result(*result);
            co_await lifecycle.persistence_->auto_save_if_enabled();
        }
    } else {
        (void)lifecycle.run_store_->mark_failed(lifecycle.run_id_, result.error().message());
    }
    lifecycle.cleanup_->finish();
    lifecycle.done_ = true;
    co_return result;
}

rt::Task<BlockingRunContext> BlockingRunContext::start(const SessionRuntime& session,
                                                       std::optional<SessionPersistenceContext> persistence,
                                                       std::string prompt) {
    runs::RunHandle handle = runs::RunControlState(session.slots).start_run(std::move(prompt));
    std::string run_id = handle.run_id();
    std::unique_ptr<agent::AgentLoop> loop = session.build_agent_loop();
    auto [event_tx, event_rx] = rt::channel<agent::AgentEvent>(kBlockingRunChannelCapacity);
    rt::JoinHandle<void> collector =
        RuntimeEventSink::spawn_collector(RuntimeEventSink::from_session(session, run_id), std::move(event_rx));
    BlockingRunLifecycle lifecycle = BlockingRunLifecycle::from_session(session, run_id, std::move(persistence));
    rt::CancellationToken token;
    lifecycle.cleanup().set_cancel_token(token);
    co_return BlockingRunContext{std::move(loop),  std::move(lifecycle), std::move(event_tx),
                                 std::move(token), std::move(collector), session.execute_with_session};
}

rt::Task<base::Result<agent::AgentResult>> BlockingRunContext::execute_with_prompt(BlockingRunContext context,
                                                                                   std::string session_id,
                                                                                   std::vector<llm::Message> messages,
                                                                                   std::string prompt) {
    std::optional<agent::EventSender> event_tx = std::move(context.event_tx);
    context.event_tx.reset();
    auto run = run_prompt(context.execute, *context.agent_loop, std::move(session_id), std::move(messages),
                          std::move(prompt), std::move(event_tx), context.run_token);
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = BlockingRunLifecycle::complete(std::move(context.lifecycle), std::move(result),
                                                     std::move(context.collector));
    co_return co_await std::move(completing);
}

rt::Task<base::Result<agent::AgentResult>> BlockingRunContext::execute_from_messages(BlockingRunContext context,
                                                                                     std::vector<llm::Message> messages,
                                                                                     std::string session_id) {
    std::optional<agent::EventSender> event_tx = std::move(context.event_tx);
    context.event_tx.reset();
    auto run = run_messages(*context.agent_loop, std::move(messages), std::move(session_id), std::move(event_tx),
                            context.run_token);
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = BlockingRunLifecycle::complete(std::move(context.lifecycle), std::move(result),
                                                     std::move(context.collector));
    co_return co_await std::move(completing);
}

// ---- streamed runs -----------------------------------------------------------------------------------

rt::Task<void> StreamRunWorkerState::complete(StreamRunWorkerState state, base::Result<agent::AgentResult> result) {
    if (result) {
        if (state.persistence) {
            state.persistence->record_result(*result);
            state.result_recorded->store(true, std::memory_order_release);
        }
    } else {
        (void)state.run_store->mark_failed(state.run_id, result.error().message());
    }
    co_return;
}

StreamRunLifecycle StreamRunLifecycle::from_session(const SessionRuntime& session, std::string run_id,
                                                    std::optional<SessionPersistenceContext> persistence) {
    auto cleanup = std::make_shared<runs::RunCleanupState>(run_id, session.slots);
    return StreamRunLifecycle{std::move(persistence), std::move(cleanup), session.slots->run_store,
                              std::make_shared<std::atomic<bool>>(false), std::move(run_id)};
}

StreamRunWorkerState StreamRunLifecycle::worker_state() const {
    return StreamRunWorkerState{persistence, run_id, run_store, result_recorded};
}

rt::Task<void> StreamRunLifecycle::wrap(StreamRunLifecycle lifecycle, rt::JoinHandle<void> worker,
                                        rt::JoinHandle<void> forwarder) {
    (void)co_await worker.join();
    (void)co_await forwarder.join();
    if (lifecycle.result_recorded->load(std::memory_order_acquire) && lifecycle.persistence) {
        co_await lifecycle.persistence->auto_save_if_enabled();
    }
    lifecycle.cleanup->clear_cancel_token();
    lifecycle.cleanup->finish();
}

namespace {

rt::Task<void> stream_worker_with_prompt(ExecuteWithSession execute, std::unique_ptr<agent::AgentLoop> loop,
                                         StreamRunWorkerState state, std::vector<llm::Message> messages,
                                         std::string prompt, std::string session_id,
                                         std::optional<agent::EventSender> event_tx, rt::CancellationToken token) {
    auto run = run_prompt(execute, *loop, std::move(session_id), std::move(messages), std::move(prompt),
                          std::move(event_tx), std::move(token));
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = StreamRunWorkerState::complete(std::move(state), std::move(result));
    co_await std::move(completing);
}

rt::Task<void> stream_worker_from_messages(std::unique_ptr<agent::AgentLoop> loop, StreamRunWorkerState state,
                                           std::vector<llm::Message> messages, std::string session_id,
                                           std::optional<agent::EventSender> event_tx, rt::CancellationToken token) {
    auto run = run_messages(*loop, std::move(messages), std::move(session_id), std::move(event_tx), std::move(token));
    base::Result<agent::AgentResult> result = co_await std::move(run);
    auto completing = StreamRunWorkerState::complete(std::move(state), std::move(result));
    co_await std::move(completing);
}

// Runs the finaliser to its end and then signals; the signal's waiter may be dropped freely.
rt::Task<void> finalise(StreamRunLifecycle lifecycle, rt::JoinHandle<void> worker, rt::JoinHandle<void> forwarder,
                        rt::OneShotSender<bool> done) {
    auto wrapping = StreamRunLifecycle::wrap(std::move(lifecycle), std::move(worker), std::move(forwarder));
    co_await std::move(wrapping);
    (void)done.send(true);
}

rt::Task<void> wait_finished(rt::OneShotReceiver<bool> done) { (void)co_await done.recv(); }

EventStream spawn_run(StreamRunContext& context, rt::Task<void> worker_task) {
    std::string run_id = context.lifecycle.run_id;
    rt::JoinHandle<void> worker = rt::spawn(std::move(worker_task));
    auto [done_tx, done_rx] = rt::oneshot<bool>();
    auto finaliser_task =
        finalise(std::move(context.lifecycle), std::move(worker), std::move(context.forwarder), std::move(done_tx));
    rt::spawn_detached(std::move(finaliser_task));
    auto waiting = wait_finished(std::move(done_rx));
    return EventStream{std::move(*context.events), rt::spawn(std::move(waiting)), std::move(run_id)};
}

}  // namespace

rt::Task<StreamRunContext> StreamRunContext::start(const SessionRuntime& session,
                                                   std::optional<SessionPersistenceContext> persistence,
                                                   std::string prompt) {
    auto [caller_tx, caller_rx] = rt::channel<agent::AgentEvent>(kStreamCallerChannelCapacity);
    auto [event_tx, event_rx] = rt::channel<agent::AgentEvent>(kStreamRunChannelCapacity);
    std::unique_ptr<agent::AgentLoop> loop = session.build_agent_loop();
    runs::RunHandle handle = runs::RunControlState(session.slots).start_run(std::move(prompt));
    std::string run_id = handle.run_id();
    StreamRunLifecycle lifecycle = StreamRunLifecycle::from_session(session, run_id, std::move(persistence));
    rt::CancellationToken token;
    lifecycle.set_cancel_token(token);
    StreamRunWorkerState worker_state = lifecycle.worker_state();
    rt::JoinHandle<void> forwarder = RuntimeEventSink::spawn_forwarder(
        RuntimeEventSink::from_session(session, run_id), std::move(event_rx), std::move(caller_tx));
    co_return StreamRunContext{std::move(loop),     std::move(worker_state), std::move(lifecycle),
                               session.session_id(), std::move(event_tx),    std::move(token),
                               std::move(forwarder), std::move(caller_rx),   session.execute_with_session};
}

EventStream StreamRunContext::spawn_with_prompt(StreamRunContext context, std::vector<llm::Message> messages,
                                                std::string prompt) {
    auto worker = stream_worker_with_prompt(context.execute, std::move(context.agent_loop),
                                            std::move(context.worker_state), std::move(messages), std::move(prompt),
                                            context.session_id, std::move(context.event_tx), context.run_token);
    context.event_tx.reset();
    return spawn_run(context, std::move(worker));
}

EventStream StreamRunContext::spawn_from_messages(StreamRunContext context, std::vector<llm::Message> messages) {
    auto worker = stream_worker_from_messages(std::move(context.agent_loop), std::move(context.worker_state),
                                              std::move(messages), context.session_id, std::move(context.event_tx),
                                              context.run_token);
    context.event_tx.reset();
    return spawn_run(context, std::move(worker));
}

}  // namespace zelvor::core::session_runs
