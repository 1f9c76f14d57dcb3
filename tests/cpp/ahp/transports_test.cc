// What belongs to one transport: HTTP credentials and statuses, the Unix socket's reader, the child
// harness's life, WebSocket URLs, credentials, time-outs and TLS.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ahp/client.h"
#include "ahp/http_transport.h"
#include "ahp/stdio_transport.h"
#include "ahp/unix_socket_transport.h"
#include "ahp/websocket_transport.h"
#include "ahp/websocket_url.h"
#include "ahp/ahp_fixture.h"
#include "base/log/log.h"

namespace zelvor::ahp {
namespace {

using testing::harness_log;
using testing::HarnessServer;
using testing::run;
using testing::steered;

// Creates the client and shakes hands inside one task, so a single run() drives both steps and the
// caller gets whichever error came first. Nothing throws here, which suits a test that expects the
// greeting to fail. The handshake is the client's own, not testing::greet, so timeout_ms is the
// setting that matters.
rt::Task<base::Result<std::shared_ptr<AhpClient>>> greeted_client(Transport transport, std::uint64_t timeout_ms) {
    auto creating = AhpClient::create_with_config(std::move(transport), ClientConfig{timeout_ms});
    auto client = co_await std::move(creating);
    if (!client) co_return std::move(client).error();
    auto greeting = (*client)->handshake(handshake_capabilities());
    auto greeted = co_await std::move(greeting);
    if (!greeted) co_return std::move(greeted).error();
    co_return std::move(*client);
}

// A client with the given time-out, greeted with time of its own (testing::greet).
std::shared_ptr<AhpClient> greet(Transport transport, std::uint64_t timeout_ms = 10000) {
    // Failures are thrown because the fatal ASSERT macros of GoogleTest work only in functions
    // that return void, and this one returns a client. An exception still fails the calling test
    // and carries the transport's message.
    auto client = run(AhpClient::create_with_config(std::move(transport), ClientConfig{timeout_ms}));
    if (!client) throw std::runtime_error(client.error().message());
    auto greeted = testing::greet(**client);
    if (!greeted) throw std::runtime_error(greeted.error().message());
    return *client;
}

// Blocks until the event has a decision or an error, and hands back the result unjudged, so that
// tests can look at failures as well as successes.
base::Result<Decision> send(const std::shared_ptr<AhpClient>& client, AhpEvent event) {
    return run(client->send_event_full(std::move(event)));
}

// The harness's echo of what it received for one event.
nlohmann::json echo(const std::shared_ptr<AhpClient>& client) {
    // The "echo" flag steers the harness into answering with a modify decision whose payload
    // describes the request as it arrived, such as its "headers" and "target". Any other kind of
    // decision makes std::get throw, which fails the test.
    auto got = send(client, steered(EventType::pre_action, {{"echo", true}}));
    if (!got) throw std::runtime_error(got.error().message());
    return std::get<ModifyDecision>(*got).modified_payload;
}

// ---- HTTP ---------------------------------------------------------------------------------------

TEST(HttpTransport, CredentialsBecomeHeaders) {
    // The URL needs the port that ready() reports, so the server has to be started before the URL
    // can be put together.
    HarnessServer server({"http"});
    std::string url = "http://127.0.0.1:" + server.ready() + "/ahp";

    // The tab inside the token must arrive unchanged: it is a legal byte within a header value,
    // unlike the line breaks refused in CredentialBytesAreChecked.
    auto bearer = greet(HttpTransportSpec{url, AuthConfig::bearer_token("tok\tx")});
    nlohmann::json seen = echo(bearer);
    EXPECT_EQ(seen["headers"]["authorization"], "Bearer tok\tx");
    EXPECT_EQ(seen["headers"]["content-type"], "application/json");
    EXPECT_FALSE(seen["headers"].contains("x-api-key"));
    EXPECT_EQ(seen["target"], "/ahp");

    // A second client on the same server, with the other kind of credential. Each kind has its own
    // header, and the absence checks make sure that one kind does not also fill the header of the
    // other.
    auto keyed = greet(HttpTransportSpec{url, AuthConfig::api_key("k-1")});
    seen = echo(keyed);
    EXPECT_EQ(seen["headers"]["x-api-key"], "k-1");
    EXPECT_FALSE(seen["headers"].contains("authorization"));
}

TEST(HttpTransport, CredentialBytesAreChecked) {
    // One credential and the outcome of building a transport with it. The error text is compared
    // in full, so it also shows that the message names the kind of credential but does not repeat
    // its bytes.
    struct Case {
        std::optional<AuthConfig> auth;
        const char* error;  // nullptr: built
    };
    // The rule is about bytes, not characters. Line feed, carriage return and DEL (0x7f) are
    // refused, while tab and bytes above 0x7f pass: "caf\xc3\xa9" is accepted although it is not
    // ASCII. A line break has to be refused because it would end the header line early and let the
    // rest of the credential be read as another header.
    std::vector<Case> cases = {
        {AuthConfig::api_key("a\nb"), "Authentication failed: Invalid API key"},
        {AuthConfig::api_key("caf\xc3\xa9"), nullptr},
        {AuthConfig::api_key(std::string("a\x7f")), "Authentication failed: Invalid API key"},
        {AuthConfig::bearer_token("a\tb"), nullptr},
        {AuthConfig::bearer_token("a\rb"), "Authentication failed: Invalid bearer token"},
        {std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        // No server is started for these cases, because the credential is checked while the
        // transport is built and nothing has to be sent.
        auto built = HttpTransport::new_with_config("http://127.0.0.1:9/", c.auth, 1000);
        if (c.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().message(), c.error);
            EXPECT_EQ(error_kind(built.error()), AhpErrorKind::authentication);
        } else {
            EXPECT_TRUE(built) << built.error().message();
        }
    }
    // Without a credential the content type is the whole set of default headers; no empty
    // authorization header is left behind.
    auto plain = HttpTransport::new_with_config("http://127.0.0.1:9/", std::nullopt, 1000);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->default_headers(), (base::http::Headers{{"Content-Type", "application/json"}}));
}

TEST(HttpTransport, StatusesBodiesAndBadUrls) {
    HarnessServer server({"http"});
    auto client = greet(HttpTransportSpec{"http://127.0.0.1:" + server.ready() + "/ahp", std::nullopt});
    // The harness answers with the given status and raw body, and the client joins both into its
    // error: 503 and "busy" become "HTTP error: 503 - busy".
    auto busy = send(client, steered(EventType::pre_action, {{"status", 503}, {"raw", "busy"}}));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Transport error: HTTP error: 503 - busy");
    // No status is asked for this time, so the failure comes from parsing the body and is classed
    // as a protocol error rather than a transport error. Just the prefix is compared, since the
    // text after it describes the parse failure.
    auto garbled = send(client, steered(EventType::pre_action, {{"raw", "not json"}}));
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().message().starts_with("Protocol error: Failed to parse response: ")) << garbled.error().message();

    // A URL that cannot be used fails at the first send, not when the client is made.
    auto made = run(AhpClient::create(HttpTransportSpec{"not a url", std::nullopt}));
    ASSERT_TRUE(made) << made.error().message();
    auto greeting = run((*made)->handshake(handshake_capabilities()));
    ASSERT_FALSE(greeting);
    EXPECT_TRUE(greeting.error().message().starts_with("Transport error: HTTP request failed: ")) << greeting.error().message();
}

// ---- Unix socket --------------------------------------------------------------------------------

TEST(UnixSocketTransport, AMissingSocketFailsToConnect) {
    testing::TempTree dir;
    std::string path = (dir.root() / "nobody.sock").string();
    // The socket is opened while the client is created, so a missing path shows up here and not at
    // the first send, as a bad HTTP URL does.
    auto made = run(AhpClient::create(UnixSocketTransportSpec{path}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Transport error: Failed to connect to " + path + ": No such file or directory (os error 2)");
    // The explicit length of 3 keeps the NUL byte in the string; built from the literal alone, it
    // would stop after "a". Such a path must give an ordinary connect error.
    auto with_nul = run(AhpClient::create(UnixSocketTransportSpec{std::string("a\0b", 3)}));
    ASSERT_FALSE(with_nul);
    EXPECT_TRUE(with_nul.error().message().starts_with("Transport error: Failed to connect to ")) << with_nul.error().message();
}

TEST(UnixSocketTransport, LateRepliesAreDroppedAndBadUtf8EndsTheReader) {
    testing::TempTree dir;
    std::string path = (dir.root() / "h.sock").string();
    HarnessServer server({"unix", path});
    // The 500 ms limit must stay below the 900 ms delay used next, or the first request would get
    // its reply in time and nothing would arrive late.
    auto client = greet(UnixSocketTransportSpec{path}, 500);
    // Answered after the request gave up: dropped, and the next request still works.
    auto late = send(client, steered(EventType::pre_action, {{"delay_ms", 900}}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Timeout after 500ms");
    // The request gave up after about 500 ms, and this wait takes the total to about 1100 ms. The
    // reply sent at 900 ms has then arrived while nobody was waiting for it, so the next request
    // shows that a stale reply is not taken for its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(send(client, testing::make_event(EventType::pre_action)));
    // A line that is not UTF-8 ends the reader: its own reply is no longer delivered, nor later ones,
    // and both requests learn it at once rather than at their time-out.
    auto cut = send(client, steered(EventType::pre_action, {{"bad_utf8_before", true}}));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "Connection closed");
    auto after = send(client, testing::make_event(EventType::pre_action));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Connection closed");
}

TEST(UnixSocketTransport, DroppingTheClientEndsTheConnection) {
    testing::TempTree dir;
    std::string path = (dir.root() / "h.sock").string();
    auto log = dir.root() / "log";
    HarnessServer server({"unix", path, "--log", log.string()});
    {
        // This scope owns the client, so leaving it drops the connection. The exchange before that
        // shows the connection was working, so the end seen in the log is not that of a failed
        // start.
        auto client = greet(UnixSocketTransportSpec{path});
        ASSERT_TRUE(send(client, testing::make_event(EventType::pre_action)));
    }
    // The harness notices the closed connection in its own time, so the log is polled. The
    // predicate tests for an empty log first, because back() on an empty container is undefined.
    auto entries = testing::wait_for_log(log, [](const auto& l) { return !l.empty() && l.back().contains("eof"); });
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.back().contains("eof"));
}

// ---- child process ------------------------------------------------------------------------------

TEST(StdioTransport, AMissingProgramFailsToSpawn) {
    // As with the Unix socket, the failure belongs to creation: no client exists whose first
    // request could report it.
    auto made = run(AhpClient::create(StdioTransportSpec{"/nonexistent/harness", {}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Transport error: Failed to spawn process: No such file or directory (os error 2)");
}

TEST(StdioTransport, AHarnessThatEndsWithoutAnsweringFailsTheRequestWithoutWaiting) {
    // The request may take 60 seconds but the test allows 30. Passing therefore means that the
    // child's exit ended the request, not the time-out.
    auto started = std::chrono::steady_clock::now();
    // Reads the handshake request, then exits without a reply.
    auto greeted = run(greeted_client(StdioTransportSpec{"sh", {"-c", "head -n 1 >/dev/null"}}, 60000));
    ASSERT_FALSE(greeted);
    EXPECT_EQ(greeted.error().message(), "Connection closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Relies on Linux's /proc, which has one directory for each process id. The child stays listed
// there until its parent has collected its exit status.
bool process_gone(int pid) {
    // Reaped: no /proc entry at all (a zombie would still have one).
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST(StdioTransport, TheChildIsReleasedNotKilledAndThenReaped) {
    testing::TempTree dir;
    auto marker = dir.root() / "finished";
    // Reads its input to the end, then takes its time to finish: a kill would leave no marker.
    std::string script = "cat >/dev/null; sleep 0.3; echo done > '" + marker.string() + "'";
    int pid = -1;
    {
        // The transport is built directly, without a client around it, because the test needs
        // child_id(). When the scope ends the transport goes away, the child's input closes, and
        // "cat" in the script reaches its end.
        auto built = StdioTransport::spawn_with_config("sh", {"-c", script}, 1000);
        ASSERT_TRUE(built) << built.error().message();
        // Copied out, since the id is still needed once the transport is gone.
        pid = (*built)->child_id();
        ASSERT_GT(pid, 0);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions are needed. The shell writes the marker just before it exits, so the marker
    // can exist while the process is still running or not yet reaped. The deadline of 20 seconds
    // is far above the script's 0.3 second sleep and turns a hang into a failed check.
    while (!(std::filesystem::exists(marker) && process_gone(pid)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(process_gone(pid));
}

// ---- WebSocket ----------------------------------------------------------------------------------

struct UrlCase {
    const char* url;
    std::optional<AuthConfig> auth;
    const char* built;  // or the error text
    // Tells the two meanings of "built" apart. URL and error text are compared as plain strings,
    // so without this flag a result of the wrong kind would be noticed by its text alone.
    bool ok;
};

TEST(WebSocketUrl, CredentialGoesIntoTheQuery) {
    // The credential is form-encoded: in "a b&c=d/é" the space becomes "+", "&" becomes %26, "="
    // becomes %3D, "/" becomes %2F, and "é" becomes its two UTF-8 bytes, %C3%A9. An existing query
    // is extended with "&" rather than a second "?", and a URL without a path gains "/" first. The
    // scheme is not judged at this stage, so "http" passes.
    std::vector<UrlCase> cases = {
        {"ws://h:1/p", AuthConfig::bearer_token("a b&c=d/é"), "ws://h:1/p?token=a+b%26c%3Dd%2F%C3%A9", true},
        {"ws://h/p?x=1", AuthConfig::api_key("k"), "ws://h/p?x=1&api_key=k", true},
        {"wss://h", AuthConfig::bearer_token("t"), "wss://h/?token=t", true},
        {"ws://h/p", std::nullopt, "ws://h/p", true},
        {"http://h/p", AuthConfig::bearer_token("t"), "http://h/p?token=t", true},
        {"no url at all", AuthConfig::bearer_token("t"), "Transport error: Invalid WebSocket URL: relative URL without a base", false},
        {"ws://:80/p?token=secret", std::nullopt, "Transport error: Invalid WebSocket URL: empty host", false},
        {"ws://h:99999/p", std::nullopt, "Transport error: Invalid WebSocket URL: invalid port number", false},
    };
    for (const UrlCase& c : cases) {
        auto built = build_websocket_url(c.url, c.auth);
        EXPECT_EQ(built ? *built : built.error().message(), c.built) << c.url;
        EXPECT_EQ(built.has_value(), c.ok) << c.url;
    }
}

TEST(WebSocketTransport, TheTokenTravelsInTheQuery) {
    // The token contains a space on purpose: the harness accepts it only if the encoded form,
    // "s+p", decodes back to the same text.
    HarnessServer server({"ws", "--require-token", "s p"});
    std::string url = "ws://127.0.0.1:" + server.ready() + "/ahp";
    auto client = greet(WebSocketTransportSpec{url, AuthConfig::bearer_token("s p")});
    nlohmann::json seen = echo(client);
    EXPECT_EQ(seen["target"], "/ahp?token=s+p");
    EXPECT_FALSE(seen["headers"].contains("authorization"));
    // Without it the harness refuses the opening handshake.
    auto refused = run(AhpClient::create(WebSocketTransportSpec{url, std::nullopt}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Transport error: WebSocket connection failed: ")) << refused.error().message();
}

TEST(WebSocketTransport, FailuresNeverShowTheQuery) {
    // Must exist before the connection attempt, so that what is logged during the attempt is
    // captured too.
    base::log::CaptureSink logs;
    // Nothing listens on port 1 of the loopback address.
    auto made = run(AhpClient::create(
        WebSocketTransportSpec{"wss://127.0.0.1:1/ahp?tenant=acme", AuthConfig::bearer_token("s3cr3t-token")}));
    ASSERT_FALSE(made);
    const std::string& text = made.error().message();
    EXPECT_TRUE(text.starts_with("Transport error: WebSocket connection failed: ")) << text;
    // Both halves of the query count: the credential added by the transport and the "tenant" value
    // that the caller had already put into the URL.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("acme"), std::string::npos) << text;
    for (const auto& event : logs.events()) {
        std::string line = event.message;
        // Structured fields are searched along with the message, because a URL could be logged as
        // a field. Fields that do not hold a string are skipped.
        for (const auto& [name, value] : event.fields) {
            if (auto* s = std::get_if<std::string>(&value)) line += " " + *s;
        }
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("acme"), std::string::npos) << line;
    }
    // Building the URL lets "http" through, as the table above shows, so the refusal comes from
    // the connection step, when the token is already part of the URL. The message must leave it
    // out here too.
    auto wrong_scheme = run(AhpClient::create(WebSocketTransportSpec{"http://127.0.0.1:1/ahp", AuthConfig::bearer_token("s3cr3t")}));
    ASSERT_FALSE(wrong_scheme);
    EXPECT_TRUE(wrong_scheme.error().message().starts_with("Transport error: WebSocket connection failed: "));
    EXPECT_EQ(wrong_scheme.error().message().find("s3cr3t"), std::string::npos);
}

TEST(WebSocketTransport, ConnectionSetUpIsBoundedByTheTimeout) {
    // A listener that never accepts: the kernel completes the TCP handshake, nobody answers the upgrade.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads
    // back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));
    // The two schemes stall at different points: "ws" waits for the answer to its upgrade request,
    // "wss" already for the server's part of the TLS handshake. One limit has to cover both.
    for (std::string scheme : {"ws", "wss"}) {
        auto start = std::chrono::steady_clock::now();
        auto made = run(AhpClient::create_with_config(WebSocketTransportSpec{scheme + "://127.0.0.1:" + port + "/", std::nullopt},
                                                      ClientConfig{400}));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), "Transport error: WebSocket connection failed: connection timed out after 400ms");
        // Generous next to the 400 ms limit, so a slow machine passes while a wait without a bound
        // does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    ::close(listener);
}

TEST(WebSocketTransport, CloseSendsACloseMessage) {
    testing::TempTree dir;
    auto log = dir.root() / "log";
    HarnessServer server({"ws", "--log", log.string()});
    auto client = greet(WebSocketTransportSpec{"ws://127.0.0.1:" + server.ready() + "/", std::nullopt});
    // The client is still held here, so the "close" entry in the log comes from this explicit call
    // and not from the client's destruction.
    auto closed = run(client->transport()->close());
    ASSERT_TRUE(closed) << closed.error().message();
    auto entries = testing::wait_for_log(log, [](const auto& l) { return !l.empty() && l.back().contains("close"); });
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.back().contains("close"));
}

TEST(WebSocketTransport, DroppingTheClientEndsTheConnection) {
    testing::TempTree dir;
    auto log = dir.root() / "log";
    HarnessServer server({"ws", "--log", log.string()});
    {
        auto client = greet(WebSocketTransportSpec{"ws://127.0.0.1:" + server.ready() + "/", std::nullopt});
        // A completed exchange first, as in the Unix socket test of the same name; leaving the
        // scope then ends a connection known to work.
        ASSERT_TRUE(send(client, testing::make_event(EventType::pre_action)));
    }
    auto entries = testing::wait_for_log(log, [](const auto& l) { return !l.empty() && l.back().contains("eof"); });
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.back().contains("eof"));
}

TEST(WebSocketTransport, TlsChecksTheCertificate) {
    testing::TempTree dir;
    // Two unrelated authorities. The clients are told to accept the first, so a server with a
    // certificate from the second must be refused.
    testing::TestCa trusted = testing::make_test_ca(dir.mkdir("trusted"));
    testing::TestCa stranger = testing::make_test_ca(dir.mkdir("stranger"));
    const char* before = std::getenv("SSL_CERT_FILE");
    // Copied because the setenv call below may invalidate the pointer that getenv returned. After
    // that, "before" is used just as a flag for whether the variable was set.
    std::string saved = before ? before : "";
    ::setenv("SSL_CERT_FILE", trusted.ca_cert.c_str(), 1);

    HarnessServer good({"ws", "--tls", trusted.server_cert.string(), trusted.server_key.string()});
    // Connects by the name "localhost" instead of the numeric address, so the certificate has to
    // be valid for that name.
    auto by_name = greet(WebSocketTransportSpec{"wss://localhost:" + good.ready() + "/ahp", std::nullopt});
    EXPECT_TRUE(send(by_name, testing::make_event(EventType::pre_action)));

    HarnessServer bad({"ws", "--tls", stranger.server_cert.string(), stranger.server_key.string()});
    auto refused = run(AhpClient::create(
        WebSocketTransportSpec{"wss://127.0.0.1:" + bad.ready() + "/ahp", AuthConfig::bearer_token("s3cr3t")}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Transport error: WebSocket connection failed: ")) << refused.error().message();
    EXPECT_EQ(refused.error().message().find("s3cr3t"), std::string::npos);

    // Unset and empty are different states, so a variable that did not exist before is removed
    // again instead of being left empty.
    if (before) {
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace
}  // namespace zelvor::ahp
