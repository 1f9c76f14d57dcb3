#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/rt/rt.h"
#include "base/util/base64.h"
#include "base_http/fake_provider_process.h"
#include "base_http/scoped_env.h"

namespace zelvor::base::http {
namespace {

using json = nlohmann::json;
using testing::FakeProviderProcess;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Runs a task on the runtime from the test thread; an aborted or panicking task throws.
template <typename T>
T run(rt::Task<T> task) {
    Result<T> out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    return std::move(*out);
}

struct Collected {
    std::string bytes;
    std::size_t pieces = 0;
    std::optional<Error> error;  // the last item, when it was an error
};

// Reads a body to its end. The stream is borrowed: the call is awaited directly.
rt::Task<Collected> collect(BodyStream& body) {
    Collected out;
    for (;;) {
        std::optional<BodyItem> item = co_await body.next();
        if (!item) break;
        if (!*item) {
            out.error = item->error();
            // An error is the last item: the stream must end right after it.
            std::optional<BodyItem> after = co_await body.next();
            if (after) throw std::runtime_error("an item followed the error");
            break;
        }
        out.bytes += **item;
        ++out.pieces;
    }
    co_return out;
}

Client make_client(ClientOptions options = {}) {
    Result<Client> client = Client::create(std::move(options));
    if (!client) throw std::runtime_error(client.error().chain());
    return std::move(*client);
}

Request post(std::string url, std::string body = "{}") {
    Request request;
    request.method = Method::post;
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
}

// The recorded header pairs whose names are among `names` (any case), in order.
std::vector<std::pair<std::string, std::string>> headers_named(const json& recorded,
                                                               std::initializer_list<std::string_view> names) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& pair : recorded["headers"]) {
        std::string name = pair[0];
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        for (std::string_view wanted : names) {
            std::string w(wanted);
            std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
            if (w == lower) out.emplace_back(name, pair[1].get<std::string>());
        }
    }
    return out;
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override { provider().reset(); }
    static FakeProviderProcess& provider() { return *provider_; }

private:
    static inline FakeProviderProcess* provider_ = nullptr;
};

TEST_F(HttpClientTest, WholePostSendsBodyAndHeadersExactlyInOrder) {
    provider().enqueue(json::parse(R"({"status": 201, "body": "created",
        "headers": [["X-Reply", "yes"], ["Set-Thing", "a"], ["Set-Thing", "b"]]})"));
    ClientOptions options;
    options.default_headers = {{"X-Default", "d"}, {"X-Overridden", "from defaults"}};
    Client client = make_client(options);

    // Large enough that a client asking for "100 Continue" first would do so.
    std::string body = R"({"text":"h\u00e9llo \u2603","filler":")" + std::string(200000, 'x') + "\"}";
    Request request = post(provider().url("/v1/chat/completions?x=1"), body);
    request.headers = {{"X-First", "1"}, {"x-overridden", "mine"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};

    Result<Response> response = run(client.send(std::move(request)));
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "created");
    EXPECT_EQ(find_header(response->headers, "x-reply"), "yes");
    EXPECT_EQ(find_header(response->headers, "SET-THING"), "a");
    EXPECT_EQ(std::count_if(response->headers.begin(), response->headers.end(),
                            [](const auto& h) { return h.first == "Set-Thing"; }),
              2);

    json recorded = provider().requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["method"], "POST");
    EXPECT_EQ(recorded[0]["target"], "/v1/chat/completions?x=1");
    EXPECT_EQ(recorded[0]["body"], body);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(headers_named(recorded[0], {"x-default", "x-first", "x-overridden", "content-type", "x-empty", "expect"}),
              (Pairs{{"X-Default", "d"},
                     {"X-First", "1"},
                     {"x-overridden", "mine"},
                     {"Content-Type", "application/json"},
                     {"X-Empty", ""}}));
}

// A body held shared goes out as it is, in place of `body`, from every request that holds it (whole
// and streamed, and again after a redirect that keeps the method), and stays as it was.
TEST_F(HttpClientTest, ASharedBodyIsSentByEveryRequestThatHoldsIt) {
    Client client = make_client();
    const auto text = std::make_shared<const std::string>(R"({"filler":")" + std::string(150000, 'y') + "\"}");
    provider().enqueue(json::parse(R"([{"body": "one"}, {"body": "two"},
        {"status": 307, "headers": [["Location", "/again"]]}, {"body": "three"}])"));
    Request whole = post(provider().url("/whole"), "not sent");
    whole.shared_body = text;
    Result<Response> first = run(client.send(std::move(whole)));
    ASSERT_TRUE(first) << first.error().chain();
    Request streamed = post(provider().url("/streamed"), "");
    streamed.shared_body = text;
    Result<StreamedResponse> second = run(client.send_streaming(std::move(streamed)));
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(run(collect(second->body)).bytes, "two");
    Request moved = post(provider().url("/moved"), "");
    moved.shared_body = text;
    Result<Response> third = run(client.send(std::move(moved)));
    ASSERT_TRUE(third) << third.error().chain();
    EXPECT_EQ(third->body, "three");

    json recorded = provider().requests();
    ASSERT_EQ(recorded.size(), 4u);
    for (const json& request : recorded) {
        EXPECT_EQ(request["method"], "POST") << request["path"];
        EXPECT_EQ(request["body"], *text) << request["path"];
    }
    EXPECT_EQ(recorded[3]["path"], "/again");
    EXPECT_EQ(text->size(), 150000u + 13);
}

TEST_F(HttpClientTest, GetSendsNoBody) {
    provider().enqueue(json::parse(R"({"body": "page"})"));
    Request request;
    request.method = Method::get;
    request.url = provider().url("/page");
    request.body = "ignored";
    Result<Response> response = run(make_client().send(std::move(request)));
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->body, "page");
    json recorded = provider().requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["method"], "GET");
    EXPECT_EQ(recorded[0]["body"], "");
}

TEST_F(HttpClientTest, NonSuccessStatusesAreDataNotErrors) {
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {{404, "no such model"}, {503, "overloaded"}, {500, ""}, {429, "slow down"}};
    Client client = make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        json script = {{"status", c.status}, {"body", c.body}};
        provider().enqueue(json::array({script, script}));

        Result<Response> whole = run(client.send(post(provider().url("/whole"))));
        ASSERT_TRUE(whole) << whole.error().chain();
        EXPECT_EQ(whole->status, c.status);
        EXPECT_EQ(whole->body, c.body);

        Result<StreamedResponse> streamed = run(client.send_streaming(post(provider().url("/streamed"))));
        ASSERT_TRUE(streamed) << streamed.error().chain();
        EXPECT_EQ(streamed->status, c.status);
        Collected body = run(collect(streamed->body));
        EXPECT_EQ(body.bytes, c.body);
        EXPECT_FALSE(body.error);
    }
}

TEST_F(HttpClientTest, HeadersThatWouldChangeTheRequestAreRefusedBeforeSending) {
    struct Case {
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"X-Ok", "a\r\nX-Injected: 1"},
        {"X-Ok", "a\nb"},
        {"X-Ok", std::string("a\0b", 3)},
        {"Bad Name", "v"},
        {"X-Injected: 1\r\nX-Ok", "v"},
        {"", "v"},
    };
    Client client = make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.value);
        Request request = post(provider().url("/refused"));
        request.headers.emplace_back(c.name, c.value);
        Result<Response> response = run(client.send(request));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind(), ErrorKind::invalid_input);
        Result<StreamedResponse> streamed = run(client.send_streaming(std::move(request)));
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().kind(), ErrorKind::invalid_input);
    }
    ClientOptions bad_defaults;
    bad_defaults.default_headers = {{"X-Default", "a\r\nb"}};
    EXPECT_FALSE(Client::create(bad_defaults));
    EXPECT_TRUE(provider().requests().empty());
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsWithTheLibraryMessage) {
    const std::string cases[] = {
        "http://127.0.0.1:1/closed-port",
        "file:///etc/passwd",
        "ftp://127.0.0.1/file",
        "http://[not-a-host/",
    };
    Client client = make_client();
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        Result<Response> response = run(client.send(post(url)));
        ASSERT_FALSE(response);
        EXPECT_FALSE(response.error().message().empty());
        Result<StreamedResponse> streamed = run(client.send_streaming(post(url)));
        ASSERT_FALSE(streamed);
        EXPECT_FALSE(streamed.error().message().empty());
    }
}

TEST_F(HttpClientTest, StreamedHeadArrivesBeforeTheBodyEndsAndDroppingTheStreamClosesTheConnection) {
    // The server sends the head and "abc", then neither more nor the end of the body.
    provider().enqueue(json::parse(R"({"status": 200, "headers": [["Retry-After", "7"]], "chunks": ["abc"], "hang": true})"));
    Client client = make_client();
    Result<StreamedResponse> response = run(client.send_streaming(post(provider().url("/hang"))));
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(find_header(response->headers, "retry-after"), "7");

    std::string got;
    while (got.size() < 3) {
        std::optional<BodyItem> item = run(response->body.next());
        ASSERT_TRUE(item && *item);
        got += **item;
    }
    EXPECT_EQ(got, "abc");
    ASSERT_FALSE(provider().requests()[0]["client_disconnected"].get<bool>());

    response->body = BodyStream();  // drops the live body
    EXPECT_TRUE(provider().wait_for_disconnect(0));
}

TEST_F(HttpClientTest, StreamedBodyArrivingOneByteAtATimeIsReassembledUnderEveryFraming) {
    std::string body;
    for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
    const json framings[] = {true, false, nullptr};  // chunked, Content-Length, connection close
    Client client = make_client();
    for (const json& chunked : framings) {
        SCOPED_TRACE(chunked.dump());
        provider().enqueue({{"body", body}, {"chunk_size", 1}, {"chunked", chunked}});
        Result<StreamedResponse> response = run(client.send_streaming(post(provider().url("/bytes"))));
        ASSERT_TRUE(response) << response.error().chain();
        Collected got = run(collect(response->body));
        EXPECT_FALSE(got.error) << got.error->chain();
        EXPECT_EQ(got.bytes, body);
        EXPECT_GE(got.pieces, 1u);
    }
}

TEST_F(HttpClientTest, ReaderThatStopsReadingPausesTheTransferWithoutLosingData) {
    std::mt19937 random(7);
    std::string big(4 << 20, '\0');
    for (char& c : big) c = static_cast<char>(random() & 0xFF);
    provider().enqueue(json::array({
        {{"body_base64", util::base64_encode(big)}, {"chunked", false}},
        {{"body", "second"}},
    }));
    Client client = make_client();
    Result<StreamedResponse> response = run(client.send_streaming(post(provider().url("/big"))));
    ASSERT_TRUE(response) << response.error().chain();
    std::optional<BodyItem> first = run(response->body.next());
    ASSERT_TRUE(first && *first);

    // Not reading: the queue fills and the transfer pauses instead of buffering without bound.
    bool paused = false;
    for (int i = 0; i < 3000 && !paused; ++i) {
        paused = response->body.is_paused();
        if (!paused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(paused);

    // The same client goes on serving other requests meanwhile.
    Result<Response> other = run(client.send(post(provider().url("/other"))));
    ASSERT_TRUE(other) << other.error().chain();
    EXPECT_EQ(other->body, "second");

    Collected rest = run(collect(response->body));
    EXPECT_FALSE(rest.error) << rest.error->chain();
    EXPECT_FALSE(response->body.is_paused());
    ASSERT_EQ(rest.bytes.size() + (*first)->size(), big.size());
    EXPECT_TRUE(**first + rest.bytes == big);
}

TEST_F(HttpClientTest, BodyCutShortEndsWithAnErrorItem) {
    const std::string body(100, 'z');
    const json framings[] = {true, false};
    Client client = make_client();
    for (const json& chunked : framings) {
        SCOPED_TRACE(chunked.dump());
        json script = {{"body", body}, {"cut_after", 10}, {"chunked", chunked}};
        provider().enqueue(json::array({script, script}));

        Result<StreamedResponse> response = run(client.send_streaming(post(provider().url("/cut"))));
        ASSERT_TRUE(response) << response.error().chain();
        Collected got = run(collect(response->body));
        EXPECT_EQ(got.bytes, body.substr(0, 10));
        ASSERT_TRUE(got.error);
        EXPECT_FALSE(got.error->message().empty());

        Result<Response> whole = run(client.send(post(provider().url("/cut"))));
        EXPECT_FALSE(whole);
    }
}

TEST_F(HttpClientTest, AbandoningTheWaitStopsTheTransferAndClosesTheConnection) {
    Client client = make_client();
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        provider().reset();
        provider().enqueue(json::parse(R"({"delay_ms": 600000, "body": "never"})"));
        // The task is aborted while it waits for the head: Asio per-operation cancellation.
        bool finished_early = false;
        if (streaming) {
            auto handle = rt::spawn(client.send_streaming(post(provider().url("/slow"))));
            ASSERT_TRUE(provider().wait_for_requests(1));
            finished_early = handle.is_finished();
            handle.abort();
            auto joined = rt::block_on(handle.join());
            ASSERT_TRUE(joined);
            ASSERT_FALSE(*joined);
            EXPECT_EQ(joined->error().kind(), ErrorKind::cancelled);
        } else {
            auto handle = rt::spawn(client.send(post(provider().url("/slow"))));
            ASSERT_TRUE(provider().wait_for_requests(1));
            finished_early = handle.is_finished();
            handle.abort();
            auto joined = rt::block_on(handle.join());
            ASSERT_TRUE(joined);
            ASSERT_FALSE(*joined);
            EXPECT_EQ(joined->error().kind(), ErrorKind::cancelled);
        }
        EXPECT_FALSE(finished_early);
        EXPECT_TRUE(provider().wait_for_disconnect(0));
    }
}

// Long enough for the request to reach the server on any machine, so its leaving can be checked.
constexpr auto kDeadline = 2s;

rt::Task<Result<Response>> send_with_deadline(Client client, Request request) {
    auto sending = client.send(std::move(request));
    co_return co_await rt::with_timeout(kDeadline, std::move(sending));
}

TEST_F(HttpClientTest, TimeOutsStopTheTransfer) {
    provider().enqueue(json::parse(R"([{"delay_ms": 600000}, {"delay_ms": 600000}])"));
    // rt::with_timeout around the call.
    Result<Response> raced = run(send_with_deadline(make_client(), post(provider().url("/slow"))));
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().kind(), ErrorKind::timed_out);
    EXPECT_TRUE(provider().wait_for_disconnect(0));

    // The client's own time-out.
    ClientOptions options;
    options.timeout = kDeadline;
    Result<Response> bounded = run(make_client(options).send(post(provider().url("/slow"))));
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().kind(), ErrorKind::timed_out);
    EXPECT_TRUE(provider().wait_for_disconnect(1));
}

// A loopback socket bound to a port of its own, listening or not; closed with the test.
struct LocalPort {
    int fd = -1;
    std::uint16_t port = 0;

    explicit LocalPort(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (listening && ::listen(fd, 4) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no local port");
        }
        port = ntohs(address.sin_port);
    }
    ~LocalPort() { ::close(fd); }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

TEST_F(HttpClientTest, ConnectionsMadeOrRefusedAtOnceEndAsTheyShould) {
    ClientOptions options;
    options.timeout = 500ms;
    Client client = make_client(options);

    // Refused at once: an error, and no wait for the time-out.
    LocalPort closed(false);
    const auto started = std::chrono::steady_clock::now();
    Result<Response> refused = run(client.send(post(closed.url("/refused"))));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().kind(), ErrorKind::timed_out) << refused.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);

    // Made at once by the kernel, never answered: the whole request is written, then the time-out.
    LocalPort silent(true);
    const std::string body = R"({"probe":")" + std::string(3000, 'p') + "\"}";
    Result<Response> unanswered = run(client.send(post(silent.url("/silent"), body)));
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().kind(), ErrorKind::timed_out) << unanswered.error().chain();
    const int accepted = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(accepted, 0);
    std::string received;
    char buffer[8192];
    for (ssize_t n; (n = ::recv(accepted, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
    ::close(accepted);
    EXPECT_TRUE(received.starts_with("POST /silent HTTP/1.1\r\n")) << received.substr(0, 200);
    EXPECT_TRUE(received.ends_with(body));
}

TEST_F(HttpClientTest, ManyConcurrentRequestsFromManyTasksEachGetOneAnswer) {
    constexpr int kCount = 24;
    json scripts = json::array();
    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i) {
        expected.push_back("answer " + std::to_string(i));
        scripts.push_back({{"body", expected.back()}, {"chunk_size", 3}});
    }
    provider().enqueue(scripts);
    Client client = make_client();
    std::vector<rt::JoinHandle<Result<Response>>> handles;
    for (int i = 0; i < kCount; ++i) handles.push_back(rt::spawn(client.send(post(provider().url("/many")))));
    std::vector<std::string> got;
    for (auto& handle : handles) {
        auto joined = rt::block_on(handle.join());
        ASSERT_TRUE(joined && *joined);
        ASSERT_TRUE(**joined) << (*joined)->error().chain();
        got.push_back((**joined)->body);
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(provider().requests().size(), static_cast<std::size_t>(kCount));
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndOnlyTheFinalAnswerIsSeen) {
    Client client = make_client();
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        provider().reset();
        provider().enqueue(json::parse(R"([
            {"status": 302, "headers": [["Location", "/final"], ["X-Hop", "1"]], "body": "moved"},
            {"status": 200, "headers": [["X-Final", "1"]], "body": "done"}])"));
        std::uint16_t status = 0;
        Headers headers;
        std::string body;
        if (streaming) {
            Result<StreamedResponse> response = run(client.send_streaming(post(provider().url("/start"))));
            ASSERT_TRUE(response) << response.error().chain();
            status = response->status;
            headers = response->headers;
            body = run(collect(response->body)).bytes;
        } else {
            Result<Response> response = run(client.send(post(provider().url("/start"))));
            ASSERT_TRUE(response) << response.error().chain();
            status = response->status;
            headers = response->headers;
            body = response->body;
        }
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "done");
        EXPECT_TRUE(find_header(headers, "x-final"));
        EXPECT_FALSE(find_header(headers, "x-hop"));
        json recorded = provider().requests();
        ASSERT_EQ(recorded.size(), 2u);
        EXPECT_EQ(recorded[1]["path"], "/final");
    }
}

// The header names of a recorded request, in lower case.
std::set<std::string> header_names(const json& recorded) {
    std::set<std::string> out;
    for (const json& pair : recorded["headers"]) {
        std::string name = pair[0];
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        out.insert(name);
    }
    return out;
}

TEST_F(HttpClientTest, ARedirectToAnotherOriginNeverCarriesTheCredentialHeaders) {
    FakeProviderProcess other;  // the same host on another port: another origin
    ClientOptions options;
    options.default_headers = {{"X-Default-Key", "d-secret"}};
    options.credential_headers = {"x-default-key"};
    Client client = make_client(options);
    const std::set<std::string> credentials = {"authorization", "cookie", "x-api-key", "api-key", "x-custom-token",
                                               "x-default-key"};
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        provider().reset();
        other.reset();
        json hop = {{"status", 302}, {"headers", json::array({json::array({"Location", other.url("/landing")})})}};
        provider().enqueue(hop);
        other.enqueue(json::parse(R"({"body": "landed"})"));

        Request request = post(provider().url("/start"));
        request.headers.insert(request.headers.end(), {{"Authorization", "Bearer secret"},
                                                       {"Cookie", "session=secret"},
                                                       {"x-api-key", "secret"},
                                                       {"API-Key", "secret"},
                                                       {"X-Custom-Token", "secret"},
                                                       {"X-Plain", "fine"}});
        request.credential_headers = {"X-Custom-Token"};
        std::string body;
        if (streaming) {
            Result<StreamedResponse> response = run(client.send_streaming(std::move(request)));
            ASSERT_TRUE(response) << response.error().chain();
            body = run(collect(response->body)).bytes;
        } else {
            Result<Response> response = run(client.send(std::move(request)));
            ASSERT_TRUE(response) << response.error().chain();
            body = response->body;
        }
        EXPECT_EQ(body, "landed");
        json first = provider().requests();
        json second = other.requests();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        std::set<std::string> sent_first = header_names(first[0]);
        std::set<std::string> sent_second = header_names(second[0]);
        for (const std::string& name : credentials) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(sent_first.contains(name));    // the origin asked gets them
            EXPECT_FALSE(sent_second.contains(name));  // the other origin never does
        }
        EXPECT_TRUE(sent_second.contains("x-plain"));
        EXPECT_EQ(second[0]["method"], "GET");  // a 302 after a POST continues as GET
        std::string seen = second[0].dump();
        EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
    }

    // Within one origin they follow the redirect; 307 keeps the method and the body.
    provider().reset();
    provider().enqueue(json::parse(R"([{"status": 307, "headers": [["Location", "/again"]]}, {"body": "ok"}])"));
    Request same = post(provider().url("/start"), R"({"keep":1})");
    same.headers.emplace_back("Authorization", "Bearer secret");
    Result<Response> response = run(client.send(std::move(same)));
    ASSERT_TRUE(response) << response.error().chain();
    json recorded = provider().requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_TRUE(header_names(recorded[1]).contains("authorization"));
    EXPECT_EQ(recorded[1]["method"], "POST");
    EXPECT_EQ(recorded[1]["body"], R"({"keep":1})");
}

TEST_F(HttpClientTest, AWholeBodyBeyondItsLimitFailsClearly) {
    const std::string big(3 * 1024 * 1024, 'b');
    Client client = make_client();
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        provider().reset();
        provider().enqueue(json::array({{{"body", big}, {"chunked", chunked}}, {{"body", big}, {"chunked", chunked}}}));
        Request limited = post(provider().url("/big"));
        limited.max_body_bytes = 1024 * 1024;
        Result<Response> refused = run(client.send(std::move(limited)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "the response body exceeds the limit of 1048576 bytes");
        EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);

        Request roomy = post(provider().url("/big"));
        roomy.max_body_bytes = big.size();
        Result<Response> taken = run(client.send(std::move(roomy)));
        ASSERT_TRUE(taken) << taken.error().chain();
        EXPECT_EQ(taken->body.size(), big.size());
    }
    EXPECT_EQ(Request().max_body_bytes, 64u * 1024 * 1024);
}

TEST_F(HttpClientTest, AClientMadeBeforeAForkIsRefusedInTheChild) {
    Client client = make_client();
    provider().enqueue(json::parse(R"({"body": "parent"})"));
    ASSERT_TRUE(run(client.send(post(provider().url("/before")))));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30);
        Result<Result<Response>> r = rt::block_on(client.send(post(provider().url("/child"))));
        bool refused = r && !*r && r->error().message().starts_with("this HTTP client was made before the process forked");
        Result<Client> fresh = Client::create();
        ::_exit(refused && fresh ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The original's client still works.
    provider().enqueue(json::parse(R"({"body": "still"})"));
    Result<Response> after = run(client.send(post(provider().url("/after"))));
    ASSERT_TRUE(after) << after.error().chain();
    EXPECT_EQ(after->body, "still");
}

TEST_F(HttpClientTest, CompressedAnswersAreDecoded) {
    provider().enqueue(json::parse(R"({"headers": [["Content-Encoding", "gzip"]],
        "body_base64": "H4sIAAAAAAACA0vOzy0oSi0uTk1RSMpPqdRRSCYgAABcCF0xMQAAAA=="})"));
    Result<Response> response = run(make_client().send(post(provider().url("/gz"))));
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->body, "compressed body, compressed body, compressed body");
}

TEST_F(HttpClientTest, OnlyTheGivenProxiesApplyNeverTheEnvironment) {
    // The library would read these by itself; they must have no effect.
    ScopedEnv env;
    env.set("http_proxy", "http://127.0.0.1:1")
        .set("HTTP_PROXY", "http://127.0.0.1:1")
        .set("https_proxy", "http://127.0.0.1:1")
        .set("ALL_PROXY", "http://127.0.0.1:1")
        .set("all_proxy", "http://127.0.0.1:1")
        .set("no_proxy", std::nullopt)
        .set("NO_PROXY", std::nullopt);
    provider().enqueue(json::parse(R"([{"body": "direct"}, {"body": "proxied"}, {"body": "direct again"}])"));

    Result<Response> direct = run(make_client().send(post(provider().url("/direct"))));
    ASSERT_TRUE(direct) << direct.error().chain();
    EXPECT_EQ(direct->body, "direct");

    ClientOptions via_proxy;
    via_proxy.http_proxy = provider().url("");
    Result<Response> proxied = run(make_client(via_proxy).send(post("http://upstream.invalid/v1/messages")));
    ASSERT_TRUE(proxied) << proxied.error().chain();
    EXPECT_EQ(proxied->body, "proxied");

    // A proxy for https:// URLs leaves http:// URLs alone.
    ClientOptions https_only;
    https_only.https_proxy = "http://127.0.0.1:1";
    Result<Response> again = run(make_client(https_only).send(post(provider().url("/direct"))));
    ASSERT_TRUE(again) << again.error().chain();

    json recorded = provider().requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0]["target"], "/direct");
    EXPECT_EQ(recorded[1]["target"], "http://upstream.invalid/v1/messages");  // the absolute form proxies get
    EXPECT_EQ(recorded[2]["target"], "/direct");
}

TEST(ProxyUrl, IsCheckedAndCompleted) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> parsed;  // nullopt: refused
    };
    const Case cases[] = {
        {"http://proxy.local:3128", "http://proxy.local:3128/"},
        {"proxy.local:8080", "http://proxy.local:8080/"},
        {"https://user:secret@proxy.local", "https://user:secret@proxy.local/"},
        {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080/"},
        {"ftp://proxy.local", std::nullopt},
        {"http://", std::nullopt},
        {"http://exa mple.com", std::nullopt},
        {"", std::nullopt},
        {std::string_view("http://a\0b", 10), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Result<std::string> got = parse_proxy_url(c.input);
        if (!c.parsed) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
            EXPECT_FALSE(got.error().message().empty());
        } else {
            ASSERT_TRUE(got) << got.error().chain();
            EXPECT_EQ(*got, *c.parsed);
        }
    }
    ClientOptions options;
    options.http_proxy = "ftp://proxy.local";
    EXPECT_FALSE(Client::create(options));
}

TEST(BodyStreamInMemory, HandsOutItsItemsInOrderThenEnds) {
    std::vector<BodyItem> items;
    items.emplace_back(std::string("a"));
    items.emplace_back(std::string("bc"));
    items.emplace_back(Error("broken"));
    BodyStream body = BodyStream::from_items(std::move(items));
    Collected got = run(collect(body));
    EXPECT_EQ(got.bytes, "abc");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), "broken");
    EXPECT_FALSE(body.is_paused());

    BodyStream empty;
    EXPECT_FALSE(run(empty.next()));
}

}  // namespace
}  // namespace zelvor::base::http
