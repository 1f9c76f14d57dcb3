/*
 * Matches replies to requests by id and puts a time limit on line writes. send_request adds a
 * one-shot slot to the table, writes through write_bounded, then waits on the receiving end, which
 * deliver completes from the reader task. A sender dropped unanswered is how a waiter learns that
 * the connection is over. closed_ never goes back to false, so a table serves one connection only.
 */
#include "ahp/transport.h"

#include <chrono>

#include "ahp/error.h"
#include "base/rt/time.h"

namespace zelvor::ahp {

rt::OneShotReceiver<AhpResponse> PendingReplies::add(const std::string& id) {
    auto [tx, rx] = rt::oneshot<AhpResponse>();
    // Declared before the lock, so it is destroyed after the unlock: dropping a sender ends a
    // wait, which should not happen under mutex_.
    std::optional<rt::OneShotSender<AhpResponse>> replaced;
    std::lock_guard lock(mutex_);
    if (closed_) return std::move(rx);  // its sender goes with this scope: the wait sees a closed slot
    auto it = slots_.find(id);
    if (it != slots_.end()) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(tx);
    } else {
        slots_.emplace(id, std::move(tx));
    }
    return std::move(rx);
}

void PendingReplies::remove(const std::string& id) {
    std::optional<rt::OneShotSender<AhpResponse>> dropped;
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    // A missing id is normal: deliver has already erased the entry of an answered request when
    // PendingEntry removes it.
    if (it == slots_.end()) return;
    dropped.emplace(std::move(it->second));
    slots_.erase(it);
}

void PendingReplies::deliver(AhpResponse response) {
    std::optional<rt::OneShotSender<AhpResponse>> slot;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(response.id);
        if (it == slots_.end()) return;
        slot.emplace(std::move(it->second));
        // Erasing under the lock lets a slot be answered once; a second reply with the same id
        // finds nothing and is dropped.
        slots_.erase(it);
    }
    (void)slot->send(std::move(response));  // the request may have given up meanwhile
}

void PendingReplies::close_all() {
    std::unordered_map<std::string, rt::OneShotSender<AhpResponse>> dropped;
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so a concurrent add either lands in the swapped-out map
    // or sees the flag; no request is left waiting.
    closed_ = true;
    dropped.swap(slots_);
}

bool PendingReplies::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

namespace {

// Removes a request's entry however its wait ends, also when the waiting caller is abandoned.
class PendingEntry {
public:
    PendingEntry(std::shared_ptr<PendingReplies> pending, std::string id)
        : pending_(std::move(pending)), id_(std::move(id)) {}
    // A copy's destructor would remove the entry while the original still waits.
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    ~PendingEntry() { pending_->remove(id_); }

private:
    std::shared_ptr<PendingReplies> pending_;
    std::string id_;
};

}  // namespace

rt::Task<base::Result<AhpResponse>> PendingReplies::wait(std::shared_ptr<PendingReplies> pending, std::string id,
                                                         rt::OneShotReceiver<AhpResponse> reply, std::uint64_t timeout_ms) {
    PendingEntry entry(pending, id);
    auto waiting = reply.recv();
    base::Result<AhpResponse> got =
        co_await rt::with_timeout(std::chrono::milliseconds(timeout_ms), std::move(waiting));
    if (got) co_return got;
    if (got.error().is_timed_out()) co_return timeout_error(timeout_ms);
    co_return connection_closed();
}

// The line feed marks the end of the message, so the JSON text must hold no raw one.
std::string to_line(const AhpRequest& request) { return json::write(request) + "\n"; }
std::string to_line(const AhpNotification& notification) { return json::write(notification) + "\n"; }

rt::Task<base::Result<void>> LineTransport::write_bounded(std::string line) {
    if (pending_->closed()) co_return connection_closed();
    auto writing = write_line(std::move(line));
    base::Result<void> written = co_await rt::with_timeout(std::chrono::milliseconds(timeout_ms_), std::move(writing));
    if (written) co_return written;
    // Closing the table first makes new sends fail before the connection itself is ended.
    pending_->close_all();
    end_connection();
    if (written.error().is_timed_out()) co_return timeout_error(timeout_ms_);
    co_return std::move(written).error();
}

rt::Task<base::Result<AhpResponse>> LineTransport::send_request(AhpRequest request) {
    if (pending_->closed()) co_return connection_closed();
    std::string id = request.id;
    rt::OneShotReceiver<AhpResponse> reply = pending_->add(id);
    base::Result<void> written = co_await write_bounded(to_line(request));
    if (!written) {
        pending_->remove(id);
        co_return std::move(written).error();
    }
    // The reply gets a time-out of its own: with 5000 ms, a write of 4 s and a reply 4 s later
    // still succeed.
    co_return co_await PendingReplies::wait(pending_, std::move(id), std::move(reply), timeout_ms_);
}

rt::Task<base::Result<void>> LineTransport::send_notification(AhpNotification notification) {
    co_return co_await write_bounded(to_line(notification));
}

rt::Task<base::Result<void>> LineTransport::close() { co_return base::ok(); }

}  // namespace zelvor::ahp
