/*
 * Tests the provider HTTP layer against a fake provider process: whole and streamed posts,
 * cancellation, failures, proxies, metrics and retries. Most tests enqueue scripted answers, run a
 * request on the runtime, then check both the returned value and what the provider recorded.
 * Answers are used up in the order they were queued, so a script must be queued before its request
 * and must match the number of requests. The fixture shares one process between its tests and
 * clears the proxy variables and the provider's state before each. The last tests need no server
 * and cover in-memory streams and the environment and URL helpers.
 */
#include "core/llm/http.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/rt/rt.h"
#include "base_http/fake_provider_process.h"
#include "base_http/scoped_env.h"
#include "core/llm/retry.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::ErrorKind;
using base::Result;
using json = nlohmann::json;
using testing::FakeProviderProcess;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Only a failure of block_on itself is thrown. When T is a Result, the request's own error is
// returned for the test to inspect. There is no time limit here, so a task that never finishes
// blocks the test.
template <typename T>
T run(rt::Task<T> task) {
    Result<T> out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    return std::move(*out);
}

// Bytes that arrived before a failure are kept beside the error, so a test can check both.
struct Collected {
    std::string bytes;
    std::optional<Error> error;
};

// Reads until the end or the first error. The stream is taken by reference and must outlive the
// task; callers use a named stream and run the task at once.
rt::Task<Collected> collect(HttpBodyStream& body) {
    Collected out;
    for (;;) {
        // An empty optional is the normal end of the body; an optional holding an error is a
        // failed read.
        std::optional<Result<std::string>> item = co_await body.next();
        if (!item) break;
        if (!*item) {
            out.error = item->error();
            break;
        }
        out.bytes += **item;
    }
    co_return out;
}

// Every proxy variable cleared: the machine's own settings must not leak into a test.
void clear_proxy_env(ScopedEnv& env) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        env.set(name, std::nullopt);
    }
}

// One process serves the whole suite. The reset before each test drops recorded requests and
// unused answers, so indexes and counts start from zero. SetUpTestSuite must have run before
// provider() is used, as it dereferences the pointer.
class ProviderHttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override {
        clear_proxy_env(env_);
        provider().reset();
    }
    static FakeProviderProcess& provider() { return *provider_; }

    // Tests that set proxy variables do so through a second, local ScopedEnv, which goes out of
    // scope before this one.
    ScopedEnv env_;

private:
    static inline FakeProviderProcess* provider_ = nullptr;
};

// Covers the bytes of the body and the order of the headers: the caller's come first, and a JSON
// content type is added at the end only if the caller gave none in whatever case.
TEST_F(ProviderHttpTest, PostSendsCompactJsonAfterTheGivenHeaders) {
    struct Case {
        HttpHeaders headers;
        std::vector<std::pair<std::string, std::string>> sent;  // the headers below as recorded, in order
    };
    const Case cases[] = {
        {{{"authorization", "Bearer k"}, {"x-custom", "1"}},
         {{"authorization", "Bearer k"}, {"x-custom", "1"}, {"content-type", "application/json"}}},
        // A content type of the caller's own is kept and not doubled.
        {{{"Content-Type", "application/vnd.test+json"}, {"x-custom", "2"}},
         {{"Content-Type", "application/vnd.test+json"}, {"x-custom", "2"}}},
    };
    std::shared_ptr<HttpClient> client = default_http_client();
    const json body = json::parse(R"({"model": "m", "messages": [{"role": "user", "content": "h\u00e9"}], "a": null})");
    const std::string url = provider().url("/v1/chat/completions");
    for (const Case& c : cases) {
        provider().reset();
        provider().enqueue(json::parse(R"({"status": 200, "body": "{\"ok\":true}"})"));
        Result<HttpResponse> response = run(client->post(url, c.headers, body, rt::CancellationToken()));
        ASSERT_TRUE(response) << response.error().chain();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, R"({"ok":true})");

        json recorded = provider().requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0]["method"], "POST");
        EXPECT_EQ(recorded[0]["body"], R"({"a":null,"messages":[{"content":"hé","role":"user"}],"model":"m"})");
        std::vector<std::pair<std::string, std::string>> sent;
        for (const json& pair : recorded[0]["headers"]) {
            std::string name = pair[0];
            // Headers added by the transport are skipped. Both spellings of the content type are
            // let through, so a doubled one would appear as an extra pair and fail the comparison.
            if (name == "authorization" || name == "x-custom" || name == "content-type" || name == "Content-Type") {
                sent.emplace_back(name, pair[1]);
            }
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// An HTTP error status is not an Error: once an answer has been read, the Result holds a response,
// and judging the status is left to the caller.
TEST_F(ProviderHttpTest, PostReturnsEveryStatusWithItsBodyAsText) {
    struct Case {
        json script;
        int status;
        // The length can differ from what was sent, since an invalid byte is replaced by the three
        // bytes EF BF BD.
        std::string body;
    };
    const Case cases[] = {
        {json::parse(R"({"status": 404, "body": "{\"error\":\"no such model\"}"})"), 404, R"({"error":"no such model"})"},
        {json::parse(R"({"status": 503, "body": ""})"), 503, ""},
        // Invalid UTF-8 becomes U+FFFD.
        {json::parse(R"({"status": 200, "body_base64": "b2v/aw=="})"), 200, "ok\xEF\xBF\xBDk"},
    };
    std::shared_ptr<HttpClient> client = default_http_client();
    const std::string url = provider().url("/v1/messages");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        provider().enqueue(c.script);
        Result<HttpResponse> response = run(client->post(url, {}, json::object(), rt::CancellationToken()));
        ASSERT_TRUE(response) << response.error().chain();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST_F(ProviderHttpTest, RedirectsAreReturnedNotFollowedSoKeysStayWithTheProvider) {
    // Following would send the API key header on to whatever the Location names.
    const std::string elsewhere = provider().url("/elsewhere");
    // A 307 asks for the same method and body at the new place, so a client that followed it would
    // repeat the whole POST there.
    json redirect = {{"status", 307}, {"headers", json::array({json::array({"Location", elsewhere})})}, {"body", "moved"}};
    // An array queues several answers: one redirect for post and one for post_streaming.
    provider().enqueue(json::array({redirect, redirect}));
    std::shared_ptr<HttpClient> client = default_http_client();
    const std::string url = provider().url("/v1/messages");
    HttpHeaders headers = {{"x-api-key", "secret"}};

    Result<HttpResponse> whole = run(client->post(url, headers, json::object(), rt::CancellationToken()));
    ASSERT_TRUE(whole) << whole.error().chain();
    EXPECT_EQ(whole->status, 307);
    EXPECT_EQ(whole->body, "moved");

    Result<StreamingHttpResponse> streamed = run(client->post_streaming(url, headers, json::object(), rt::CancellationToken()));
    ASSERT_TRUE(streamed) << streamed.error().chain();
    EXPECT_EQ(streamed->status, 307);
    // 307 is outside the success range, so the streaming call delivers the body here and not
    // through the stream.
    EXPECT_EQ(streamed->error_body, "moved");

    json requests = provider().requests();
    // Exactly one request per call, each on the original path; a followed redirect would show up
    // as "/elsewhere".
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r["path"], "/v1/messages");
}

TEST_F(ProviderHttpTest, StreamingGivesTheLiveBodyOnSuccessAndTheWholeBodyOtherwise) {
    // The 503 body is scripted in pieces of one byte, so error_body is right only if the call
    // reads on to the end before it returns.
    provider().enqueue(json::parse(R"([
        {"status": 503, "body": "busy", "chunk_size": 1},
        {"status": 200, "chunks": ["data: 1\n\n", "data: 2\n\n"]}])"));
    std::shared_ptr<HttpClient> client = default_http_client();
    const std::string url = provider().url("/v1/chat/completions");

    Result<StreamingHttpResponse> failed = run(client->post_streaming(url, {}, json::object(), rt::CancellationToken()));
    ASSERT_TRUE(failed) << failed.error().chain();
    EXPECT_EQ(failed->status, 503);
    EXPECT_EQ(failed->error_body, "busy");
    EXPECT_FALSE(run(failed->body_stream.next()));  // ends at once

    Result<StreamingHttpResponse> ok = run(client->post_streaming(url, {}, json::object(), rt::CancellationToken()));
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->error_body, "");
    // collect joins the pieces, so the test does not depend on how the transport splits or merges
    // the two chunks.
    Collected body = run(collect(ok->body_stream));
    EXPECT_FALSE(body.error);
    EXPECT_EQ(body.bytes, "data: 1\n\ndata: 2\n\n");
}

TEST_F(ProviderHttpTest, RetryAfterIsPassedOnRawOnlyWhenItIsVisibleAscii) {
    struct Case {
        json headers;
        // Empty both when the header is missing and when its value cannot be passed on; the caller
        // cannot tell these apart.
        std::optional<std::string> retry_after;
    };
    // The value stays text at this level: "1.5" and an HTTP date pass through unparsed, and a tab
    // is accepted beside the visible characters. The header's name matches in any case.
    const Case cases[] = {
        {json::parse(R"([["Retry-After", "120"]])"), "120"},
        {json::parse(R"([["retry-after", "1.5"]])"), "1.5"},
        {json::parse(R"([["Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"]])"), "Wed, 21 Oct 2015 07:28:00 GMT"},
        {json::parse(R"([["Retry-After", "1\t2"]])"), "1\t2"},
        {json::parse(R"([["Retry-After", "12\u00e9"]])"), std::nullopt},  // a non-ASCII byte
        {json::parse(R"([["X-Other", "1"]])"), std::nullopt},
    };
    std::shared_ptr<HttpClient> client = default_http_client();
    const std::string url = provider().url("/v1/messages");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.dump());
        provider().enqueue({{"status", 429}, {"headers", c.headers}, {"body", "slow"}});
        Result<StreamingHttpResponse> response =
            run(client->post_streaming(url, {}, json::object(), rt::CancellationToken()));
        ASSERT_TRUE(response) << response.error().chain();
        EXPECT_EQ(response->retry_after, c.retry_after);
        EXPECT_EQ(response->error_body, "slow");
    }
}

// Runs the same steps for both calls, then tries a token that was cancelled before the request
// began.
TEST_F(ProviderHttpTest, CancellingBeforeTheHeadStopsTheRequestAndTheServerSeesTheClientLeave) {
    std::shared_ptr<HttpClient> client = default_http_client();
    const std::string url = provider().url("/v1/slow");
    const json body = json::object();
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        provider().reset();
        // The answer is ten minutes away, so only the cancellation can end the request in
        // reasonable time.
        provider().enqueue(json::parse(R"({"delay_ms": 600000, "body": "never"})"));
        rt::CancellationToken token;
        Error error;
        // The two calls return different Result types, and so do their handles, which is why the
        // steps are written out twice.
        if (streaming) {
            auto handle = rt::spawn(client->post_streaming(url, {}, body, token));
            // The cancel must come after the provider has seen the request; without this wait it
            // could hit before anything was sent, and no disconnect could be observed.
            ASSERT_TRUE(provider().wait_for_requests(1));
            token.cancel();
            auto joined = rt::block_on(handle.join());
            // Three layers: the outcome of block_on, that of the join, and the request's own. The
            // first two must succeed and the third must hold the error.
            ASSERT_TRUE(joined && *joined);
            ASSERT_FALSE(**joined);
            error = (*joined)->error();
        } else {
            auto handle = rt::spawn(client->post(url, {}, body, token));
            ASSERT_TRUE(provider().wait_for_requests(1));
            token.cancel();
            auto joined = rt::block_on(handle.join());
            ASSERT_TRUE(joined && *joined);
            ASSERT_FALSE(**joined);
            error = (*joined)->error();
        }
        EXPECT_EQ(error.message(), streaming ? "HTTP streaming request cancelled" : "HTTP request cancelled");
        EXPECT_EQ(error.kind(), ErrorKind::cancelled);
        // Index 0 is this round's request, thanks to the reset at the top of the loop.
        EXPECT_TRUE(provider().wait_for_disconnect(0));
    }
    // A token cancelled beforehand wins over a request that has no answer yet.
    provider().reset();
    provider().enqueue(json::parse(R"({"delay_ms": 600000})"));
    rt::CancellationToken cancelled;
    cancelled.cancel();
    Result<HttpResponse> early = run(client->post(url, {}, body, cancelled));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "HTTP request cancelled");
}

// The token covers the wait for the response head only. Once post_streaming has returned, a reader
// stops the transfer by dropping the stream, as the next test shows.
TEST_F(ProviderHttpTest, CancellingAfterTheHeadLeavesTheStreamAlone) {
    provider().enqueue(json::parse(R"({"chunks": ["abc", "def"], "delay_ms": 50})"));
    std::shared_ptr<HttpClient> client = default_http_client();
    rt::CancellationToken token;
    const std::string url = provider().url("/v1/stream");
    Result<StreamingHttpResponse> response = run(client->post_streaming(url, {}, json::object(), token));
    ASSERT_TRUE(response) << response.error().chain();
    token.cancel();
    Collected body = run(collect(response->body_stream));
    EXPECT_FALSE(body.error);
    EXPECT_EQ(body.bytes, "abcdef");
}

TEST_F(ProviderHttpTest, DroppingTheStreamClosesTheConnection) {
    // The script holds the connection open after one chunk, so the provider does not end it and a
    // disconnect has to come from the client.
    provider().enqueue(json::parse(R"({"chunks": ["data: 1\n\n"], "hang": true})"));
    std::shared_ptr<HttpClient> client = default_http_client();
    const std::string url = provider().url("/v1/stream");
    {
        // The response lives in a block of its own, so the closing brace is the moment at which
        // the stream is dropped.
        Result<StreamingHttpResponse> response =
            run(client->post_streaming(url, {}, json::object(), rt::CancellationToken()));
        ASSERT_TRUE(response) << response.error().chain();
        std::optional<Result<std::string>> first = run(response->body_stream.next());
        ASSERT_TRUE(first && *first);
        // Confirms that the connection is still open after the first piece, so the disconnect seen
        // later belongs to the drop.
        ASSERT_FALSE(provider().requests()[0]["client_disconnected"].get<bool>());
    }
    // The client object is still alive here: ending the stream is enough to close the connection.
    EXPECT_TRUE(provider().wait_for_disconnect(0));
}

TEST_F(ProviderHttpTest, BodyFailuresKeepTheirOwnTexts) {
    // Each body breaks off after 4 of its 16 bytes, so "0123" arrives and then the read fails.
    // These two answers serve the two streaming calls; the one queued further down is left for
    // post.
    provider().enqueue(json::parse(R"([
        {"body": "0123456789abcdef", "cut_after": 4, "chunked": false},
        {"body": "0123456789abcdef", "cut_after": 4, "chunked": false}])"));
    std::shared_ptr<HttpClient> client = default_http_client();
    const std::string url = provider().url("/v1/cut");

    // A streamed chunk that fails becomes a "Stream error: ..." item.
    Result<StreamingHttpResponse> streamed = run(client->post_streaming(url, {}, json::object(), rt::CancellationToken()));
    ASSERT_TRUE(streamed) << streamed.error().chain();
    Collected body = run(collect(streamed->body_stream));
    EXPECT_EQ(body.bytes, "0123");
    ASSERT_TRUE(body.error);
    EXPECT_TRUE(body.error->message().starts_with("Stream error: ")) << body.error->message();
    EXPECT_GT(body.error->message().size(), std::string("Stream error: ").size());

    // Taken without waiting once everything has arrived: the same pieces and the same error text.
    provider().enqueue(json::parse(R"([{"body": "0123456789abcdef", "cut_after": 4, "chunked": false}])"));
    Result<StreamingHttpResponse> again = run(client->post_streaming(url, {}, json::object(), rt::CancellationToken()));
    ASSERT_TRUE(again) << again.error().chain();
    std::this_thread::sleep_for(200ms);  // the cut connection has been seen by then
    Collected ready;
    for (;;) {
        // From the outside in: empty means nothing has arrived yet, an empty second level means
        // the end, and the Result holds a piece or an error.
        std::optional<std::optional<Result<std::string>>> item = again->body_stream.try_next();
        ASSERT_TRUE(item) << "a piece that has arrived must be taken without waiting";
        if (!*item) break;
        if (!**item) {
            ready.error = (*item)->error();
            break;
        }
        ready.bytes += ***item;
    }
    EXPECT_EQ(ready.bytes, body.bytes);
    ASSERT_TRUE(ready.error);
    EXPECT_EQ(ready.error->message(), body.error->message());

    // post: the failed read is the transport error itself, with nothing added.
    Result<HttpResponse> whole = run(client->post(url, {}, json::object(), rt::CancellationToken()));
    // The four bytes that did arrive are not handed out: post returns the error in place of a
    // partial body.
    ASSERT_FALSE(whole);
    EXPECT_FALSE(whole.error().message().starts_with("Failed to send"));
    // Cutting the 14 characters of "Stream error: " off the streamed text leaves the transport's
    // own message, which post must report unchanged.
    EXPECT_EQ(whole.error().message(), body.error->message().substr(std::string("Stream error: ").size()));
}

TEST_F(ProviderHttpTest, SendFailuresNameTheUrlAndKeepTheCause) {
    std::shared_ptr<HttpClient> client = default_http_client();
    // Nothing is expected to listen on port 1, so the connection attempt fails before any HTTP is
    // exchanged.
    const std::string url = "http://127.0.0.1:1/v1/chat/completions";
    Result<HttpResponse> whole = run(client->post(url, {}, json::object(), rt::CancellationToken()));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), "Failed to send request to " + url);
    // The message names the URL alone; the reason for the failure is kept as the cause.
    ASSERT_TRUE(whole.error().cause());
    EXPECT_FALSE(whole.error().cause()->message().empty());

    Result<StreamingHttpResponse> streamed = run(client->post_streaming(url, {}, json::object(), rt::CancellationToken()));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), "Failed to send streaming request to " + url);
    ASSERT_TRUE(streamed.error().cause());

    // A header that cannot be sent is a send failure too; nothing reaches the server.
    Result<HttpResponse> refused =
        run(client->post(provider().url("/v1/x"), {{"x-key", "a\r\nx-evil: 1"}}, json::object(), rt::CancellationToken()));
    // The value contains a CR LF, which would end the header line early and start another one, so
    // the request is refused as a whole.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to send request to " + provider().url("/v1/x"));
    // The earlier calls in this test went to port 1, so even one recorded request would have to be
    // the refused one.
    EXPECT_TRUE(provider().requests().empty());
}

TEST_F(ProviderHttpTest, EveryCompletedExchangeIsHandedToTheMetricsCallback) {
    std::mutex lock;
    std::vector<HttpMetricsRecord> records;
    // The callback stays installed until it is replaced and refers to the two locals above, so it
    // must be gone before they are. It takes the mutex because it may run on another thread than
    // the test.
    set_http_metrics_callback([&](HttpMetricsRecord record) {
        std::lock_guard guard(lock);
        records.push_back(std::move(record));
    });
    // Declared after the mutex and the vector, so it is destroyed before them and removes the
    // callback while they still exist, even when an ASSERT leaves the test early.
    struct Reset {
        ~Reset() { set_http_metrics_callback(std::nullopt); }
    } reset;

    provider().enqueue(json::parse(R"([{"status": 404, "body": "missing"}, {"status": 200, "chunks": ["a", "b"]}])"));
    std::shared_ptr<HttpClient> client = default_http_client();
    const json body = json::parse(R"({"b": 1, "a": [true]})");
    const std::string url = provider().url("/v1/m");
    ASSERT_TRUE(run(client->post(url, {}, body, rt::CancellationToken())));
    Result<StreamingHttpResponse> streamed = run(client->post_streaming(url, {}, body, rt::CancellationToken()));
    ASSERT_TRUE(streamed);
    // The stream is read to its end first, so that the exchange is complete before the records are
    // counted.
    run(collect(streamed->body_stream));
    // Failures before an answer make no record.
    ASSERT_FALSE(run(client->post("http://127.0.0.1:1/", {}, body, rt::CancellationToken())));

    std::lock_guard guard(lock);
    ASSERT_EQ(records.size(), 2u);
    // Measured with the project's own dump, so the expected size follows the serializer instead of
    // a fixed number.
    const std::uint64_t body_bytes = base::json::dump(body).size();
    EXPECT_EQ(records[0].url, url);
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].status, 404);
    EXPECT_EQ(records[0].request_bytes, body_bytes);
    // The seven letters of "missing".
    EXPECT_EQ(records[0].response_bytes, 7u);
    EXPECT_FALSE(records[0].streaming);
    EXPECT_GE(records[0].duration_ms, 0.0);
    EXPECT_EQ(records[1].status, 200);
    EXPECT_EQ(records[1].request_bytes, body_bytes);
    // A streamed exchange reports zero response bytes, although the two chunks did carry data.
    EXPECT_EQ(records[1].response_bytes, 0u);
    EXPECT_TRUE(records[1].streaming);
}

TEST_F(ProviderHttpTest, ProxiesComeFromTheEnvironmentOnly) {
    // The fake provider plays the proxy here. Hosts under ".invalid" are reserved and never
    // resolve, so a request for one can reach the provider only through the proxy setting.
    const std::string fake = provider().url("");
    // A proxy address that refuses connections: a request wrongly routed there fails instead of
    // passing unnoticed.
    const std::string dead = "http://127.0.0.1:1";
    struct Case {
        std::string name;
        std::vector<std::pair<const char*, std::string>> env;
        std::string url;
        std::string method;  // as the fake provider records it
        // Shows the route taken: a proxied http request carries the full URL, a direct one just
        // the path, and a tunnel the host and port, with 443 filled in for https.
        std::string target;
    };
    const std::string direct_url = provider().url("/direct");
    const Case cases[] = {
        {"blank lower-case variable gives way to the upper-case one",
         {{"http_proxy", "  \t"}, {"HTTP_PROXY", fake}}, "http://upstream.invalid/v1/x", "POST",
         "http://upstream.invalid/v1/x"},
        {"the HTTP proxy serves https URLs too", {{"HTTP_PROXY", fake}}, "https://upstream.invalid/v1/x", "CONNECT",
         "upstream.invalid:443"},
        {"an HTTPS proxy leaves plain http URLs direct", {{"https_proxy", dead}}, direct_url, "POST", "/direct"},
        {"no_proxy has no effect", {{"http_proxy", fake}, {"no_proxy", "*"}, {"NO_PROXY", "*"}},
         "http://upstream.invalid/v1/y", "POST", "http://upstream.invalid/v1/y"},
        {"the HTTPS proxy wins for https URLs", {{"http_proxy", dead}, {"HTTPS_PROXY", fake}},
         "https://upstream.invalid/v1/z", "CONNECT", "upstream.invalid:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider().reset();
        // A tunnel is refused (the fake provider speaks no TLS): https calls fail once they reached the proxy.
        provider().enqueue(c.method == "CONNECT" ? json::parse(R"({"status": 403, "body": "no tunnels"})")
                                                 : json::parse(R"({"body": "through"})"));
        ScopedEnv env;
        for (const auto& [name, value] : c.env) env.set(name, value);
        // The proxy variables are read when a client is built, so each case sets its environment
        // first and then creates a new client.
        std::shared_ptr<HttpClient> client = default_http_client();
        Result<HttpResponse> response = run(client->post(c.url, {}, json::object(), rt::CancellationToken()));
        if (c.method == "POST") {
            ASSERT_TRUE(response) << response.error().chain();
            EXPECT_EQ(response->body, "through");
        } else {
            // The call cannot succeed through a refused tunnel; the CONNECT recorded below is what
            // proves the right proxy was asked.
            EXPECT_FALSE(response);
        }
        json recorded = provider().requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0]["method"], c.method);
        EXPECT_EQ(recorded[0]["target"], c.target);
    }
}

TEST_F(ProviderHttpTest, MalformedProxyVariablesAreReported) {
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string message;
    };
    const Case cases[] = {
        {{{"http_proxy", "http://exa mple:3128"}}, "Invalid HTTP proxy URL: http://exa mple:3128"},
        {{{"HTTPS_PROXY", "ftp://proxy.local"}}, "Invalid HTTPS proxy URL: ftp://proxy.local"},
        // The HTTP proxy is checked first; it also stands in for the missing HTTPS one.
        {{{"HTTP_PROXY", " http:// "}}, "Invalid HTTP proxy URL: http://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScopedEnv env;
        for (const auto& [name, value] : c.env) env.set(name, value);
        // Both arguments are empty, so neither a timeout nor default headers are set and the proxy
        // variable is the only thing that can fail.
        Result<base::http::Client> built = build_http_client(std::nullopt, std::nullopt);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), c.message);
        ASSERT_TRUE(built.error().cause());

        // default_http_client cannot fail; its requests do, saying why.
        std::shared_ptr<HttpClient> client = default_http_client();
        const std::string url = provider().url("/v1/x");
        Result<HttpResponse> response = run(client->post(url, {}, json::object(), rt::CancellationToken()));
        ASSERT_FALSE(response);
        // The outer message is the ordinary one for a failed send. The proxy's message sits deeper
        // in the chain, so a caller that logs only message() does not see it.
        EXPECT_EQ(response.error().message(), "Failed to send request to " + url);
        EXPECT_NE(response.error().chain().find(c.message), std::string::npos) << response.error().chain();
    }
    // The URL is plain http, yet even the case with only a bad HTTPS proxy sends nothing: one
    // malformed variable disables the whole client.
    EXPECT_TRUE(provider().requests().empty());
}

TEST_F(ProviderHttpTest, BuiltClientsCarryTheirDefaultHeadersAndTimeOut) {
    // The first answer comes at once, the second after ten minutes, far beyond the 200 ms limit
    // given to the client below.
    provider().enqueue(json::parse(R"([{"body": "ok"}, {"delay_ms": 600000}])"));
    Result<base::http::Client> client = build_http_client(200ms, HttpHeaders{{"Mcp-Session-Id", "s1"}});
    ASSERT_TRUE(client) << client.error().chain();
    base::http::Request request;
    request.url = provider().url("/mcp");
    Result<base::http::Response> response = run(client->send(request));
    ASSERT_TRUE(response) << response.error().chain();
    json sent = provider().requests()[0]["headers"];
    // Headers are recorded as pairs of name and value, so this finds the default header only with
    // its exact spelling and value.
    EXPECT_NE(std::find(sent.begin(), sent.end(), json::array({"Mcp-Session-Id", "s1"})), sent.end()) << sent.dump();

    Result<base::http::Response> slow = run(client->send(request));
    ASSERT_FALSE(slow);
    // The kind lets callers tell a timeout from other failures without reading the message.
    EXPECT_EQ(slow.error().kind(), ErrorKind::timed_out);
}

// The retry driver over the real HTTP layer, as the provider clients' streaming set-up uses it.
rt::Task<Result<StreamingHttpResponse>> streaming_with_retry(std::shared_ptr<HttpClient> client, std::string url,
                                                             std::vector<std::chrono::nanoseconds>* waits) {
    RetryConfig config;
    // With a base of zero the computed back-off is zero as well, so any longer wait in the list
    // must come from the server.
    config.base_delay_ms = 0;
    const json body = json::object();
    // Captures by reference, which works because the locals live in this coroutine's frame and the
    // frame lasts until the awaited retry loop has finished.
    auto attempt = [&]() -> rt::Task<AttemptOutcome<StreamingHttpResponse>> {
        Result<StreamingHttpResponse> response = co_await client->post_streaming(url, {}, body, rt::CancellationToken());
        // No answer at all ends the loop at once; only statuses that the config lists are tried
        // again.
        if (!response) co_return AttemptOutcome<StreamingHttpResponse>::fatal(std::move(response).error());
        std::uint16_t status = normalize_status(response->status);
        // Success moves the response out with its live stream, so the body is still unread when
        // the caller gets it.
        if (status >= 200 && status <= 299) co_return AttemptOutcome<StreamingHttpResponse>::success(std::move(*response));
        if (is_retryable_status(config, status)) {
            co_return AttemptOutcome<StreamingHttpResponse>::retryable(status, response->error_body,
                                                                       parse_retry_after(response->retry_after));
        }
        co_return AttemptOutcome<StreamingHttpResponse>::fatal(Error("fatal status"));
    };
    // Notes the requested wait and returns at once, so a delay of 120 s costs the test no time.
    // The vector belongs to the caller and must outlive the task.
    RetrySleep sleep = [waits](std::chrono::nanoseconds d) -> rt::Task<void> {
        waits->push_back(d);
        co_return;
    };
    auto retrying = with_retry(config, attempt, sleep);
    co_return co_await std::move(retrying);
}

// Three answers lead to two waits and three requests: 429, then 503, then the stream that is
// returned.
TEST_F(ProviderHttpTest, RetryDriverRepeatsTheRequestAfterTheServersDelay) {
    provider().enqueue(json::parse(R"([
        {"status": 429, "headers": [["Retry-After", "120"]], "body": "slow down"},
        {"status": 503, "body": "busy"},
        {"status": 200, "chunks": ["done"]}])"));
    std::vector<std::chrono::nanoseconds> waits;
    Result<StreamingHttpResponse> response =
        run(streaming_with_retry(default_http_client(), provider().url("/v1/retry"), &waits));
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(run(collect(response->body_stream)).bytes, "done");
    // The server's 120 s is used as given, above the 30 s cap; then the back-off of base 0.
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{120s, 0s}));
    json recorded = provider().requests();
    ASSERT_EQ(recorded.size(), 3u);
    // The third attempt must send the same body as the first.
    EXPECT_EQ(recorded[0]["body"], recorded[2]["body"]);
}

TEST(HttpBodyStreamInMemory, PassesItemsThroughUnchanged) {
    std::vector<Result<std::string>> items;
    items.emplace_back(std::string("a"));
    // The error comes back without a "Stream error: " prefix: that text is added for HTTP reads,
    // not by the stream type.
    items.emplace_back(Error("as given"));
    HttpBodyStream body = HttpBodyStream::from_items(std::move(items));
    Collected got = run(collect(body));
    EXPECT_EQ(got.bytes, "a");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), "as given");

    // A stream made without a source is already at its end, so reading it does not wait.
    HttpBodyStream empty;
    EXPECT_FALSE(run(empty.next()));
}

// Without waiting: nothing yet, then each piece in order, then the end once every sender is gone.
TEST(HttpBodyStreamInMemory, TryNextTellsNothingYetFromTheEnd) {
    // The capacity of 4 leaves room for both pieces, so try_send cannot fail here for lack of
    // space.
    auto [tx, rx] = rt::channel<Result<std::string>>(4);
    HttpBodyStream body = HttpBodyStream::from_receiver(std::move(rx));
    // The outer optional is empty because the sender still exists and more may follow; a reader
    // must not take this for the end.
    EXPECT_FALSE(body.try_next());
    ASSERT_TRUE(tx.try_send(std::string("a")));
    ASSERT_TRUE(tx.try_send(std::string("b")));
    std::optional<std::optional<Result<std::string>>> first = body.try_next();
    ASSERT_TRUE(first && *first && **first);
    EXPECT_EQ(***first, "a");
    // next and try_next draw from the same queue, so mixing them keeps the order and loses
    // nothing.
    std::optional<Result<std::string>> second = run(body.next());
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "b");
    EXPECT_FALSE(body.try_next());
    { auto gone = std::move(tx); }
    // The sender was moved into a variable that died with its block. That closes the channel, and
    // the answer changes from "nothing yet" to "end".
    std::optional<std::optional<Result<std::string>>> end = body.try_next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    HttpBodyStream empty;
    std::optional<std::optional<Result<std::string>>> nothing = empty.try_next();
    // A stream without a source reports the end at once, so a polling reader stops instead of
    // trying forever.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

// A value counts when it is valid UTF-8 and not blank after trimming. The second variable is
// looked at when the first is unset or fails this, and it is trimmed in the same way.
TEST(FirstNonEmptyEnv, TakesTheFirstUsableValueTrimmed) {
    struct Case {
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, "second", "second"},
        {" first\t", "second", "first"},
        {"  ", " second ", "second"},
        {"\t\n", std::nullopt, std::nullopt},
        {"\xFF\xFE", "ok", "ok"},                        // not valid UTF-8
        {"\xE3\x80\x80v\xE3\x80\x80", std::nullopt, "v"},  // U+3000 is white space
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.value_or("<unset>") + " / " + c.second.value_or("<unset>"));
        ScopedEnv env;
        // An empty optional unsets the variable, so a value already present in the environment
        // cannot take part in the case.
        env.set("ZELVOR_TEST_FIRST", c.first).set("ZELVOR_TEST_SECOND", c.second);
        EXPECT_EQ(first_non_empty_env("ZELVOR_TEST_FIRST", "ZELVOR_TEST_SECOND"), c.expected);
    }
}

// "/v1" goes only as a whole last segment: "/v10" and "/v1/compat" stay. Repeated suffixes are
// removed together, so "/v1/v1" leaves nothing. In "/v1//v1//" the doubled slash separates the
// two, so just the last one is dropped and the result ends in "/v1".
TEST(NormalizeBaseUrl, DropsTrailingSlashesAndVersionSuffixes) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"https://api.example.com/v1/", "https://api.example.com"},
        {"https://api.example.com/v1/v1", "https://api.example.com"},
        {"https://api.example.com/v1//v1//", "https://api.example.com/v1"},
        {"https://open.example.com/api/v1", "https://open.example.com/api"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"https://api.example.com/v1/compat", "https://api.example.com/v1/compat"},
        {"https://api.example.com/v10", "https://api.example.com/v10"},
        {"https://api.example.com", "https://api.example.com"},
        {"", ""},
        {"///", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_base_url(c.input), c.expected);
    }
}

}  // namespace
}  // namespace zelvor::core::llm
