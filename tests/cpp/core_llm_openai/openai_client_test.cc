// The OpenAI-compatible and Zhipu clients against the loopback fake provider.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base_http/fake_provider_process.h"
#include "core/llm/openai_client.h"
#include "core/llm/zhipu_client.h"
#include "core_llm_openai/stream_events.h"

namespace zelvor::core::llm {
namespace {

using testing::render;
using testing::render_all;
using testing::usage_text;
using zelvor::testing::FakeProviderProcess;

// Each header becomes its own [name, value] array rather than an object member, because an
// nlohmann object sorts its keys and holds each name once. The recorded requests use the same
// shape, so the Zhipu test can search them for a whole pair.
nlohmann::json header_list(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [name, value] : pairs) out.push_back(nlohmann::json::array({name, value}));
    return out;
}

// The body goes out as given, with no check that it is JSON, so the failure cases can also send
// HTML or broken text under a JSON content type.
nlohmann::json json_answer(std::string body, int status = 200) {
    return {{"status", status}, {"headers", header_list({{"Content-Type", "application/json"}})}, {"body", std::move(body)}};
}

// An event-stream answer written to the connection one byte at a time.
nlohmann::json sse_answer(std::string body) {
    return {{"headers", header_list({{"Content-Type", "text/event-stream"}})}, {"body", std::move(body)}, {"chunk_size", 1}};
}

// The blank line is what ends an event in the stream format. The data must stay on one line, since
// a line break inside it would need a "data:" prefix of its own.
std::string sse_event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

std::string content_event(std::string_view text) {
    // The text is pasted into the JSON without escaping, so it must not hold quotes, backslashes
    // or control characters.
    return sse_event(R"({"id":"chatcmpl-7","object":"chat.completion.chunk","model":"served","choices":[{"index":0,"delta":{"content":")" +
                 std::string(text) + R"("},"finish_reason":null}]})");
}

// The end marker is not JSON, so the client has to recognise it before parsing the data.
const std::string kDoneEvent = sse_event("[DONE]");

// Runs a call to its end from this (non-runtime) thread and gives the call's own result.
template <class T>
base::Result<T> run(rt::Task<base::Result<T>> task) {
    // The outer result says whether the runtime could run the task, the inner one whether the call
    // itself worked. Either error comes back as one plain result, so tests check once: a 400
    // answer arrives through the inner layer.
    base::Result<base::Result<T>> out = rt::block_on(std::move(task));
    if (!out) return std::move(out).error();
    return std::move(*out);
}

// A spawned streaming call's result, waited for at most 30 s ("operation timed out" otherwise).
base::Result<StreamReceiver> join_call(rt::JoinHandle<base::Result<StreamReceiver>>& call) {
    // Three results are nested here: run strips the one from block_on, the check below takes the
    // one from the timeout and the join, and what remains is the call's own. The time limit turns
    // a call that ignores its cancellation into a failed test instead of a hang.
    base::Result<base::Result<StreamReceiver>> joined = run(rt::with_timeout(std::chrono::seconds(30), call.join()));
    if (!joined) return std::move(joined).error();
    return std::move(*joined);
}

// Taking the receiver by value moves it into the coroutine frame, so it lives as long as the loop
// does. The loop ends only when recv gives an empty optional, that is when the channel closes;
// tests whose server keeps the connection open therefore wrap this in a timeout.
rt::Task<std::vector<StreamEvent>> collect(StreamReceiver receiver) {
    std::vector<StreamEvent> out;
    while (std::optional<StreamEvent> e = co_await receiver.recv()) out.push_back(std::move(*e));
    co_return out;
}

// Other levels are left out, so a test can compare the complete list, order included, without
// being upset by debug or error entries.
std::vector<std::string> warn_and_info_messages(const base::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const base::log::Event& e : sink.events()) {
        if (e.level == base::log::Level::warn || e.level == base::log::Level::info) out.push_back(e.message);
    }
    return out;
}

// Polls until `pred` holds; false after a bound far beyond what any run needs.
template <class Pred>
bool eventually(Pred pred) {
    // 1500 rounds of 20 ms give about 30 s, the same limit as join_call. The predicate may run
    // many times, so it must be repeatable and leave the state it looks at unchanged.
    for (int i = 0; i < 1500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// All tests of the suite share one fake provider process. A test first queues its scripted
// answers, then runs a client against them from the test thread, and last reads back the recorded
// requests. The queue is used up one answer per request, so retries and consecutive calls take
// their answers in the order queued.
class OpenAiClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    // The process outlives each test, so its state has to be cleared here. The tests count
    // requests from zero and name the first connection as 0 in wait_for_disconnect.
    void SetUp() override { fake_->reset(); }

    FakeProviderProcess& fake() { return *fake_; }
    // The address the client is expected to build from the base URL in make_client; error texts
    // and response metadata are compared with it.
    std::string url() { return fake_->url("/v1/chat/completions"); }

    OpenAiClient make_client() {
        // The base ends in a slash while the expected path is /v1/chat/completions, so each test
        // here also relies on the client joining the two without doubling the slash.
        OpenAiClient client = OpenAiClient("sk-test", "gpt-test").with_base_url(fake_->url("/v1/"));
        // Retries without a server-given delay happen at once, logged as "retrying in 0ns". A
        // Retry-After header still sets a real wait.
        client.retry_config.base_delay_ms = 0;
        return client;
    }

    // Streams "go" through a fresh client and takes every event until the channel closes.
    base::Result<std::vector<StreamEvent>> stream_go() {
        OpenAiClient client = make_client();
        const std::vector<Message> messages = {Message::user("go")};
        // The empty tools list is a temporary that lives to the end of this full expression. That
        // is long enough because run finishes the call inside it; a spawned call needs a named
        // list instead.
        auto receiver = run(client.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
        // Only a failure before the stream starts comes back as an error. A later one is delivered
        // as an event, so the caller finds it at the end of a successful list.
        if (!receiver) return std::move(receiver).error();
        return rt::block_on(collect(std::move(*receiver)));
    }

    static FakeProviderProcess* fake_;
};

FakeProviderProcess* OpenAiClientTest::fake_ = nullptr;

// nlohmann reads a brace list as an object only if every element is a two-element list starting
// with a string. So {"path"} under "required" becomes the array ["path"], while the doubled braces
// under "properties" make an object.
const std::vector<ToolDefinition> kTools = {
    {"read", "Read a file", {{"type", "object"}, {"required", {"path"}}, {"properties", {{"path", {{"type", "string"}}}}}}}};

// One call covers the whole mapping in both directions: a conversation with a system prompt, tool
// calls, tool results and images goes out, and an answer with text, tool calls and cached tokens
// comes back.
TEST_F(OpenAiClientTest, CompleteSendsTheExactBodyAndMapsTheAnswer) {
    OpenAiClient client = make_client();
    // 0.5 is exact in binary, so it prints as 0.5 in the body. A value such as 0.1f could show
    // extra digits once widened to double, and the body is compared as text.
    client.temperature = 0.5f;
    client.max_tokens = 100;
    client.headers = {{"X-Session-Id", "s-1"}};

    Message assistant;
    assistant.role = "assistant";
    // The text and both calls share one assistant message on the wire. The input objects are sent
    // as JSON text inside a string, hence the escaped quotes in the expected arguments.
    assistant.content = {ContentBlock::Text{"checking"},
                         ContentBlock::ToolUse{"call_1", "read", {{"path", "a.txt"}}},
                         ContentBlock::ToolUse{"call_2", "read", {{"path", "b.txt"}}}};
    Message results;
    results.role = "user";
    // Both results sit in one user message here but leave as two separate "tool" messages, each
    // tied to its call by tool_call_id. The true on the second result leaves no trace in the
    // expected body.
    results.content = {ContentBlock::ToolResult{"call_1", std::string("A"), false},
                       ContentBlock::ToolResult{"call_2", std::string("B"), true}};
    Message image_only;
    image_only.role = "user";
    image_only.content = {ContentBlock::Image{ImageSource{"base64", "image/gif", "R0lG"}}};
    // The attachment is raw bytes and gets encoded: 01 02 becomes "AQI=". The image block already
    // holds base64 and passes through unchanged. The empty text of the attachment message is still
    // sent as a text part after the image, while the image-only message gets no text part.
    const std::vector<Message> messages = {Message::user("hi"), assistant, results,
                                           Message::user_with_attachments("", {Attachment{"\x01\x02", "image/png"}}),
                                           image_only};

    // The answer carries several edge cases at once: an empty reasoning_content, a tool call whose
    // arguments are an empty string, and a second choice that must not reach the result.
    fake().enqueue(json_answer(
        R"({"id":"chatcmpl-1","object":"chat.completion","created":0,"model":"served","choices":[)"
        R"({"index":0,"message":{"role":"assistant","content":"Done.","reasoning_content":"","tool_calls":[)"
        R"({"id":"t1","type":"function","function":{"name":"read","arguments":"{\"path\":\"c.txt\"}"}},)"
        R"({"id":"t2","type":"function","function":{"name":"read","arguments":""}}]},"finish_reason":"tool_calls"},)"
        R"({"index":1,"message":{"content":"second choice"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14,"prompt_tokens_details":{"cached_tokens":3}}})"));

    base::Result<LlmResponse> response = run(client.complete(messages, std::string("be brief"), kTools));
    ASSERT_TRUE(response) << response.error().chain();

    nlohmann::json requests = fake().requests();
    // The size has to be asserted before indexing, because operator[] on a non-const nlohmann
    // array grows it with nulls instead of failing.
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/v1/chat/completions");
    // The recorded body is a JSON string, so this compares text, not structure: member order and
    // spacing count. The members are in alphabetical order, which is how nlohmann objects keep
    // their keys.
    EXPECT_EQ(request["body"],
              R"({"max_tokens":100,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"},)"
              R"({"content":"checking","reasoning_content":"","role":"assistant","tool_calls":[)"
              R"({"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"id":"call_1","type":"function"},)"
              R"({"function":{"arguments":"{\"path\":\"b.txt\"}","name":"read"},"id":"call_2","type":"function"}]},)"
              R"({"content":"A","role":"tool","tool_call_id":"call_1"},{"content":"B","role":"tool","tool_call_id":"call_2"},)"
              R"({"content":[{"image_url":{"url":"data:image/png;base64,AQI="},"type":"image_url"},{"text":"","type":"text"}],"role":"user"},)"
              R"({"content":[{"image_url":{"url":"data:image/gif;base64,R0lG"},"type":"image_url"}],"role":"user"}],)"
              R"("model":"gpt-test","temperature":0.5,"tools":[{"function":{"description":"Read a file","name":"read",)"
              R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}]})");
    // Names and values are compared exactly, letter case included, so the lower-case content-type
    // below is part of what is checked.
    auto has_header = [&](std::string_view name, std::string_view value) {
        for (const auto& h : request["headers"]) {
            if (h[0] == name && h[1] == value) return true;
        }
        return false;
    };
    EXPECT_TRUE(has_header("Authorization", "Bearer sk-test"));
    EXPECT_TRUE(has_header("X-Session-Id", "s-1"));
    EXPECT_TRUE(has_header("content-type", "application/json"));

    // Only the first choice is mapped, text before tool calls. The empty arguments of t2 turn into
    // an empty object, and the empty reasoning_content is kept as "" rather than dropped.
    EXPECT_EQ(base::json::write(response->message),
              R"({"role":"assistant","content":[{"type":"text","text":"Done."},)"
              R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"c.txt"}},)"
              R"({"type":"tool_use","id":"t2","name":"read","input":{}}],"reasoning_content":""})");
    // In order: 10 prompt, 4 completion, 14 total and 3 cached tokens; the fifth value stays
    // empty.
    EXPECT_EQ(response->usage, (TokenUsage{10, 4, 14, 3, std::nullopt}));
    EXPECT_EQ(response->stop_reason, "tool_calls");
    ASSERT_TRUE(response->meta);
    EXPECT_EQ(response->meta->provider, "openai");
    EXPECT_EQ(response->meta->request_model, "gpt-test");
    EXPECT_EQ(response->meta->request_url, url());
    EXPECT_EQ(response->meta->response_id, "chatcmpl-1");
    EXPECT_EQ(response->meta->response_model, "served");
    EXPECT_EQ(response->meta->response_object, "chat.completion");
    // A whole answer has no first-token time, whereas the streaming test expects one. Times differ
    // from run to run, so only their presence is checked.
    EXPECT_FALSE(response->meta->first_token_ms);
    EXPECT_TRUE(response->meta->duration_ms);
}

TEST_F(OpenAiClientTest, StreamingSendsStreamMembersAndReadsAByteAtATimeBody) {
    OpenAiClient client = make_client();
    // The tool call comes in two pieces matched by index, with id and name only in the first: {"pa
    // and th":"x"} join to {"path":"x"}. The opening chunk has empty content and must give no
    // event. Usage follows the finish reason in a chunk whose choices are empty, so the client
    // cannot close the answer at finish_reason.
    const std::string body =
        sse_event(R"({"id":"chatcmpl-7","object":"chat.completion.chunk","model":"served","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})") +
        content_event("Hel") + content_event("lo \u00e9\u2713") +
        sse_event(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"read","arguments":"{\"pa"}}]}}]})") +
        sse_event(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"x\"}"}}]}}]})") +
        sse_event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
        sse_event(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})") + kDoneEvent;
    fake().enqueue(sse_answer(body));

    const std::vector<Message> messages = {Message::user("go")};
    // The call returns once the response has started; the events are read afterwards through the
    // receiver.
    base::Result<StreamReceiver> receiver =
        run(client.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
    ASSERT_TRUE(receiver) << receiver.error().chain();
    base::Result<std::vector<StreamEvent>> events = rt::block_on(collect(std::move(*receiver)));
    ASSERT_TRUE(events);

    // Temperature, max_tokens and tools were not set, and they are absent from the body rather
    // than sent as null or empty.
    EXPECT_EQ(fake().requests()[0]["body"],
              R"({"messages":[{"content":"go","role":"user"}],"model":"gpt-test","stream":true,"stream_options":{"include_usage":true}})");
    // Each piece is passed on as it arrives, and Done then repeats the whole message: the two
    // texts merged into one block, the arguments parsed, and usage and stop reason taken from two
    // different chunks.
    EXPECT_EQ(render_all(*events),
              (std::vector<std::string>{
                  "text:Hel", "text:lo \u00e9\u2713", "start:c1/read", R"(input:{"pa)", R"(input:th":"x"})",
                  R"(done:{"role":"assistant","content":[{"type":"text","text":")" "Hello \u00e9\u2713" R"("},)"
                  R"({"type":"tool_use","id":"c1","name":"read","input":{"path":"x"}}]} )" +
                      usage_text(5, 6, 11) + " stop=tool_calls"}));
    // std::get throws if the last event is not Done, which also fails the test. The reference
    // points into events, which must stay alive while it is used.
    const LlmResponseMeta& meta = *std::get<StreamEvent::Done>(events->back()).response.meta;
    EXPECT_EQ(meta.provider, "openai");
    EXPECT_EQ(meta.request_url, url());
    EXPECT_EQ(meta.response_id, "chatcmpl-7");
    EXPECT_TRUE(meta.first_token_ms);
    EXPECT_TRUE(meta.duration_ms);
}

// Three answers serve three attempts of a single call: the 503 has no Retry-After and is retried
// at once, the 429 asks for 0.05 s, logged as 50ms, and the third opens the stream. The 4 in
// "attempt 1/4" counts the first try as well as the retries.
TEST_F(OpenAiClientTest, RetriesRetryableStatusesAndHonoursRetryAfterWhenStreaming) {
    OpenAiClient client = make_client();
    fake().enqueue(nlohmann::json::array(
        {json_answer("busy", 503),
         {{"status", 429}, {"headers", header_list({{"Retry-After", "0.05"}})}, {"body", "slow down"}},
         sse_answer(content_event("ok") + kDoneEvent)}));

    // The sink is created before the call so that it is there for the retry messages.
    base::log::CaptureSink sink;
    const std::vector<Message> messages = {Message::user("go")};
    base::Result<StreamReceiver> receiver =
        run(client.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
    ASSERT_TRUE(receiver) << receiver.error().chain();
    base::Result<std::vector<StreamEvent>> events = rt::block_on(collect(std::move(*receiver)));
    ASSERT_TRUE(events);
    // front() on an empty vector is undefined, so this check has to stop the test first.
    ASSERT_FALSE(events->empty());
    EXPECT_EQ(render(events->front()), "text:ok");
    EXPECT_EQ(fake().requests().size(), 3u);
    // The server's delay takes the place of the (zero) back-off.
    EXPECT_EQ(warn_and_info_messages(sink),
              (std::vector<std::string>{"LLM API request failed with 503 Service Unavailable (attempt 1/4), retrying in 0ns",
                                        "LLM API request failed with 429 Too Many Requests (attempt 2/4), retrying in 50ms",
                                        "LLM API request succeeded after 2 retries"}));
}

TEST_F(OpenAiClientTest, CompleteHonoursRetryAfterToo) {
    OpenAiClient client = make_client();
    fake().enqueue(nlohmann::json::array(
        {{{"status", 429}, {"headers", header_list({{"Retry-After", "0.05"}})}, {"body", "slow down"}},
         json_answer(R"({"choices":[{"message":{"content":"ok"}}],"usage":{}})")}));
    base::log::CaptureSink sink;
    const std::vector<Message> messages = {Message::user("go")};
    base::Result<LlmResponse> response = run(client.complete(messages, std::nullopt, {}));
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->text(), "ok");
    // An empty usage object is accepted: the three main counts become 0, while the optional ones
    // stay empty instead of turning into 0.
    EXPECT_EQ(response->usage, (TokenUsage{0, 0, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(warn_and_info_messages(sink),
              (std::vector<std::string>{"LLM API request failed with 429 Too Many Requests (attempt 1/4), retrying in 50ms",
                                        "LLM API request succeeded after 1 retries"}));
}

// One row of the error table. Each row runs through complete(), and through the streamed call as
// well where streaming_too is set. The texts are views, so they must point to storage that
// outlives the table, as string literals do.
struct FailureCase {
    std::string_view name;
    nlohmann::json answers;       // scripted responses, in order
    std::string_view error;       // "{url}" stands for the request URL
    // Counts the attempts the server saw, so it shows whether the answer was retried.
    std::size_t requests = 1;
    bool streaming_too = false;   // the streamed call fails the same way
    // Left empty for answers that arrived with status 200 but could not be used, since those
    // errors carry no status.
    std::optional<std::uint16_t> answered;  // the status the error says the server answered with
};

// The table is built on first use and then shared. 400 and 599 end after one request, so not every
// 5xx status is retried, while 503 followed by 529 uses up both attempts. "usage" must be present
// and not null, though {} is enough: the "no choices" row gets through parsing and fails only
// afterwards.
const std::vector<FailureCase>& failure_cases() {
    static const std::vector<FailureCase> cases = {
        {"bad request", nlohmann::json::array({json_answer("bad request body", 400)}),
         "OpenAI API error at {url} (400 Bad Request): bad request body", 1, true, 400},
        {"unknown status phrase", nlohmann::json::array({json_answer("?", 599)}),
         "OpenAI API error at {url} (599 <unknown status code>): ?", 1, true, 599},
        {"retries used up", nlohmann::json::array({json_answer("b1", 503), json_answer("b2", 529)}),
         "LLM API request failed after 2 attempts. Last status: 529 <unknown status code> Body: b2", 2, true, 529},
        {"not json", nlohmann::json::array({json_answer("<html>oops</html>")}), "Failed to parse OpenAI response"},
        {"trailing text", nlohmann::json::array({json_answer(R"({"choices":[],"usage":{}} x)")}), "Failed to parse OpenAI response"},
        {"no usage", nlohmann::json::array({json_answer(R"({"choices":[{"message":{"content":"x"}}]})")}),
         "Failed to parse OpenAI response"},
        {"null usage", nlohmann::json::array({json_answer(R"({"choices":[{"message":{"content":"x"}}],"usage":null})")}),
         "Failed to parse OpenAI response"},
        {"content as parts",
         nlohmann::json::array({json_answer(R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}],"usage":{}})")}),
         "Failed to parse OpenAI response"},
        {"tool call without id",
         nlohmann::json::array({json_answer(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"n","arguments":"{}"}}]}}],"usage":{}})")}),
         "Failed to parse OpenAI response"},
        {"arguments as an object",
         nlohmann::json::array({json_answer(R"({"choices":[{"message":{"tool_calls":[{"id":"i","function":{"name":"n","arguments":{}}}]}}],"usage":{}})")}),
         "Failed to parse OpenAI response"},
        {"duplicated member", nlohmann::json::array({json_answer(R"({"choices":[],"choices":[],"usage":{}})")}),
         "Failed to parse OpenAI response"},
        {"provider error object with a success status",
         nlohmann::json::array({json_answer(R"({"error":{"message":"quota","type":"insufficient_quota"}})")}),
         "Failed to parse OpenAI response"},
        {"no choices", nlohmann::json::array({json_answer(R"({"choices":[],"usage":{}})")}), "No choices"},
    };
    return cases;
}

std::string fill_url(std::string_view text, const std::string& url) {
    std::string out(text);
    // Only the first placeholder is replaced, 5 being the length of "{url}". A text without one
    // comes back unchanged.
    if (std::size_t at = out.find("{url}"); at != std::string::npos) out.replace(at, 5, url);
    return out;
}

TEST_F(OpenAiClientTest, StatusesAndMalformedAnswersGiveTheirErrors) {
    const std::vector<Message> messages = {Message::user("go")};
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        for (bool streaming : {false, true}) {
            if (streaming && !c.streaming_too) continue;
            SCOPED_TRACE(streaming ? "streaming" : "complete");
            // This clears the request count and any unused answers of the previous run; otherwise
            // the count checked at the end would add up across the cases.
            fake().reset();
            fake().enqueue(c.answers);
            OpenAiClient client = make_client();
            // One retry means two attempts, just what the "retries used up" row needs: b1 is
            // dropped and the error quotes b2, the last body.
            client.retry_config.max_retries = 1;
            // The two calls return different result types, so the error is copied out here and the
            // checks below serve both.
            std::optional<base::Error> error;
            if (streaming) {
                auto got = run(client.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
                if (!got) error = got.error();
            } else {
                auto got = run(client.complete(messages, std::nullopt, {}));
                if (!got) error = got.error();
            }
            // A failed assertion leaves the whole test, so later rows do not run; the EXPECT
            // checks below let them go on.
            ASSERT_TRUE(error) << "the call succeeded";
            EXPECT_EQ(error->message(), fill_url(c.error, url()));
            EXPECT_EQ(answered_status(*error), c.answered);
            // The message is the same for all malformed answers, so only the cause tells what was
            // wrong with the JSON.
            if (c.error == "Failed to parse OpenAI response") {
                EXPECT_FALSE(error->causes().empty()) << "the JSON error is kept as the cause";
            }
            EXPECT_EQ(fake().requests().size(), c.requests);
        }
    }
}

// The first client still has retries left with no back-off, so the single recorded request shows
// that a broken connection is handled differently from a retryable status.
TEST_F(OpenAiClientTest, TransportFailuresAreNotRetried) {
    const std::vector<Message> messages = {Message::user("go")};
    // A body cut short: the whole answer cannot be read.
    fake().enqueue(nlohmann::json{{"body", R"({"choices":[],"usage":{}})"}, {"cut_after", 5}, {"chunked", false}});
    OpenAiClient client = make_client();
    ::testing::internal::CaptureStderr();
    // Only 5 of the 25 body bytes arrive, although the response itself had started.
    auto cut = run(client.complete(messages, std::nullopt, {}));
    // The capture is ended before any assertion can leave the test, or stderr would stay
    // redirected. GoogleTest also allows only one stderr capture at a time, so this must come
    // before the next one starts.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cut);
    EXPECT_NE(err.find("[DEBUG] HTTP error: " + cut.error().chain() + "\n"), std::string::npos) << err;
    EXPECT_EQ(fake().requests().size(), 1u);

    // Nothing listening.
    OpenAiClient nowhere = OpenAiClient("k", "m").with_base_url("http://127.0.0.1:1");
    ::testing::internal::CaptureStderr();
    // This base URL has no path, yet the expected address below ends in /v1/chat/completions, so
    // the client adds the /v1 itself.
    auto refused = run(nowhere.complete(messages, std::nullopt, {}));
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to send request to http://127.0.0.1:1/v1/chat/completions");
    EXPECT_NE(err.find("[DEBUG] HTTP error: Failed to send request to "), std::string::npos) << err;

    // The streamed call puts its own "HTTP request failed: " in front of the transport's message,
    // unlike complete() above.
    auto streamed = run(nowhere.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(),
              "HTTP request failed: Failed to send streaming request to http://127.0.0.1:1/v1/chat/completions");
    EXPECT_FALSE(streamed.error().causes().empty()) << "the transport error stays as the cause";
}

TEST_F(OpenAiClientTest, StreamCutShortByATransportErrorEndsWithoutDone) {
    // The connection drops before the announced length: a truncated answer must not pass for a whole one.
    const std::string body = content_event("Hel") + content_event("lo") + content_event("never seen");
    // The cut falls 10 bytes into the third event, after two whole ones. The reader gets the start
    // of an event it can never finish and must not pass on.
    fake().enqueue(nlohmann::json{{"headers", header_list({{"Content-Type", "text/event-stream"}})},
                                  {"body", body},
                                  {"chunked", false},
                                  {"cut_after", content_event("Hel").size() + content_event("lo").size() + 10}});
    base::log::CaptureSink sink;
    auto events = stream_go();
    ASSERT_TRUE(events) << events.error().chain();
    // Two texts and one failure are expected. The assertion also guards the fixed indexes below.
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ(render_all(*events)[1], "text:lo");
    EXPECT_TRUE(render((*events)[2]).starts_with("failed:")) << render((*events)[2]);
    EXPECT_NE(render((*events)[2]).find("transfer closed"), std::string::npos) << render((*events)[2]);
    bool logged_error = false;
    for (const base::log::Event& e : sink.events()) {
        if (e.level == base::log::Level::error && e.message.starts_with("Stream error: ")) logged_error = true;
        // A stream that merely stops without its end marker has its buffered answer finalized,
        // with this warning. A transport error must not take that path, or the cut answer would
        // look complete.
        EXPECT_NE(e.message, "OpenAI-compatible stream ended without [DONE]; finalizing buffered response");
    }
    EXPECT_TRUE(logged_error);
}

// The end marker still follows the error object, so the exact event list also shows that nothing
// read after the error produces a Done.
TEST_F(OpenAiClientTest, ErrorObjectInTheStreamEndsItWithoutDone) {
    struct Case {
        const char* error;
        const char* failed;  // the Failed event's text: the provider's message without the client's key
        const char* logged;
    };
    // The second message names the client's own key twice, and both places must be replaced, not
    // just the first. A null in the last column leaves out the log check for that row.
    const Case cases[] = {
        {R"({"error":{"message":"Rate limit reached for requests","type":"requests","param":null,"code":"rate_limit_exceeded"}})",
         "failed:Rate limit reached for requests", "Stream error: Rate limit reached for requests"},
        {R"({"error":{"message":"Key sk-test was revoked, sk-test is unknown","type":"invalid_request_error"}})",
         "failed:Key [REDACTED] was revoked, [REDACTED] is unknown", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // No reset is needed between the rows, because each call uses up the one answer queued for
        // it.
        fake().enqueue(sse_answer(content_event("partial") + sse_event(c.error) + kDoneEvent));
        base::log::CaptureSink sink;
        auto events = stream_go();
        ASSERT_TRUE(events) << events.error().chain();
        EXPECT_EQ(render_all(*events), (std::vector<std::string>{"text:partial", c.failed}));
        if (c.logged == nullptr) continue;
        bool logged = false;
        for (const base::log::Event& e : sink.events()) {
            if (e.level == base::log::Level::error && e.message == c.logged) logged = true;
        }
        EXPECT_TRUE(logged);
    }
}

TEST_F(OpenAiClientTest, DoneMarkerClosesAConnectionTheServerKeepsOpen) {
    // The server sends both events and then holds the connection open, so the client cannot rely
    // on the end of the body to know that the answer is complete.
    nlohmann::json chunks = nlohmann::json::array({content_event("hi"), kDoneEvent});
    fake().enqueue({{"headers", header_list({{"Content-Type", "text/event-stream"}})}, {"chunks", chunks}, {"hang", true}});
    OpenAiClient client = make_client();
    const std::vector<Message> messages = {Message::user("go")};
    auto receiver = run(client.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
    ASSERT_TRUE(receiver) << receiver.error().chain();
    // The receiver is kept: the connection closes because the end marker was read, not because
    // nobody listens, and the channel ends right after Done.
    base::Result<std::vector<StreamEvent>> events =
        run(rt::with_timeout(std::chrono::seconds(30), collect(std::move(*receiver))));
    ASSERT_TRUE(events) << events.error().chain();
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(render((*events)[0]), "text:hi");
    EXPECT_TRUE(std::holds_alternative<StreamEvent::Done>((*events)[1]));
    // The server sees the disconnect although it never closed its side, so the client must have
    // ended the connection.
    EXPECT_TRUE(fake().wait_for_disconnect(0));
}

TEST_F(OpenAiClientTest, CancellationBeforeTheHeadFailsTheCall) {
    OpenAiClient client = make_client();
    const std::vector<Message> messages = {Message::user("go")};

    // Already cancelled: nothing is sent.
    rt::CancellationToken early;
    // The token is cancelled before the call begins, so the empty request list below shows that it
    // is checked before connecting.
    early.cancel();
    auto refused = run(client.complete_streaming(messages, std::nullopt, {}, early));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HTTP request cancelled");
    EXPECT_TRUE(fake().requests().empty());

    // Cancelled while the server holds back its head.
    fake().enqueue(nlohmann::json{{"delay_ms", 60000}, {"body", "late"}});
    // The 60 s delay is longer than the 30 s limit of join_call, so a call that waited for the
    // server would fail the join instead of passing late.
    rt::CancellationToken cancel;
    // The spawned call borrows the messages and the tools until it is joined.
    const std::vector<ToolDefinition> no_tools;
    rt::JoinHandle<base::Result<StreamReceiver>> call =
        rt::spawn(client.complete_streaming(messages, std::nullopt, no_tools, cancel));
    // Waiting for the request to arrive puts the cancellation after sending; without it, this
    // could repeat the already-cancelled case above.
    ASSERT_TRUE(fake().wait_for_requests(1));
    cancel.cancel();
    base::Result<StreamReceiver> joined = join_call(call);
    ASSERT_FALSE(joined);
    // The cancellation may be reported by the call itself or come wrapped from the transport, so
    // both wordings are accepted.
    const std::string message = joined.error().message();
    EXPECT_TRUE(message == "HTTP request cancelled" || message == "HTTP request failed: HTTP streaming request cancelled")
        << message;
    EXPECT_TRUE(fake().wait_for_disconnect(0));
}

TEST_F(OpenAiClientTest, CancellationDuringARetryWaitEndsTheCallAtOnce) {
    OpenAiClient client = make_client();
    // 300 s is far beyond the 30 s limit of join_call, so the test can pass only if the
    // cancellation interrupts the wait.
    fake().enqueue({{"status", 429}, {"headers", header_list({{"Retry-After", "300"}})}, {"body", "later"}});
    base::log::CaptureSink sink;
    const std::vector<Message> messages = {Message::user("go")};
    rt::CancellationToken cancel;
    // The spawned call borrows the messages and the tools until it is joined.
    const std::vector<ToolDefinition> no_tools;
    rt::JoinHandle<base::Result<StreamReceiver>> call =
        rt::spawn(client.complete_streaming(messages, std::nullopt, no_tools, cancel));
    // The log line shows that the 429 has been handled and the retry scheduled. Cancelling earlier
    // could hit the request itself and test something else.
    ASSERT_TRUE(eventually([&] {
        for (const std::string& m : warn_and_info_messages(sink)) {
            if (m.ends_with("retrying in 300s")) return true;
        }
        return false;
    }));
    cancel.cancel();
    base::Result<StreamReceiver> joined = join_call(call);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), "HTTP request cancelled");
    // A second request would mean that the call went on to its next attempt despite the
    // cancellation.
    EXPECT_EQ(fake().requests().size(), 1u);
}

// A stream that keeps sending one event every 50 ms for ten seconds, then holds the connection open.
nlohmann::json slow_stream(std::size_t events) {
    // Each chunk is one whole event. The ten seconds hold for 200 events at 50 ms each; with a
    // count of 1 the server falls silent right after the first.
    nlohmann::json chunks = nlohmann::json::array();
    for (std::size_t i = 0; i < events; ++i) chunks.push_back(content_event("x"));
    return {{"headers", header_list({{"Content-Type", "text/event-stream"}})},
            {"chunks", chunks},
            {"delay_ms", 50},
            {"hang", true}};
}

TEST_F(OpenAiClientTest, DroppingTheReceiverStopsReadingAndClosesTheConnection) {
    fake().enqueue(slow_stream(200));
    OpenAiClient client = make_client();
    const std::vector<Message> messages = {Message::user("go")};
    auto receiver = run(client.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
    ASSERT_TRUE(receiver) << receiver.error().chain();
    {
        // Moving the receiver into this block ties its lifetime to the closing brace, so the drop
        // happens at a known point while the server is still sending.
        StreamReceiver held = std::move(*receiver);
        auto first = rt::block_on(held.recv());
        // recv gives a result around an optional: the first test rules out an error, the second a
        // closed channel. Only then may the event be reached with two dereferences.
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(render(**first), "text:x");
    }  // dropped here, long before the server is through
    EXPECT_TRUE(fake().wait_for_disconnect(0));
}

TEST_F(OpenAiClientTest, CancellingAfterTheHeadStopsTheStream) {
    fake().enqueue(slow_stream(1));  // one event, then silence with the connection open
    OpenAiClient client = make_client();
    const std::vector<Message> messages = {Message::user("go")};
    rt::CancellationToken cancel;
    // The token still governs the stream after this call has returned, so the caller keeps it to
    // stop the reading later.
    auto receiver = run(client.complete_streaming(messages, std::nullopt, {}, cancel));
    ASSERT_TRUE(receiver) << receiver.error().chain();
    StreamReceiver held = std::move(*receiver);
    // Receiving one event first shows that the stream is running, so the cancellation below meets
    // a reader waiting on a silent connection.
    auto first = rt::block_on(held.recv());
    ASSERT_TRUE(first && *first);
    cancel.cancel();
    // The task ends, so the channel closes without Done instead of waiting on the silent server.
    base::Result<std::vector<StreamEvent>> rest = run(rt::with_timeout(std::chrono::seconds(30), collect(std::move(held))));
    ASSERT_TRUE(rest) << rest.error().chain();
    // A cancelled stream just closes: neither a Done nor a failure event is delivered, so a
    // consumer must not count on a final event.
    EXPECT_TRUE(rest->empty());
    EXPECT_TRUE(fake().wait_for_disconnect(0));
}

// The Zhipu client is run through a whole answer, a streamed one and an error, to show that path,
// key and provider name are its own on each route.
TEST_F(OpenAiClientTest, ZhipuUsesItsPathAndProviderName) {
    ZhipuClient zhipu("zk", "glm-4");
    // The address is set on the inner client directly, so it has to be normalized here by hand. It
    // has no path of its own; the client adds /api/paas/v4/chat/completions.
    zhipu.inner().base_url = normalize_base_url(fake().url("/"));
    zhipu.inner().retry_config.base_delay_ms = 0;
    const std::string zhipu_url = fake().url("/api/paas/v4/chat/completions");
    const std::vector<Message> messages = {Message::user("go")};

    // The answers are used in this order, so the three calls below must keep it: whole, streamed,
    // then refused.
    fake().enqueue(nlohmann::json::array({json_answer(R"({"choices":[{"message":{"content":"whole"}}],"usage":{}})"),
                                          sse_answer(content_event("streamed") + kDoneEvent),
                                          json_answer("no key", 401)}));
    auto whole = run(zhipu.complete(messages, std::nullopt, {}));
    ASSERT_TRUE(whole) << whole.error().chain();
    EXPECT_EQ(whole->meta->provider, "zhipu");
    EXPECT_EQ(whole->meta->request_url, zhipu_url);

    auto receiver = run(zhipu.complete_streaming(messages, std::nullopt, {}, rt::CancellationToken()));
    ASSERT_TRUE(receiver) << receiver.error().chain();
    auto events = rt::block_on(collect(std::move(*receiver)));
    ASSERT_TRUE(events && !events->empty());
    EXPECT_EQ(std::get<StreamEvent::Done>(events->back()).response.meta->provider, "zhipu");

    auto failed = run(zhipu.complete(messages, std::nullopt, {}));
    ASSERT_FALSE(failed);
    // The error text keeps the "OpenAI API error" wording for Zhipu too; only the address tells
    // the two apart.
    EXPECT_EQ(failed.error().message(), "OpenAI API error at " + zhipu_url + " (401 Unauthorized): no key");

    nlohmann::json requests = fake().requests();
    // Three calls made three requests, so the 401 was not retried.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request["path"], "/api/paas/v4/chat/completions");
        // The search compares whole [name, value] pairs, so the name's letter case and the
        // complete value must both match.
        EXPECT_TRUE(std::find(request["headers"].begin(), request["headers"].end(),
                              nlohmann::json::array({"Authorization", "Bearer zk"})) != request["headers"].end());
    }
    // Index 1 is the streamed call; its body has the same form as the OpenAI one, with only the
    // model changed.
    EXPECT_EQ(requests[1]["body"],
              R"({"messages":[{"content":"go","role":"user"}],"model":"glm-4","stream":true,"stream_options":{"include_usage":true}})");
}

}  // namespace
}  // namespace zelvor::core::llm
