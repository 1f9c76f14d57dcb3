// core/mcp — the seam between an MCP client and the way its messages travel.
// Owns: McpTransport (implemented by StdioTransport, HttpSseTransport, StreamableHttpTransport) and
// NotificationSlot, the hand-out-once holder of a transport's notification receiver.
#pragma once
#include <cstddef>
#include <mutex>
#include <optional>

#include "base/error/result.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/mcp/protocol.h"

namespace zelvor::core::mcp {

// Notifications an HTTP transport holds for a reader that has not taken them.
inline constexpr std::size_t kHttpNotificationCapacity = 256;

class McpTransport {
public:
    virtual ~McpTransport() = default;
    // The server's response to this request (an error object inside it is still a response).
    // "Transport not connected" after close; nothing is sent then.
    virtual rt::Task<base::Result<JsonRpcResponse>> request(JsonRpcRequest request) = 0;
    // Delivers a notification without waiting for an answer.
    virtual rt::Task<base::Result<void>> notify(JsonRpcNotification notification) = 0;
    // The live receiver on the first call; later calls get a receiver that reports the end at once.
    // May block the calling thread briefly: call it from outside the runtime's worker threads.
    virtual rt::Receiver<McpNotification> notifications() = 0;
    virtual rt::Task<base::Result<void>> close() = 0;
    virtual bool is_connected() const = 0;
};

// The receiving end of a transport's notification queue, handed out once.
class NotificationSlot {
public:
    explicit NotificationSlot(rt::Receiver<McpNotification> receiver) : receiver_(std::move(receiver)) {}

    rt::Receiver<McpNotification> take() {
        std::lock_guard lock(mutex_);
        if (receiver_) {
            rt::Receiver<McpNotification> out = std::move(*receiver_);
            receiver_.reset();
            return out;
        }
        auto [tx, rx] = rt::channel<McpNotification>(1);
        return std::move(rx);  // `tx` goes now: the receiver reports the end at its first read
    }

private:
    std::mutex mutex_;
    std::optional<rt::Receiver<McpNotification>> receiver_;
};

}  // namespace zelvor::core::mcp
