// core/hooks — the hook executor interface and HookEngine, the session's local registry of hooks.
// Owns: Hook, HookConfig, HookHandler/HookResponse, HookResult, HookExecutor, HookEngine.
// A hook (id, kind, matcher, settings) and its handler (bound by id) are separate; firing an event
// runs the handlers of the matching hooks in priority order and folds their replies into one
// result. A handler that throws or outlasts its time-out counts as continue.
// Uses: base/rt, core/agent (AgentEvent), the hook events and matcher beside this file.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/hooks/events.h"
#include "core/hooks/matcher.h"

namespace zelvor::core::agent {
struct AgentEvent;
}

namespace zelvor::core::hooks {

struct HookConfig {
    std::int32_t priority = 100;       // lower runs first
    std::uint64_t timeout_ms = 30000;  // longest wait for an in-line handler's reply
    bool async_execution = false;      // the handler runs detached; its reply is not used
    std::uint32_t max_retries = 0;     // carried only
};

struct Hook {
    std::string id;
    HookEventType event_type = HookEventType::pre_tool_use;
    std::optional<HookMatcher> matcher;
    HookConfig config;

    Hook() = default;
    Hook(std::string hook_id, HookEventType type, HookConfig settings = {})
        : id(std::move(hook_id)), event_type(type), config(settings) {}
    Hook with_matcher(HookMatcher m) && {
        matcher = std::move(m);
        return std::move(*this);
    }
};

enum class HookAction { continue_, block, retry, skip };

struct HookResponse {
    HookAction action = HookAction::continue_;
    std::optional<std::string> reason;         // block
    std::optional<std::uint64_t> delay_ms;     // retry
    std::optional<nlohmann::json> modified_data;  // continue

    static HookResponse continue_with(std::optional<nlohmann::json> data = std::nullopt) {
        return {HookAction::continue_, std::nullopt, std::nullopt, std::move(data)};
    }
    static HookResponse block(std::optional<std::string> why = std::nullopt) {
        return {HookAction::block, std::move(why), std::nullopt, std::nullopt};
    }
    static HookResponse retry(std::optional<std::uint64_t> delay = std::nullopt) {
        return {HookAction::retry, std::nullopt, delay, std::nullopt};
    }
    static HookResponse skip() { return {HookAction::skip, std::nullopt, std::nullopt, std::nullopt}; }
};

// The outcome of firing an event.
struct HookResult {
    struct Continue {
        std::optional<nlohmann::json> data;  // replacement data offered by a hook
    };
    struct Block {
        std::string reason;
    };
    struct Retry {
        std::uint64_t delay_ms = 0;
    };
    struct Skip {};
    struct Escalate {
        std::string reason;
        std::optional<std::string> escalation_target;
    };
    std::variant<Continue, Block, Retry, Skip, Escalate> value;

    static HookResult continue_with(std::optional<nlohmann::json> data = std::nullopt) {
        return {Continue{std::move(data)}};
    }
    bool is_continue() const { return std::holds_alternative<Continue>(value); }
    bool is_block() const { return std::holds_alternative<Block>(value); }
};

// The code that answers a hook. Called from runtime threads, possibly several at once; may block.
class HookHandler {
public:
    virtual ~HookHandler() = default;
    virtual HookResponse handle(const HookEvent& event) = 0;
};

// Anything that can fire hooks: the local engine, or an outside harness.
class HookExecutor {
public:
    virtual ~HookExecutor() = default;
    virtual std::string debug_string() const = 0;
    virtual rt::Task<HookResult> fire(const HookEvent& event) = 0;
    // Each event of a run; the default ignores it.
    virtual rt::Task<void> record_agent_event(const agent::AgentEvent& event, std::string run_id,
                                              std::string session_id);
    // A run cancelled by the host; the default ignores it.
    virtual rt::Task<void> record_run_cancelled(std::string run_id, std::string session_id, std::string reason);
    // False only when firing an event of this kind now would reach nobody and change nothing, so the
    // caller may skip building and firing it. The default: true.
    virtual bool handles(HookEventType type) const;
};

class HookEngine final : public HookExecutor {
public:
    HookEngine() = default;
    // An observer that receives a copy of every fired event (sends wait for room).
    explicit HookEngine(rt::Sender<HookEvent> event_channel) : event_channel_(std::move(event_channel)) {}

    // Stores the hook under its id, replacing an earlier one; the id's handler stays bound.
    void register_hook(Hook hook);
    std::optional<Hook> unregister_hook(const std::string& id);
    void register_handler(const std::string& id, std::shared_ptr<HookHandler> handler);
    void unregister_handler(const std::string& id);
    std::size_t hook_count() const;
    // The hooks of the event's kind whose matcher fits, by ascending priority (stable).
    std::vector<Hook> matching_hooks(const HookEvent& event) const;
    static HookResult response_to_result(HookResponse response);

    std::string debug_string() const override;
    rt::Task<HookResult> fire(const HookEvent& event) override;
    // True with an observer, or with a hook of the kind registered (bound to a handler or not).
    bool handles(HookEventType type) const override;

private:
    std::shared_ptr<HookHandler> handler_for(const std::string& id) const;

    mutable std::shared_mutex hooks_mutex_;
    std::map<std::string, Hook> hooks_;
    mutable std::shared_mutex handlers_mutex_;
    std::map<std::string, std::shared_ptr<HookHandler>> handlers_;
    std::optional<rt::Sender<HookEvent>> event_channel_;
};

}  // namespace zelvor::core::hooks
