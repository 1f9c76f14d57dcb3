#include "core/llm/stream_task.h"

#include <utility>
#include <variant>

#include "base/rt/time.h"
#include "core/llm/retry.h"

namespace zelvor::core::llm {

using base::Result;

rt::Task<void> sleep_unless_cancelled(std::chrono::nanoseconds delay, rt::CancellationToken cancel) {
    co_await rt::sleep(delay, std::move(cancel));
}

rt::Task<std::optional<std::optional<Result<std::string>>>> next_unless_cancelled(HttpBodyStream& body,
                                                                                 const rt::CancellationToken& cancel) {
    if (cancel.is_cancelled()) co_return std::nullopt;
    // A piece already received (or the end) is taken at once, without setting up a race with the token.
    if (std::optional<std::optional<Result<std::string>>> ready = body.try_next()) co_return std::move(*ready);
    auto reading = body.next();
    co_return co_await rt::unless_cancelled(std::move(reading), cancel);
}

namespace {

// Replaces every occurrence of `key` in `text`; true when there was one.
bool hide_key(std::string& text, std::string_view key) {
    if (key.empty()) return false;
    constexpr std::string_view kHidden = "[REDACTED]";
    bool found = false;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kHidden.size())) {
        text.replace(at, key.size(), kHidden);
        found = true;
    }
    return found;
}

}  // namespace

StreamEvent stream_failed(std::string message, std::string_view key) {
    hide_key(message, key);
    return StreamEvent::Failed{std::move(message)};
}

base::Error without_key(base::Error error, std::string_view key) {
    std::string message = error.message();
    if (!hide_key(message, key)) return error;
    // The provider's status stays with the error: the caller decides on it whether to ask again.
    if (const AnsweredStatus* answered = error.find<AnsweredStatus>()) {
        return base::Error::with_payload(*answered, std::move(message), error.kind());
    }
    return base::Error(std::move(message), error.kind());
}

rt::Task<bool> deliver(const StreamSender& sender, StreamEvent event, const rt::CancellationToken& cancel) {
    if (cancel.is_cancelled()) co_return false;
    // Most sends find room: take that path without setting up a race. try_send drops what it cannot
    // queue, so it gets a copy (a small delta; the final response comes once).
    Result<void> queued = sender.try_send(event);
    if (queued) co_return true;
    if (queued.error().kind() == base::ErrorKind::closed) co_return false;
    auto sending = sender.send(std::move(event));
    std::optional<Result<void>> raced = co_await rt::unless_cancelled(std::move(sending), cancel);
    co_return raced && raced->has_value();
}

}  // namespace zelvor::core::llm
