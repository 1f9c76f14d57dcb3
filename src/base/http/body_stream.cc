/*
 * Hands a response body from a queue to its reader and tells the transfer behind it, if there is
 * one, what the reader does. Taking an item reports room in the queue, which lets a paused
 * transfer go on; dropping the stream closes the queue and stops the transfer.
 */
#include <algorithm>
#include <utility>

#include "base/http/http.h"

namespace zelvor::base::http {

BodyStream::BodyStream() = default;

BodyStream::BodyStream(rt::Receiver<BodyItem> receiver, std::shared_ptr<detail::StreamControl> control)
    : receiver_(std::move(receiver)), control_(std::move(control)) {}

BodyStream BodyStream::from_items(std::vector<BodyItem> items) {
    // One slot per item, so no try_send finds the queue full; the minimum of one covers an empty
    // list.
    auto [sender, receiver] = rt::channel<BodyItem>(std::max<std::size_t>(1, items.size()));
    for (BodyItem& item : items) (void)sender.try_send(std::move(item));
    return BodyStream(std::move(receiver), nullptr);
}

BodyStream BodyStream::from_receiver(rt::Receiver<BodyItem> receiver) {
    return BodyStream(std::move(receiver), nullptr);
}

// The exchange empties the source: a moved-from optional stays engaged, and next() would then read
// from a hollow receiver.
BodyStream::BodyStream(BodyStream&& other) noexcept
    : receiver_(std::exchange(other.receiver_, std::nullopt)), control_(std::move(other.control_)) {}

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
    if (this != &other) {
        release();
        receiver_ = std::exchange(other.receiver_, std::nullopt);
        control_ = std::move(other.control_);
    }
    return *this;
}

BodyStream::~BodyStream() { release(); }

void BodyStream::release() {
    // Closing the queue first makes a hand-off racing with us fail rather than wait.
    receiver_.reset();
    if (control_) control_->reader_gone();
    control_.reset();
}

rt::Task<std::optional<BodyItem>> BodyStream::next() {
    if (!receiver_) co_return std::nullopt;
    std::optional<BodyItem> item = co_await receiver_->recv();
    if (item && control_) control_->item_taken();
    co_return item;
}

// An outer nullopt means nothing is waiting yet; an inner one means the body has ended.
std::optional<std::optional<BodyItem>> BodyStream::try_next() {
    if (!receiver_) return std::optional<BodyItem>();
    Result<BodyItem> item = receiver_->try_recv();
    if (!item) {
        if (item.error().kind() == ErrorKind::closed) return std::optional<BodyItem>();
        return std::nullopt;
    }
    if (control_) control_->item_taken();
    return std::optional<BodyItem>(std::move(*item));
}

bool BodyStream::is_paused() const { return control_ && control_->paused(); }

}  // namespace zelvor::base::http
