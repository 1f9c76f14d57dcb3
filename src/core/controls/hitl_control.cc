/*
 * Answers, cancels and lists a session's pending tool confirmations by passing each request to its
 * confirmation provider, and builds the session's queue control; without a provider the answers
 * are false, 0 and an empty list.
 */
#include "core/controls/controls.h"

#include "core/error/code_error.h"

namespace zelvor::core::controls {

queue::QueueControl queue_control(const ControlledSession& session) { return queue::QueueControl(session.lane_queue()); }

HitlControl HitlControl::from_session(const ControlledSession& session) {
    return HitlControl(session.confirmation_provider());
}

rt::Task<base::Result<bool>> HitlControl::confirm_tool_use(std::string tool_id, bool approved,
                                                           std::optional<std::string> reason) const {
    if (!provider_) co_return false;
    base::Result<bool> answered = co_await provider_->confirm(std::move(tool_id), approved, std::move(reason));
    // A provider failure becomes a session error with the same message, so a caller can tell it
    // from a plain false, which is also the answer without a provider.
    if (!answered) co_return CodeError::session(answered.error().message()).into_error();
    co_return *answered;
}

rt::Task<std::size_t> HitlControl::cancel_confirmations() const {
    if (!provider_) co_return 0;
    co_return co_await provider_->cancel_all();
}

rt::Task<std::vector<confirmation::PendingConfirmationInfo>> HitlControl::pending_confirmations() const {
    if (!provider_) co_return std::vector<confirmation::PendingConfirmationInfo>{};
    co_return co_await provider_->pending_confirmations();
}

}  // namespace zelvor::core::controls
