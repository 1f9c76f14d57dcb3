/*
 * Connects to a harness over one of four transports and exchanges JSON-RPC messages with it.
 * Creation builds the transport first and makes a client only if that succeeds. A successful
 * handshake then sets an atomic flag, and event sending refuses to start until it is set. Events
 * that need a decision go out as requests whose replies are checked and decoded, the rest as
 * notifications. Failures come back as error results at each step, and the first one ends the
 * operation.
 */
#include "ahp/client.h"

#include <fmt/format.h>

#include "ahp/http_transport.h"
#include "ahp/stdio_transport.h"
#include "ahp/unix_socket_transport.h"
#include "ahp/websocket_transport.h"
#include "base/util/uuid.h"

namespace zelvor::ahp {

namespace {
constexpr std::string_view kEventMethod = "ahp/event";

// The child process and HTTP transports are built without waiting, while the WebSocket and Unix
// socket ones are awaited until connected. The spec is taken by value so that it lives in the
// coroutine frame across those waits. A new alternative in Transport needs its own branch before
// the final std::get, which relies on the other three having been ruled out.
rt::Task<base::Result<std::shared_ptr<TransportLayer>>> build_transport(Transport transport, std::uint64_t timeout_ms) {
    if (auto* stdio = std::get_if<StdioTransportSpec>(&transport)) {
        auto built = StdioTransport::spawn_with_config(std::move(stdio->program), std::move(stdio->args), timeout_ms);
        if (!built) co_return std::move(built).error();
        co_return std::shared_ptr<TransportLayer>(std::move(*built));
    }
    if (auto* http = std::get_if<HttpTransportSpec>(&transport)) {
        auto built = HttpTransport::new_with_config(std::move(http->url), std::move(http->auth), timeout_ms);
        if (!built) co_return std::move(built).error();
        co_return std::shared_ptr<TransportLayer>(std::move(*built));
    }
    if (auto* ws = std::get_if<WebSocketTransportSpec>(&transport)) {
        auto connecting = WebSocketTransport::connect_with_config(std::move(ws->url), std::move(ws->auth), timeout_ms);
        auto built = co_await std::move(connecting);
        if (!built) co_return std::move(built).error();
        co_return std::shared_ptr<TransportLayer>(std::move(*built));
    }
    auto& unix_socket = std::get<UnixSocketTransportSpec>(transport);
    auto connecting = UnixSocketTransport::connect_with_config(std::move(unix_socket.path), timeout_ms);
    auto built = co_await std::move(connecting);
    if (!built) co_return std::move(built).error();
    co_return std::shared_ptr<TransportLayer>(std::move(*built));
}
}  // namespace

// Both ids are drawn once here and stay the same for the client's life, so a repeated handshake
// sends the same pair. The handshake flag starts false even when the transport passed in is
// already connected.
AhpClient::AhpClient(std::shared_ptr<TransportLayer> transport, ClientConfig config)
    : session_id_(base::util::new_uuid_v4()),
      agent_id_(base::util::new_uuid_v4()),
      transport_(std::move(transport)),
      config_(config) {}

rt::Task<base::Result<std::shared_ptr<AhpClient>>> AhpClient::create(Transport transport) {
    co_return co_await create_with_config(std::move(transport), ClientConfig{});
}

rt::Task<base::Result<std::shared_ptr<AhpClient>>> AhpClient::create_with_config(Transport transport, ClientConfig config) {
    auto building = build_transport(std::move(transport), config.timeout_ms);
    base::Result<std::shared_ptr<TransportLayer>> built = co_await std::move(building);
    if (!built) co_return std::move(built).error();
    co_return std::make_shared<AhpClient>(std::move(*built), config);
}

// The acquire load pairs with the release store in handshake(): a thread that sees the flag set
// also sees what the handshake wrote before setting it.
base::Result<void> AhpClient::ensure_handshake() const {
    if (handshake_complete_.load(std::memory_order_acquire)) return base::ok();
    return protocol_error("Handshake must complete before sending AHP operations");
}

// The order of the tests decides which failure is reported. Version and id come first, so an error
// reply bearing another request's id is reported as a mismatch and its message is not used. An
// error also wins over a result when a reply has both. With the label "Event", a reply that has
// neither gives "Event failed: missing result".
base::Result<nlohmann::json> check_reply(const AhpResponse& response, const std::string& request_id,
                                         std::string_view label) {
    if (response.jsonrpc != "2.0") {
        return protocol_error(fmt::format("{} failed: invalid JSON-RPC version {}", label, response.jsonrpc));
    }
    if (response.id != request_id) {
        return protocol_error(
            fmt::format("{} failed: response id mismatch, expected {}, got {}", label, request_id, response.id));
    }
    if (response.error) return protocol_error(fmt::format("{} failed: {}", label, response.error->message));
    if (!response.result) return protocol_error(fmt::format("{} failed: missing result", label));
    return *response.result;
}

// Does not test the handshake flag, because handshake() itself has to pass through here before the
// flag is set. Code that calls this directly and needs the gate must call ensure_handshake()
// first.
rt::Task<base::Result<nlohmann::json>> AhpClient::send_rpc_request(std::string method, nlohmann::json params,
                                                                   std::string label) {
    AhpRequest request = AhpRequest::make(std::move(method), std::move(params));
    // Copied before the request is moved into the transport, since the reply is matched against it
    // afterwards.
    std::string id = request.id;
    auto sending = transport_->send_request(std::move(request));
    base::Result<AhpResponse> response = co_await std::move(sending);
    if (!response) co_return std::move(response).error();
    co_return check_reply(*response, id, label);
}

rt::Task<base::Result<HandshakeResponse>> AhpClient::handshake(std::vector<std::string> capabilities) {
    HandshakeRequest request;
    request.protocol_version = "2.4";
    request.agent_info = AgentInfo{"zelvor-ahp", "2.4.0", std::move(capabilities)};
    request.session_id = session_id_;
    request.agent_id = agent_id_;
    auto sending = send_rpc_request("ahp/handshake", write_handshake_request(request), "Handshake");
    base::Result<nlohmann::json> result = co_await std::move(sending);
    if (!result) co_return std::move(result).error();
    // A reply can pass check_reply() and still have the wrong shape; that is reported as a
    // serialization error, not a protocol one.
    base::Result<HandshakeResponse> response = json::from_value<HandshakeResponse>(*result);
    if (!response) co_return make_error(AhpErrorKind::serialization, response.error().message());
    // Set only after the reply has been both checked and decoded, so a failed first handshake
    // leaves events refused. Nothing clears the flag, so a later handshake that fails leaves it
    // set.
    handshake_complete_.store(true, std::memory_order_release);
    co_return std::move(*response);
}

rt::Task<base::Result<Decision>> AhpClient::send_event_full(AhpEvent event) {
    auto sending = send_event(std::move(event));
    base::Result<Answer> answer = co_await std::move(sending);
    if (!answer) co_return std::move(answer).error();
    co_return std::move(answer->decision);
}

// The gate comes before anything is written or sent. After it, is_request_kind() alone decides
// whether the harness is asked or merely told.
rt::Task<base::Result<AhpClient::Answer>> AhpClient::send_event(AhpEvent event) {
    if (base::Result<void> open = ensure_handshake(); !open) co_return std::move(open).error();
    nlohmann::json value = write_event(event);
    if (!is_request_kind(event.event_type)) {
        auto sending = transport_->send_notification(AhpNotification::make(std::string(kEventMethod), std::move(value)));
        base::Result<void> sent = co_await std::move(sending);
        // A failed send is returned as an error, so the local allow is given only once the
        // transport reports the notification as sent. That allow says nothing about the harness's
        // view of the event.
        if (!sent) co_return std::move(sent).error();
        co_return Answer{Decision::allow(), nlohmann::json{{"decision", "allow"}}};
    }
    auto sending = send_rpc_request(std::string(kEventMethod), std::move(value), "Event");
    base::Result<nlohmann::json> result = co_await std::move(sending);
    if (!result) co_return std::move(result).error();
    base::Result<Decision> decision = read_decision(*result);
    // An answer that cannot be read as a decision is an error; no default decision takes its
    // place, and the caller has to choose what to do.
    if (!decision) co_return make_error(AhpErrorKind::serialization, decision.error().message());
    // The raw result is moved out only now, because read_decision() had to read it first.
    co_return Answer{std::move(*decision), std::move(*result)};
}

}  // namespace zelvor::ahp
