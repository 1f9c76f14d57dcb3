// ahp — the AHP client library: one connection to an outside harness that receives lifecycle events and
// answers with decisions.
// Owns: AhpClient (construction over one of four transports, the handshake gate, event sending with the
// reply checks), Transport and ClientConfig. Records are in records.h, decisions in decisions.h, the
// transports in their own files.
// Uses: base/rt, base/process (child harness), base/http, Boost.Beast with OpenSSL (WebSocket), Asio
// local sockets. Every failure is an AhpError (error.h); nothing is retried or reconnected.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ahp/auth.h"
#include "ahp/decisions.h"
#include "ahp/error.h"
#include "ahp/records.h"
#include "ahp/transport.h"
#include "base/rt/task.h"

namespace zelvor::ahp {

struct StdioTransportSpec {
    std::string program;
    std::vector<std::string> args;
};
struct HttpTransportSpec {
    std::string url;
    std::optional<AuthConfig> auth;
};
struct WebSocketTransportSpec {
    std::string url;
    std::optional<AuthConfig> auth;
};
struct UnixSocketTransportSpec {
    std::string path;
};

using Transport = std::variant<StdioTransportSpec, HttpTransportSpec, WebSocketTransportSpec, UnixSocketTransportSpec>;

inline constexpr std::uint64_t kDefaultTimeoutMs = 10000;

struct ClientConfig {
    std::uint64_t timeout_ms = kDefaultTimeoutMs;  // each request's wait, and every connection set-up
};

class AhpClient {
public:
    // Builds the transport (starts the child, connects the socket) without any handshake.
    static rt::Task<base::Result<std::shared_ptr<AhpClient>>> create(Transport transport);
    static rt::Task<base::Result<std::shared_ptr<AhpClient>>> create_with_config(Transport transport, ClientConfig config);
    // Over a transport built elsewhere.
    AhpClient(std::shared_ptr<TransportLayer> transport, ClientConfig config);

    const std::string& session_id() const { return session_id_; }
    const std::string& agent_id() const { return agent_id_; }
    const ClientConfig& config() const { return config_; }
    const std::shared_ptr<TransportLayer>& transport() const { return transport_; }
    bool handshake_complete() const { return handshake_complete_.load(std::memory_order_acquire); }

    // "ahp/handshake" with the given capabilities; on success events are admitted from then on.
    rt::Task<base::Result<HandshakeResponse>> handshake(std::vector<std::string> capabilities);

    // Sends one event: request kinds wait for the harness's decision, the others go as notifications and
    // are answered locally with allow. Fails before the handshake and sends nothing then.
    rt::Task<base::Result<Decision>> send_event_full(AhpEvent event);

    // As send_event_full, also giving the harness's answer as it came (for a notification kind the local
    // {"decision": "allow"}), so a caller can read members that only some event kinds carry.
    struct Answer {
        Decision decision;
        nlohmann::json result;
    };
    rt::Task<base::Result<Answer>> send_event(AhpEvent event);

    // Protocol error "Handshake must complete before sending AHP operations" until the handshake is done.
    base::Result<void> ensure_handshake() const;

    // One JSON-RPC request and its checked result; `label` heads the reply-check texts.
    rt::Task<base::Result<nlohmann::json>> send_rpc_request(std::string method, nlohmann::json params, std::string label);

private:
    std::string session_id_;
    std::string agent_id_;
    std::shared_ptr<TransportLayer> transport_;
    ClientConfig config_;
    std::atomic<bool> handshake_complete_{false};
};

// Checks a reply against its request id; the texts start with `label`.
base::Result<nlohmann::json> check_reply(const AhpResponse& response, const std::string& request_id,
                                         std::string_view label);

}  // namespace zelvor::ahp
