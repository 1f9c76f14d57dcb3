// core/llm — LlmClient: the interface every model-provider client implements.
// Owns: the interface and the streaming contract its implementations keep (below).
// Not here: the implementations (provider clients), the message model (types.h).
// Uses: base/rt, base/error, types.h.
//
// Streaming contract of complete_streaming:
// - Before the response head arrives the call fails and no receiver exists: the token fired
//   ("HTTP request cancelled"), the request could not be sent, or the final status was no success.
// - On success a channel of kStreamChannelCapacity events is made, a detached task owning the
//   sender and the body fills it, and the receiver is returned at once.
// - Events come in production order; ToolUseInputDelta pieces belong to the latest ToolUseStart.
//   StreamEvent::Done carries the complete response and is the last event of a well-formed stream;
//   the channel closes only when the provider stream ends or fails, possibly without Done.
// - A send waits while the channel is full; a send to a dropped receiver is ignored and the task
//   reads the provider stream to its end. The task never looks at the cancellation token.
// Consumers: stop at Done and use its response; a channel closed before Done is a failed call;
// to cancel, race each recv against the token and drop the receiver.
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
class LlmClient {
public:
    virtual ~LlmClient() = default;

    // One request, retried by the retry policy. Cannot be cancelled except by dropping the call.
    virtual rt::Task<base::Result<LlmResponse>> complete(const std::vector<Message>& messages,
                                                         std::optional<std::string> system,
                                                         const std::vector<ToolDefinition>& tools) = 0;

    // Completes once the provider has accepted the request; events then arrive on the receiver.
    virtual rt::Task<base::Result<StreamReceiver>> complete_streaming(const std::vector<Message>& messages,
                                                                      std::optional<std::string> system,
                                                                      const std::vector<ToolDefinition>& tools,
                                                                      rt::CancellationToken cancel) = 0;
};

}  // namespace zelvor::core::llm
