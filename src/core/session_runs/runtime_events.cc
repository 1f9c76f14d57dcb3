/*
 * Consumes the events a run emits on its channel and turns them into lasting state. Both spawned
 * loops receive an event, await observe, and stop when the channel closes; the forwarding loop
 * also hands the event to the caller. observe writes to the run store first, then awaits the hook
 * executor, and last updates the table of running tools through apply. The stores are reached
 * through shared pointers, so copies of a sink work on the same state.
 */
#include "core/session_runs/runtime_events.h"

#include <optional>
#include <utility>

#include "base/log/log.h"
#include "core/hooks/engine.h"

namespace zelvor::core::session_runs {

namespace {
constexpr std::string_view kTarget = "zelvor_code_core::agent_api::runtime_events";
}  // namespace

RuntimeEventSink::RuntimeEventSink(std::string run_id, std::string session_id,
                                   std::shared_ptr<runs::InMemoryRunStore> run_store,
                                   std::shared_ptr<runs::ActiveTools> active_tools,
                                   std::shared_ptr<hooks::HookExecutor> hook_executor)
    : run_id_(std::move(run_id)),
      session_id_(std::move(session_id)),
      run_store_(std::move(run_store)),
      active_tools_(std::move(active_tools)),
      hook_executor_(std::move(hook_executor)) {}

// The store, tool table and hook executor are shared with the session, not duplicated, so what the
// sink records shows up in the session at once. The two ids are held by the sink itself.
RuntimeEventSink RuntimeEventSink::from_session(const SessionRuntime& session, std::string run_id) {
    return RuntimeEventSink(std::move(run_id), session.slots->session_id, session.slots->run_store,
                            session.slots->active_tools, session.hook_executor);
}

// The event is taken by reference and used again after the hook wait, so the caller must keep it
// alive and unchanged until this task completes.
rt::Task<void> RuntimeEventSink::observe(const agent::AgentEvent& event) const {
    (void)run_store_->append_event(run_id_, event);
    // The session may have no hook executor; recording and the tool table work without one.
    if (hook_executor_) co_await hook_executor_->record_agent_event(event, run_id_, session_id_);
    apply(event);
}

// Only a tool start adds an entry; an end, a denial or any of the three confirmation events takes
// it out. A tool that asks for confirmation therefore leaves the table at the question, and an
// answer does not put it back. Other event kinds change nothing.
void RuntimeEventSink::apply(const agent::AgentEvent& event) const {
    const auto& v = static_cast<const agent::AgentEvent::variant&>(event);
    if (const auto* start = std::get_if<agent::ToolStartEvent>(&v)) {
        active_tools_->insert(start->id, start->name, runs::now_ms());
    } else if (const auto* end = std::get_if<agent::ToolEndEvent>(&v)) {
        active_tools_->remove(end->id);
    } else if (const auto* asked = std::get_if<agent::ConfirmationRequiredEvent>(&v)) {
        active_tools_->remove(asked->tool_id);
    } else if (const auto* answered = std::get_if<agent::ConfirmationReceivedEvent>(&v)) {
        active_tools_->remove(answered->tool_id);
    } else if (const auto* timed_out = std::get_if<agent::ConfirmationTimeoutEvent>(&v)) {
        active_tools_->remove(timed_out->tool_id);
    } else if (const auto* denied = std::get_if<agent::PermissionDeniedEvent>(&v)) {
        active_tools_->remove(denied->tool_id);
    }
}

rt::Task<void> RuntimeEventSink::collect(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx) {
    while (std::optional<agent::AgentEvent> event = co_await run_rx.recv()) {
        co_await sink.observe(*event);
    }
}

rt::Task<void> RuntimeEventSink::forward(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx,
                                         rt::Sender<agent::AgentEvent> caller_tx, rt::CancellationToken run_token) {
    // Held in an optional so that the sender can be destroyed in the middle of the loop while
    // receiving goes on.
    std::optional<rt::Sender<agent::AgentEvent>> caller(std::move(caller_tx));
    while (std::optional<agent::AgentEvent> event = co_await run_rx.recv()) {
        co_await sink.observe(*event);
        if (!caller) continue;
        // The event is moved away here, so observe has to be finished with it first. If the
        // receiver goes away before the second of three events, all three are observed, two sends
        // are tried and one warning is logged.
        base::Result<void> sent = co_await caller->send_or_overfill(std::move(*event), run_token);
        if (!sent) {
            // Keep draining the run channel: the run goes on, and its record must still follow it
            // (events, hooks, tools in progress) to a final status.
            base::log::warn(kTarget, "stream forwarder: receiver dropped, stopping event forward");
            caller.reset();
        }
    }
}

rt::JoinHandle<void> RuntimeEventSink::spawn_collector(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx) {
    // Sink and receiver move into the coroutine's own parameters, so the spawned task does not
    // depend on anything in this function's scope.
    auto task = collect(std::move(sink), std::move(run_rx));
    return rt::spawn(std::move(task));
}

rt::JoinHandle<void> RuntimeEventSink::spawn_forwarder(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx,
                                                       rt::Sender<agent::AgentEvent> caller_tx,
                                                       rt::CancellationToken run_token) {
    auto task = forward(std::move(sink), std::move(run_rx), std::move(caller_tx), std::move(run_token));
    return rt::spawn(std::move(task));
}

}  // namespace zelvor::core::session_runs
