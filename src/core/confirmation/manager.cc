#include "core/confirmation/manager.h"

#include <fmt/format.h>

namespace zelvor::core::confirmation {

rt::Task<std::vector<PendingConfirmationInfo>> ConfirmationProvider::pending_confirmations() {
    co_return std::vector<PendingConfirmationInfo>();
}

ConfirmationManager::ConfirmationManager(ConfirmationPolicy policy, rt::Broadcast<agent::AgentEvent> events,
                                         Clock clock)
    : events_(std::move(events)), policy_(std::move(policy)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ConfirmationManager::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

rt::Task<bool> ConfirmationManager::requires_confirmation(std::string tool_name) {
    std::shared_lock lock(policy_mutex_);
    if (!policy_.enabled) co_return false;
    co_return !policy_.yolo_lanes.contains(queue::from_tool_name(tool_name));
}

rt::Task<rt::OneShotReceiver<ConfirmationResponse>> ConfirmationManager::request_confirmation(std::string tool_id,
                                                                                              std::string tool_name,
                                                                                              nlohmann::json args) {
    auto [tx, rx] = rt::oneshot<ConfirmationResponse>();
    std::uint64_t timeout_ms = 0;
    {
        std::shared_lock lock(policy_mutex_);
        timeout_ms = policy_.default_timeout_ms;
    }
    agent::ConfirmationRequiredEvent announcement{tool_id, tool_name, args, timeout_ms};
    std::optional<Pending> replaced;
    {
        std::unique_lock lock(pending_->mutex);
        auto it = pending_->entries.find(tool_id);
        if (it != pending_->entries.end()) {
            replaced.emplace(std::move(it->second));  // its waiter sees the channel close
            pending_->entries.erase(it);
        }
        pending_->entries.emplace(std::move(tool_id),
                                  Pending{std::move(tool_name), std::move(args), now(), timeout_ms, std::move(tx)});
    }
    replaced.reset();
    events_.send(std::move(announcement));
    co_return std::move(rx);
}

rt::Task<base::Result<bool>> ConfirmationManager::confirm(std::string tool_id, bool approved,
                                                          std::optional<std::string> reason) {
    std::optional<Pending> entry;
    {
        std::unique_lock lock(pending_->mutex);
        auto it = pending_->entries.find(tool_id);
        if (it != pending_->entries.end()) {
            entry.emplace(std::move(it->second));
            pending_->entries.erase(it);
        }
    }
    if (!entry) co_return false;
    events_.send(agent::ConfirmationReceivedEvent{tool_id, approved, reason});
    (void)entry->reply.send(ConfirmationResponse{approved, std::move(reason)});
    co_return true;
}

rt::Task<ConfirmationPolicy> ConfirmationManager::policy() {
    std::shared_lock lock(policy_mutex_);
    co_return policy_;
}

rt::Task<void> ConfirmationManager::set_policy(ConfirmationPolicy policy) {
    std::unique_lock lock(policy_mutex_);
    policy_ = std::move(policy);
    co_return;
}

rt::Task<std::size_t> ConfirmationManager::check_timeouts() {
    TimeoutAction action = TimeoutAction::reject;
    {
        std::shared_lock lock(policy_mutex_);
        action = policy_.timeout_action;
    }
    std::vector<std::string> expired;
    auto at = now();
    {
        std::shared_lock lock(pending_->mutex);
        for (const auto& [id, entry] : pending_->entries) {
            if (at - entry.registered > std::chrono::milliseconds(entry.timeout_ms)) expired.push_back(id);
        }
    }
    std::string_view text = action_text(action);
    for (const std::string& id : expired) {
        std::optional<Pending> entry;
        {
            std::unique_lock lock(pending_->mutex);
            auto it = pending_->entries.find(id);
            if (it == pending_->entries.end()) continue;  // answered meanwhile
            entry.emplace(std::move(it->second));
            pending_->entries.erase(it);
        }
        events_.send(agent::ConfirmationTimeoutEvent{id, std::string(text)});
        (void)entry->reply.send(ConfirmationResponse{action == TimeoutAction::auto_approve,
                                                     fmt::format("Confirmation timed out, action: {}", text)});
    }
    co_return expired.size();
}

rt::Task<std::size_t> ConfirmationManager::cancel_all() {
    std::map<std::string, Pending> taken;
    {
        std::unique_lock lock(pending_->mutex);
        taken.swap(pending_->entries);
    }
    for (auto& [id, entry] : taken) {
        (void)entry.reply.send(ConfirmationResponse{false, "Confirmation cancelled"});
    }
    co_return taken.size();
}

rt::Task<std::vector<PendingConfirmationInfo>> ConfirmationManager::pending_confirmations() {
    std::vector<PendingConfirmationInfo> out;
    auto at = now();
    std::shared_lock lock(pending_->mutex);
    for (const auto& [id, entry] : pending_->entries) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - entry.registered).count();
        std::uint64_t elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
        std::uint64_t remaining = elapsed_ms >= entry.timeout_ms ? 0 : entry.timeout_ms - elapsed_ms;
        out.push_back({id, entry.tool_name, entry.args, remaining});
    }
    co_return out;
}

rt::Task<bool> AutoApproveConfirmation::requires_confirmation(std::string) { co_return false; }

rt::Task<rt::OneShotReceiver<ConfirmationResponse>> AutoApproveConfirmation::request_confirmation(std::string,
                                                                                                  std::string,
                                                                                                  nlohmann::json) {
    auto [tx, rx] = rt::oneshot<ConfirmationResponse>();
    (void)tx.send(ConfirmationResponse{true, std::nullopt});
    co_return std::move(rx);
}

rt::Task<base::Result<bool>> AutoApproveConfirmation::confirm(std::string, bool, std::optional<std::string>) {
    co_return false;
}

rt::Task<ConfirmationPolicy> AutoApproveConfirmation::policy() { co_return ConfirmationPolicy{}; }

rt::Task<void> AutoApproveConfirmation::set_policy(ConfirmationPolicy) { co_return; }

rt::Task<std::size_t> AutoApproveConfirmation::check_timeouts() { co_return 0; }

rt::Task<std::size_t> AutoApproveConfirmation::cancel_all() { co_return 0; }

}  // namespace zelvor::core::confirmation
