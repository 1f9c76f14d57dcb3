/*
 * Holds tool calls by keeping the sending half of a one-shot channel in a map and giving the
 * requester the receiving half. The paths that answer a request first take its entry out under the
 * map's lock and reply after releasing it, so confirm, check_timeouts and cancel_all can race
 * without answering one request twice. The policy and the map have separate locks, and no method
 * holds both at once. Withdrawn requests stay in the map until a later call goes through it and
 * purges them. The auto-approving provider keeps no state at all.
 */
#include "core/confirmation/manager.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/util/uuid.h"

namespace zelvor::core::confirmation {

// Default for providers that hold no requests; AutoApproveConfirmation relies on it.
rt::Task<std::vector<PendingConfirmationInfo>> ConfirmationProvider::pending_confirmations() {
    co_return std::vector<PendingConfirmationInfo>();
}

ConfirmationManager::ConfirmationManager(ConfirmationPolicy policy, rt::Broadcast<agent::AgentEvent> events,
                                         Clock clock)
    : events_(std::move(events)), policy_(std::move(policy)), clock_(std::move(clock)) {}

// An empty `clock_` falls back to the steady clock. request_confirmation calls this with the map
// locked, so a supplied clock must not wait on this manager.
std::chrono::steady_clock::time_point ConfirmationManager::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

rt::Task<bool> ConfirmationManager::requires_confirmation(std::string tool_name) {
    std::shared_lock lock(policy_mutex_);
    // A disabled policy answers before the lanes are looked at. Once enabled, an empty
    // `yolo_lanes` means that every tool asks.
    if (!policy_.enabled) co_return false;
    co_return !policy_.yolo_lanes.contains(queue::from_tool_name(tool_name));
}

void ConfirmationManager::PendingMap::drop_withdrawn() {
    // Erasing an entry also destroys its reply sender. No event announces a withdrawal.
    std::erase_if(entries, [](const auto& entry) { return entry.second.withdrawn(); });
}

rt::Task<rt::OneShotReceiver<ConfirmationResponse>> ConfirmationManager::request_confirmation(
    std::string tool_id, std::string tool_name, nlohmann::json args, std::optional<rt::CancellationToken> withdraw_on) {
    auto [tx, rx] = rt::oneshot<ConfirmationResponse>();
    std::uint64_t timeout_ms = 0;
    {
        std::shared_lock lock(policy_mutex_);
        // The limit is fixed per request here, so a later set_policy leaves waiting requests with
        // their old one. The timeout action is instead read when check_timeouts runs.
        timeout_ms = policy_.default_timeout_ms;
    }
    // Copies the strings and arguments before the entry below moves them away.
    agent::ConfirmationRequiredEvent announcement{tool_id, tool_name, args, timeout_ms};
    {
        std::unique_lock lock(pending_->mutex);
        pending_->drop_withdrawn();
        pending_->entries.emplace("confirm-" + base::util::new_uuid_v4(),
                                  Pending{std::move(tool_id), std::move(tool_name), std::move(args), now(), timeout_ms,
                                          std::move(tx), std::move(withdraw_on)});
    }
    // Sent once the entry is in the map and the lock is free, so a listener that answers at once
    // finds the request.
    events_.send(std::move(announcement));
    co_return std::move(rx);
}

rt::Task<base::Result<bool>> ConfirmationManager::confirm(std::string id, bool approved,
                                                          std::optional<std::string> reason) {
    std::optional<Pending> entry;
    {
        std::unique_lock lock(pending_->mutex);
        pending_->drop_withdrawn();
        auto& entries = pending_->entries;
        auto it = entries.find(id);
        if (it == entries.end()) {
            // A tool id chosen by the model stands for a request only when no other one shares it.
            auto named = [&id](const auto& e) { return e.second.tool_id == id; };
            auto first = std::find_if(entries.begin(), entries.end(), named);
            // The second search proves the match unique: if two held requests both carry "call_1",
            // neither is answered and the result is false.
            if (first != entries.end() && std::find_if(std::next(first), entries.end(), named) == entries.end()) {
                it = first;
            }
        }
        if (it != entries.end()) {
            // Taking the entry out while locked claims it: a concurrent timeout or cancel no
            // longer finds it.
            entry.emplace(std::move(it->second));
            entries.erase(it);
        }
    }
    // An unknown, already answered, withdrawn or ambiguous id ends here alike, with no event sent.
    if (!entry) co_return false;
    // The event precedes the reply, so it is sent before the waiting side can resume. It copies
    // `reason`, which the reply then moves.
    events_.send(agent::ConfirmationReceivedEvent{entry->tool_id, approved, reason});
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

// Works in two passes: ids are collected under one lock, then each entry is claimed under its own,
// which leaves the map free while events and replies go out.
rt::Task<std::size_t> ConfirmationManager::check_timeouts() {
    TimeoutAction action = TimeoutAction::reject;
    {
        std::shared_lock lock(policy_mutex_);
        action = policy_.timeout_action;
    }
    std::vector<std::string> expired;
    auto at = now();
    {
        std::unique_lock lock(pending_->mutex);
        pending_->drop_withdrawn();
        for (const auto& [id, entry] : pending_->entries) {
            // The comparison is strict: with a limit of 30000 ms, a request exactly 30000 ms old
            // is still held.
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
        events_.send(agent::ConfirmationTimeoutEvent{entry->tool_id, std::string(text)});
        (void)entry->reply.send(ConfirmationResponse{action == TimeoutAction::auto_approve,
                                                     fmt::format("Confirmation timed out, action: {}", text)});
    }
    co_return expired.size();
}

rt::Task<std::size_t> ConfirmationManager::cancel_all() {
    std::map<std::string, Pending> taken;
    {
        std::unique_lock lock(pending_->mutex);
        pending_->drop_withdrawn();
        // The swap empties the map in one step, so replies go out unlocked. Unlike a timeout, a
        // cancellation sends no event.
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
    std::unique_lock lock(pending_->mutex);
    pending_->drop_withdrawn();
    // Entries come in order of request id, which says nothing about their age.
    for (const auto& [id, entry] : pending_->entries) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - entry.registered).count();
        // `at` was read before the lock was taken, so a request registered in between can be newer
        // than it and give a negative age, counted as 0.
        std::uint64_t elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
        // With a limit of 30000, an age of 12000 leaves 18000 and an age of 31000 leaves 0; the
        // test keeps the unsigned subtraction from wrapping.
        std::uint64_t remaining = elapsed_ms >= entry.timeout_ms ? 0 : entry.timeout_ms - elapsed_ms;
        out.push_back({entry.tool_id, entry.tool_name, entry.args, remaining, id});
    }
    co_return out;
}

rt::Task<bool> AutoApproveConfirmation::requires_confirmation(std::string) { co_return false; }

rt::Task<rt::OneShotReceiver<ConfirmationResponse>> AutoApproveConfirmation::request_confirmation(
    std::string, std::string, nlohmann::json, std::optional<rt::CancellationToken>) {
    // The approval is sent before the receiver is returned, so a caller that asks anyway already
    // has its answer.
    auto [tx, rx] = rt::oneshot<ConfirmationResponse>();
    (void)tx.send(ConfirmationResponse{true, std::nullopt});
    co_return std::move(rx);
}

rt::Task<base::Result<bool>> AutoApproveConfirmation::confirm(std::string, bool, std::optional<std::string>) {
    // No request is ever held, so there is none to answer.
    co_return false;
}

rt::Task<ConfirmationPolicy> AutoApproveConfirmation::policy() { co_return ConfirmationPolicy{}; }

rt::Task<void> AutoApproveConfirmation::set_policy(ConfirmationPolicy) { co_return; }

rt::Task<std::size_t> AutoApproveConfirmation::check_timeouts() { co_return 0; }

rt::Task<std::size_t> AutoApproveConfirmation::cancel_all() { co_return 0; }

}  // namespace zelvor::core::confirmation
