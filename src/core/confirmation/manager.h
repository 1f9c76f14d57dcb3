// core/confirmation — ConfirmationProvider and its two implementations: ConfirmationManager, which
// holds tool calls for a human answer (announcing them on the session's event bus), and
// AutoApproveConfirmation, which never asks.
// Each held request has an id of the manager's own making ("confirm-{uuid}"); the call's tool id is
// the model's choice, shown but never relied on to tell requests apart. A held request ends once:
// answered by confirm, expired by check_timeouts (the manager runs no timer; the waiting side calls
// it when its own wait runs out), cancelled by cancel_all, or withdrawn when its requester has gone
// (the run's token fired, or the wait was abandoned).
// Uses: base/rt, core/agent (AgentEvent), policy.h.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/broadcast.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/oneshot.h"
#include "base/rt/task.h"
#include "core/agent/events.h"
#include "core/confirmation/policy.h"

namespace zelvor::core::confirmation {

class ConfirmationProvider {
public:
    virtual ~ConfirmationProvider() = default;
    virtual rt::Task<bool> requires_confirmation(std::string tool_name) = 0;
    // Registers the request and returns where its answer will arrive; does not wait for it. Once
    // `withdraw_on` fires, or the receiver is dropped, the request is withdrawn.
    virtual rt::Task<rt::OneShotReceiver<ConfirmationResponse>> request_confirmation(
        std::string tool_id, std::string tool_name, nlohmann::json args,
        std::optional<rt::CancellationToken> withdraw_on = std::nullopt) = 0;
    // Whether a waiting request was found and answered: the one with that request id, else the one
    // request (only when there is exactly one) carrying that tool id.
    virtual rt::Task<base::Result<bool>> confirm(std::string id, bool approved,
                                                 std::optional<std::string> reason) = 0;
    virtual rt::Task<ConfirmationPolicy> policy() = 0;
    virtual rt::Task<void> set_policy(ConfirmationPolicy policy) = 0;
    virtual rt::Task<std::size_t> check_timeouts() = 0;
    virtual rt::Task<std::size_t> cancel_all() = 0;
    virtual rt::Task<std::vector<PendingConfirmationInfo>> pending_confirmations();
};

class ConfirmationManager final : public ConfirmationProvider {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ConfirmationManager(ConfirmationPolicy policy, rt::Broadcast<agent::AgentEvent> events, Clock clock = {});

    rt::Task<bool> requires_confirmation(std::string tool_name) override;
    rt::Task<rt::OneShotReceiver<ConfirmationResponse>> request_confirmation(
        std::string tool_id, std::string tool_name, nlohmann::json args,
        std::optional<rt::CancellationToken> withdraw_on = std::nullopt) override;
    rt::Task<base::Result<bool>> confirm(std::string id, bool approved,
                                         std::optional<std::string> reason) override;
    rt::Task<ConfirmationPolicy> policy() override;
    rt::Task<void> set_policy(ConfirmationPolicy policy) override;
    rt::Task<std::size_t> check_timeouts() override;
    rt::Task<std::size_t> cancel_all() override;
    rt::Task<std::vector<PendingConfirmationInfo>> pending_confirmations() override;

private:
    struct Pending {
        std::string tool_id;
        std::string tool_name;
        nlohmann::json args;
        std::chrono::steady_clock::time_point registered;
        std::uint64_t timeout_ms = 0;
        rt::OneShotSender<ConfirmationResponse> reply;
        std::optional<rt::CancellationToken> withdraw_on;

        bool withdrawn() const { return reply.receiver_gone() || (withdraw_on && withdraw_on->is_cancelled()); }
    };
    struct PendingMap {
        std::shared_mutex mutex;
        std::map<std::string, Pending> entries;  // by request id

        // With the lock held for writing: drops the withdrawn requests.
        void drop_withdrawn();
    };

    std::chrono::steady_clock::time_point now() const;

    std::shared_ptr<PendingMap> pending_ = std::make_shared<PendingMap>();
    rt::Broadcast<agent::AgentEvent> events_;
    mutable std::shared_mutex policy_mutex_;
    ConfirmationPolicy policy_;
    Clock clock_;
};

class AutoApproveConfirmation final : public ConfirmationProvider {
public:
    rt::Task<bool> requires_confirmation(std::string tool_name) override;
    rt::Task<rt::OneShotReceiver<ConfirmationResponse>> request_confirmation(
        std::string tool_id, std::string tool_name, nlohmann::json args,
        std::optional<rt::CancellationToken> withdraw_on = std::nullopt) override;
    rt::Task<base::Result<bool>> confirm(std::string id, bool approved,
                                         std::optional<std::string> reason) override;
    rt::Task<ConfirmationPolicy> policy() override;
    rt::Task<void> set_policy(ConfirmationPolicy policy) override;
    rt::Task<std::size_t> check_timeouts() override;
    rt::Task<std::size_t> cancel_all() override;
};

}  // namespace zelvor::core::confirmation
