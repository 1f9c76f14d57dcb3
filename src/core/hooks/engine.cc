/*
 * Keeps hooks and handlers in two maps joined by id, and turns one event into one HookResult. fire
 * sends a copy to the observer, takes a snapshot of the matching hooks and walks them by priority,
 * looking up each handler as its turn comes. In-line handlers run on the blocking pool under a
 * deadline and may end the walk; detached ones run on their own. Each map has its own mutex, and
 * fire holds neither while a handler runs.
 */
#include "core/hooks/engine.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/rt/blocking.h"
#include "base/rt/spawn.h"
#include "base/rt/time.h"

namespace zelvor::core::hooks {

namespace {

// A handler's reply; a handler that throws has answered continue.
HookResponse call_handler(const std::shared_ptr<HookHandler>& handler, const HookEvent& event) {
    try {
        return handler->handle(event);
    } catch (...) {
        return HookResponse::continue_with();
    }
}

// The hook's timeout_ms is not applied here: the handler may take as long as it needs.
rt::Task<void> run_detached_handler(std::shared_ptr<HookHandler> handler, HookEvent event) {
    auto job = rt::spawn_blocking([handler = std::move(handler), event = std::move(event)] {
        (void)call_handler(handler, event);
    });
    co_await std::move(job);
}

// The handler runs on the blocking pool; a late reply is dropped, the handler is not interrupted.
rt::Task<std::optional<HookResponse>> call_with_deadline(std::shared_ptr<HookHandler> handler, HookEvent event,
                                                         std::uint64_t timeout_ms) {
    // The job owns the handler and the event, because after a time-out it may go on running when
    // this coroutine has already returned.
    auto job = rt::spawn_blocking([handler = std::move(handler), event = std::move(event)] {
        return call_handler(handler, event);
    });
    // A deadline too far away to represent means no limit; a century stands for that.
    constexpr std::uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
    // The cap comes before the signed cast: the largest 64-bit value would otherwise turn into -1
    // ms.
    auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kCenturyMs)));
    auto reply = co_await rt::with_timeout(limit, std::move(job));
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
}

}  // namespace

rt::Task<void> HookExecutor::record_agent_event(const agent::AgentEvent&, std::string, std::string) { co_return; }

rt::Task<void> HookExecutor::record_run_cancelled(std::string, std::string, std::string) { co_return; }

// An executor that cannot tell has to say true, because the fire_ helpers in dispatch.cc drop the
// event on false.
bool HookExecutor::handles(HookEventType) const { return true; }

bool HookEngine::handles(HookEventType type) const {
    if (event_channel_) return true;
    std::shared_lock lock(hooks_mutex_);
    return std::any_of(hooks_.begin(), hooks_.end(),
                       [type](const auto& entry) { return entry.second.event_type == type; });
}

void HookEngine::register_hook(Hook hook) {
    std::unique_lock lock(hooks_mutex_);
    std::string id = hook.id;
    hooks_.insert_or_assign(std::move(id), std::move(hook));
}

// The handler stays bound, so a hook registered later under the same id gets it again.
std::optional<Hook> HookEngine::unregister_hook(const std::string& id) {
    std::unique_lock lock(hooks_mutex_);
    auto it = hooks_.find(id);
    if (it == hooks_.end()) return std::nullopt;
    Hook out = std::move(it->second);
    hooks_.erase(it);
    return out;
}

void HookEngine::register_handler(const std::string& id, std::shared_ptr<HookHandler> handler) {
    // Declared before the lock and so destroyed after it: a handler's destructor that called back
    // into the engine would otherwise meet a mutex this thread already holds.
    std::shared_ptr<HookHandler> old;
    std::unique_lock lock(handlers_mutex_);
    auto& slot = handlers_[id];
    old = std::move(slot);  // released after the lock
    slot = std::move(handler);
}

void HookEngine::unregister_handler(const std::string& id) {
    std::shared_ptr<HookHandler> old;
    std::unique_lock lock(handlers_mutex_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    old = std::move(it->second);
    handlers_.erase(it);
}

std::size_t HookEngine::hook_count() const {
    std::shared_lock lock(hooks_mutex_);
    return hooks_.size();
}

std::vector<Hook> HookEngine::matching_hooks(const HookEvent& event) const {
    std::vector<Hook> out;
    {
        std::shared_lock lock(hooks_mutex_);
        for (const auto& [id, hook] : hooks_) {
            if (hook.event_type != event.event_type()) continue;
            if (hook.matcher && !hook.matcher->matches(event)) continue;
            out.push_back(hook);
        }
    }
    // The map yields hooks in id order and the sort is stable, so equal priorities run by id: a
    // (100), b (50), c (100) becomes b, a, c.
    std::stable_sort(out.begin(), out.end(),
                     [](const Hook& a, const Hook& b) { return a.config.priority < b.config.priority; });
    return out;
}

HookResult HookEngine::response_to_result(HookResponse response) {
    switch (response.action) {
        case HookAction::continue_:
            return HookResult::continue_with(std::move(response.modified_data));
        case HookAction::block:
            return {HookResult::Block{response.reason.value_or("Blocked")}};
        case HookAction::retry:
            return {HookResult::Retry{response.delay_ms.value_or(1000)}};
        case HookAction::skip:
            break;
    }
    return {HookResult::Skip{}};
}

std::string HookEngine::debug_string() const {
    // Takes both mutexes, hooks first; other code that needs both at once must keep this order to
    // avoid a deadlock.
    std::shared_lock hooks_lock(hooks_mutex_);
    std::shared_lock handlers_lock(handlers_mutex_);
    return fmt::format("HookEngine {{ hooks_count: {}, handlers_count: {}, has_event_channel: {} }}", hooks_.size(),
                       handlers_.size(), event_channel_.has_value());
}

std::shared_ptr<HookHandler> HookEngine::handler_for(const std::string& id) const {
    std::shared_lock lock(handlers_mutex_);
    auto it = handlers_.find(id);
    return it == handlers_.end() ? nullptr : it->second;
}

rt::Task<HookResult> HookEngine::fire(const HookEvent& event) {
    if (event_channel_) {
        // A receiver that is gone drops the copy.
        (void)co_await event_channel_->send(event);
    }
    std::vector<Hook> hooks = matching_hooks(event);
    std::optional<nlohmann::json> carried;
    for (const Hook& hook : hooks) {
        // Looked up anew for each hook, so a handler unbound during this firing is passed over;
        // once fetched, the shared pointer keeps it alive.
        std::shared_ptr<HookHandler> handler = handler_for(hook.id);
        if (!handler) continue;
        if (hook.config.async_execution) {
            rt::spawn_detached(run_detached_handler(std::move(handler), event));
            continue;
        }
        auto call = call_with_deadline(std::move(handler), event, hook.config.timeout_ms);
        std::optional<HookResponse> reply = co_await std::move(call);
        HookResult result = reply ? response_to_result(std::move(*reply)) : HookResult::continue_with();
        if (auto* cont = std::get_if<HookResult::Continue>(&result.value)) {
            // Later data replaces earlier data as a whole: {"x":1} then {"y":2} gives {"y":2}, and
            // a continue without data leaves the earlier value. Handlers still get the original
            // event, not the carried data.
            if (cont->data) carried = std::move(cont->data);
            continue;
        }
        // Skip ends the walk but is reported as a plain continue, without the data carried so far.
        if (std::holds_alternative<HookResult::Skip>(result.value)) co_return HookResult::continue_with();
        // The first block or retry wins; later hooks, detached ones included, are not started.
        co_return result;
    }
    co_return HookResult::continue_with(std::move(carried));
}

}  // namespace zelvor::core::hooks
