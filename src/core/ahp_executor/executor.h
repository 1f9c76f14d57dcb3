// core/ahp_executor — a session's hooks answered by an outside AHP harness.
// Owns: AhpHookExecutor (the HookExecutor that forwards hook events to the harness and maps its decisions
// to hook results, failing open), AhpRuntimeState, and the mappings between hook events, AHP events and
// decisions.
// Uses: ahp (client library), core/hooks, core/agent (run events), base/log.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ahp/client.h"
#include "base/rt/channel.h"
#include "core/hooks/engine.h"
#include "core/hooks/events.h"

namespace zelvor::core::ahp_executor {

inline constexpr std::uint64_t kIdleThresholdMs = 10000;
inline constexpr std::uint64_t kBatchSize = 10;
// Run facts waiting for the harness; past this many the newest are dropped, so a harness that does not
// keep up never holds up a run or grows memory without bound.
inline constexpr std::size_t kRunFactQueueCapacity = 4096;

// What the executor tracks between hooks: tools running, actions waiting for someone, tokens used.
class AhpRuntimeState {
public:
    void observe(const agent::AgentEvent& event);
    void add_tokens(std::uint64_t tokens);
    void clear_actions();

    bool tool_running() const;
    bool action_pending() const;
    std::uint64_t tokens_used() const;

private:
    mutable std::shared_mutex tools_mutex_;
    std::set<std::string> tools_running_;
    mutable std::shared_mutex actions_mutex_;
    std::set<std::string> actions_pending_;
    mutable std::shared_mutex tokens_mutex_;
    std::uint64_t tokens_used_ = 0;
};

struct RuntimeSnapshot {
    std::uint64_t total_actions = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t error_count = 0;
    std::string status;  // "waiting", "running_tools", "active" or "idle"
};

// The AHP kind of a hook kind; none for the skill events.
std::optional<ahp::EventType> ahp_kind(hooks::HookEventType type);
// The hook kinds whose result waits for the harness's decision.
bool waits_for_decision(hooks::HookEventType type);

// The AHP event of a hook event: its payload is the hook's own payload with "hook_event" naming the hook
// kind. None for a kind AHP does not know.
std::optional<ahp::AhpEvent> map_hook_event(const hooks::HookEvent& event, const std::string& agent_id,
                                            std::uint32_t depth, const std::optional<std::string>& working_directory,
                                            ahp::EventContext context);

// The hook result of a harness decision (as JSON) for an event of `kind`; never fails.
hooks::HookResult map_decision(ahp::EventType kind, const nlohmann::json& decision);
hooks::HookResult map_generic_decision(const nlohmann::json& decision);

// A session's hooks answered by the harness, without ever holding a run up longer than one time-out:
// - run facts (record_agent_event, record_run_cancelled) go to the harness in order from one sending
//   task and never wait;
// - once a request for a decision has timed out, later ones still reach the harness but fail open at
//   once, until the harness answers one of them or a new run starts.
class AhpHookExecutor final : public hooks::HookExecutor {
public:
    // Connects, performs the handshake, and only then gives the executor.
    static rt::Task<base::Result<std::shared_ptr<AhpHookExecutor>>> create(ahp::Transport transport);
    static rt::Task<base::Result<std::shared_ptr<AhpHookExecutor>>> create_with_config(ahp::Transport transport,
                                                                                     std::uint64_t idle_threshold_ms);
    // Over a client that has passed its handshake.
    AhpHookExecutor(std::shared_ptr<ahp::AhpClient> client, std::uint64_t idle_threshold_ms);

    std::string debug_string() const override;
    rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override;
    rt::Task<void> record_agent_event(const agent::AgentEvent& event, std::string run_id, std::string session_id) override;
    rt::Task<void> record_run_cancelled(std::string run_id, std::string session_id, std::string reason) override;
    ~AhpHookExecutor() override;

    ahp::EventContext build_context() const;
    RuntimeSnapshot runtime_snapshot() const;

    const std::string& agent_id() const { return agent_id_; }
    const std::shared_ptr<ahp::AhpClient>& client() const { return client_; }
    std::uint64_t idle_threshold_ms() const { return idle_threshold_ms_; }
    std::uint64_t batch_size() const { return batch_size_; }
    std::uint32_t depth() const { return depth_; }
    bool batching_enabled() const { return batching_enabled_; }

    // One run fact queued for the sending task, with the warning its failure gives.
    struct RunFact {
        ahp::AhpEvent event;
        std::string_view failure;
    };

private:
    void touch();
    void queue_run_fact(ahp::AhpEvent event, std::string_view failure);
    ahp::AhpEvent run_fact(ahp::EventType kind, nlohmann::json payload, const std::string& run_id,
                           const std::string& session_id) const;
    void add_to_batch(ahp::AhpEvent event);

    std::shared_ptr<ahp::AhpClient> client_;
    std::string agent_id_;
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms_;
    std::shared_ptr<std::atomic<std::uint64_t>> total_actions_;
    std::shared_ptr<std::atomic<std::uint64_t>> error_count_;
    std::shared_ptr<AhpRuntimeState> runtime_state_;
    std::map<std::string, nlohmann::json> capabilities_;
    mutable std::shared_mutex memory_summary_mutex_;
    std::optional<ahp::MemorySummary> memory_summary_;
    mutable std::shared_mutex current_task_mutex_;
    std::optional<std::string> current_task_;
    mutable std::shared_mutex recent_facts_mutex_;
    std::vector<ahp::Fact> recent_facts_;
    mutable std::shared_mutex working_directory_mutex_;
    std::optional<std::string> working_directory_;
    mutable std::shared_mutex pending_batch_mutex_;
    std::vector<ahp::AhpEvent> pending_batch_;
    std::shared_ptr<std::atomic<std::uint64_t>> last_flush_ms_;
    std::chrono::steady_clock::time_point started_at_;
    std::uint64_t idle_threshold_ms_;
    std::uint64_t batch_size_ = kBatchSize;
    std::uint32_t depth_ = 0;
    bool batching_enabled_ = false;
    // Set when a request timed out; cleared by any answer of the harness and at the start of a run.
    std::shared_ptr<std::atomic<bool>> not_answering_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<rt::Sender<RunFact>> run_facts_;
};

}  // namespace zelvor::core::ahp_executor
