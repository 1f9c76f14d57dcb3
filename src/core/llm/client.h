// core/llm — LlmClient: the interface every model-provider client implements.
// Owns: the interface and the streaming contract its implementations keep (below).
// Not here: the implementations (provider clients), the message model (types.h).
// Uses: base/rt, base/error, types.h.
//
// Streaming contract of complete_streaming:
// - Before the response head arrives the call fails and no receiver exists: the token fired
//   ("HTTP request cancelled"), the request could not be sent, or the final status was no success.
//   The token also cuts short a wait between two attempts.
// - On success a channel of kStreamChannelCapacity events is made, a detached task owning the
//   sender and the body fills it, and the receiver is returned at once.
// - Events come in production order; ToolUseInputDelta pieces belong to the latest ToolUseStart.
//   StreamEvent::Done carries the complete response and is the last event: the task stops reading
//   when the provider marks the end of its answer and closes the connection, so the channel closes
//   right after Done.
// - A failed stream (a transport error before the end, an error the provider reports inside the
//   stream) is logged and ends with StreamEvent::Failed carrying the reason (the client's key taken
//   out), then the channel closes without Done; a truncated answer is never handed out as a
//   complete one. Errors of the call itself have the key taken out as well.
// - A send waits while the channel is full (back-pressure reaches the connection). The task also
//   stops, dropping the body and so the connection, once nobody can receive: the receiver is gone
//   (noticed at the next event) or the caller's token fired.
// Consumers: stop at Done and use its response; a channel closed before Done is a failed call;
// to cancel, fire the token or drop the receiver.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/llm/tool_list.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

inline constexpr std::size_t kStreamChannelCapacity = 100;

using StreamSender = rt::Sender<StreamEvent>;
using StreamReceiver = rt::Receiver<StreamEvent>;

// The channel every streamed completion delivers through.
inline std::pair<StreamSender, StreamReceiver> make_stream_channel() {
    return rt::channel<StreamEvent>(kStreamChannelCapacity);
}

// Held as std::shared_ptr<LlmClient>; thread-safe, and several runs may call one client at once.
// `messages` and `tools` are borrowed for the duration of the awaited call: co_await it directly.
// `tools` is a shared list (a vector converts to one), so a client may keep what it makes of it with
// the list (ToolList::text).
class LlmClient {
public:
    virtual ~LlmClient() = default;

    // One request, retried by the retry policy. Takes no token: it is abandoned only by dropping the
    // awaiting task, which stops the transfer.
    virtual rt::Task<base::Result<LlmResponse>> complete(const std::vector<Message>& messages,
                                                         std::optional<std::string> system,
                                                         const ToolList& tools) = 0;

    // Completes once the provider has accepted the request; events then arrive on the receiver.
    // `cancel` ends the call before the head and the stream afterwards (see above).
    virtual rt::Task<base::Result<StreamReceiver>> complete_streaming(const std::vector<Message>& messages,
                                                                      std::optional<std::string> system,
                                                                      const ToolList& tools,
                                                                      rt::CancellationToken cancel) = 0;
};

}  // namespace zelvor::core::llm
