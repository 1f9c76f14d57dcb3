// core/session_runs — the observer at the far end of a run's event channel.
// Owns: RuntimeEventSink (record the event in the run store, tell the hook executor, keep the table of
//       tool calls in progress), the collector task of a blocking run and the forwarder of a streamed run.
#pragma once
#include <memory>
#include <string>

#include "base/rt/cancellation_token.h"
#include "base/rt/channel.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"
#include "core/agent/events.h"
#include "core/runs/runs.h"
#include "core/session_runs/session_runtime.h"

namespace zelvor::core::session_runs {

inline constexpr std::size_t kBlockingRunChannelCapacity = 2048;
inline constexpr std::size_t kStreamRunChannelCapacity = 256;
inline constexpr std::size_t kStreamCallerChannelCapacity = 256;

class RuntimeEventSink {
public:
    RuntimeEventSink(std::string run_id, std::string session_id, std::shared_ptr<runs::InMemoryRunStore> run_store,
                     std::shared_ptr<runs::ActiveTools> active_tools,
                     std::shared_ptr<hooks::HookExecutor> hook_executor);
    static RuntimeEventSink from_session(const SessionRuntime& session, std::string run_id);

    // Records the event, tells the hook executor, then updates the active-tool table.
    rt::Task<void> observe(const agent::AgentEvent& event) const;
    // The active-tool step alone.
    void apply(const agent::AgentEvent& event) const;

    // Observes every event until the run channel closes; passes nothing on.
    static rt::JoinHandle<void> spawn_collector(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx);
    // Observes each event, then passes it to the caller. A caller that has dropped its stream is warned
    // about once; the run is still observed to its end so that its record reaches a final status. Once
    // the run is cancelled a caller that does not read no longer holds it back: the rest of its events
    // are queued for the caller at once, so the run ends whether or not anyone reads.
    static rt::JoinHandle<void> spawn_forwarder(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx,
                                                rt::Sender<agent::AgentEvent> caller_tx,
                                                rt::CancellationToken run_token);

    const std::string& run_id() const { return run_id_; }

private:
    static rt::Task<void> collect(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx);
    static rt::Task<void> forward(RuntimeEventSink sink, rt::Receiver<agent::AgentEvent> run_rx,
                                  rt::Sender<agent::AgentEvent> caller_tx, rt::CancellationToken run_token);

    std::string run_id_;
    std::string session_id_;
    std::shared_ptr<runs::InMemoryRunStore> run_store_;
    std::shared_ptr<runs::ActiveTools> active_tools_;
    std::shared_ptr<hooks::HookExecutor> hook_executor_;
};

}  // namespace zelvor::core::session_runs
