// ahp — the WebSocket transport: one connection ("ws" plain, "wss" over TLS with the system's default
// roots), one JSON text message per JSON-RPC message. The credential travels in the URL's query, so no
// error or log line shows more of the URL than its host and path.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "ahp/auth.h"
#include "ahp/transport.h"
#include "base/rt/mutex.h"

namespace zelvor::ahp {

class WebSocketTransport final : public TransportLayer {
public:
    // Builds the URL with the credential, connects, performs the opening handshake and starts the reader
    // task. The whole set-up is bounded by `timeout_ms`. Transport errors: "Invalid WebSocket URL: {}",
    // "WebSocket connection failed: {}".
    static rt::Task<base::Result<std::shared_ptr<WebSocketTransport>>> connect_with_config(
        std::string url, std::optional<AuthConfig> auth, std::uint64_t timeout_ms);
    // Drops the connection: the reader task ends and the harness sees the connection go.
    ~WebSocketTransport() override;

    rt::Task<base::Result<AhpResponse>> send_request(AhpRequest request) override;
    rt::Task<base::Result<void>> send_notification(AhpNotification notification) override;
    // Sends a close message. Transport error "Failed to close: {}".
    rt::Task<base::Result<void>> close() override;

    struct Connection;

private:
    WebSocketTransport(std::shared_ptr<Connection> connection, std::shared_ptr<PendingReplies> pending,
                       std::uint64_t timeout_ms);
    // Bounded by the time-out, the wait for the writer's turn included; a write that fails or does not
    // finish in time ends the connection, and every later send fails at once with ConnectionClosed.
    rt::Task<base::Result<void>> send_text(std::string text);
    void end_connection();

    std::shared_ptr<rt::Mutex> send_mutex_ = std::make_shared<rt::Mutex>();
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<PendingReplies> pending_;
    std::uint64_t timeout_ms_;
};

}  // namespace zelvor::ahp
