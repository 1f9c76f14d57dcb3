// core/llm — pieces shared by the provider clients' detached stream readers.
// Each reader stops as soon as nobody can take its events (the receiver is gone or the caller's
// token fired), so the body is dropped unread and the connection closed.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/task.h"
#include "core/llm/client.h"
#include "core/llm/http.h"

namespace zelvor::core::llm {

// The wait between two streamed attempts ends early when the caller gives up, so a Retry-After of
// minutes cannot hold a cancelled call; the next attempt then fails with the cancellation at once.
rt::Task<void> sleep_unless_cancelled(std::chrono::nanoseconds delay, rt::CancellationToken cancel);

// The next body item (nullopt inside: the body ended), or nullopt when the caller's token fired first.
rt::Task<std::optional<std::optional<base::Result<std::string>>>> next_unless_cancelled(
    HttpBodyStream& body, const rt::CancellationToken& cancel);

// The Failed event that ends a broken stream, with every occurrence of the client's `key` in `message`
// replaced, so a provider that echoes the key does not pass it on.
StreamEvent stream_failed(std::string message, std::string_view key);

// The same for a failed call: `error` unchanged unless its message holds `key`, else an error of the
// same kind whose message has the key replaced (an error body the provider sent may echo the key).
base::Error without_key(base::Error error, std::string_view key);

// False when nobody will take the event: the receiver is gone or the caller's token fired. A full
// channel makes this wait, which pauses the reading of the body (back-pressure).
rt::Task<bool> deliver(const StreamSender& sender, StreamEvent event, const rt::CancellationToken& cancel);

}  // namespace zelvor::core::llm
