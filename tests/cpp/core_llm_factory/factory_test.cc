/*
 * Checks which client create_client_with_config builds from an LlmConfig and which settings end up
 * in it. The first suite sends one real request per provider name to a fake provider process, so
 * the client's class, the path on the wire, the reported name and the factory's log line are
 * compared for the same call. The second suite sends nothing: it copies the fields of a built
 * client into one common struct and compares them with a table. The fake provider is reset for
 * each name, because the test reads the recorded request at index 0.
 */
#include "core/llm/factory.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base_http/fake_provider_process.h"
#include "base_http/scoped_env.h"
#include "core/llm/anthropic_client.h"
#include "core/llm/openai_client.h"
#include "core/llm/zhipu_client.h"

namespace zelvor::core::llm {
namespace {

using base::Result;
using json = nlohmann::json;
using testing::FakeProviderProcess;
using testing::ScopedEnv;

// Runs a call on the runtime and waits for it; a hang fails the test instead of stalling it.
template <typename T>
Result<T> call(rt::Task<Result<T>> task) {
    // block_on adds the outer Result, and its failure is thrown, which gtest reports as a failed
    // test. The inner Result goes back to the caller, so an error of the call itself, a timeout
    // included, shows up in the caller's own assertion.
    auto bounded = rt::with_timeout(std::chrono::seconds(60), std::move(task));
    Result<Result<T>> out = rt::block_on(std::move(bounded));
    if (!out) throw std::runtime_error(out.error().chain());
    return std::move(*out);
}

// Builds a script entry for the fake provider. The body is dumped to a string because the script
// takes it as text to send, not as nested JSON.
json whole(const json& body, int status = 200) {
    return {{"status", status}, {"headers", json::array({json::array({"Content-Type", "application/json"})})},
            {"body", body.dump()}};
}

// The smallest chat completion these tests need; it answers both the OpenAI and the Zhipu cases.
const json kChatAnswer = json::parse(R"({"id":"chatcmpl-1","object":"chat.completion","created":0,"model":"m",
    "choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
// The Anthropic client reads a different shape, with content blocks and its own usage names, so it
// gets an answer of its own.
const json kMessagesAnswer = json::parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
    "content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");

// The expected client class of a case. It selects both the scripted answer and the checks in the
// switch, so a new kind needs both.
enum class Kind { openai, zhipu, anthropic };

// Keeps one provider process from suite set-up to tear-down. The proxy variables are unset before
// each test, since a proxy configured on the machine would otherwise catch the requests meant for
// the fake provider. SetUp does not reset the provider; the test does that for each case.
class ClientFactoryRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) env_.set(name, std::nullopt);
    }

    ScopedEnv env_;
    static inline FakeProviderProcess* provider_ = nullptr;
};

// The table also fixes the reported name: OpenAI-compatible and Anthropic clients repeat the
// configured name, so "gpt" stays "gpt" and "claude" stays "claude", while "glm" and "bigmodel"
// both report "zhipu".
TEST_F(ClientFactoryRequests, ProviderNamesChooseTheClientAndTheNameItReports) {
    FakeProviderProcess& provider = *provider_;
    struct Case {
        std::string name;
        Kind kind;
        std::string reported;
        bool unknown;  // logged as an unknown provider
    };
    // A name that matches nothing still gets a working client: it falls back to the
    // OpenAI-compatible one and keeps its exact spelling, leading blank included.
    const Case cases[] = {
        {"openai", Kind::openai, "openai", false},     {"gpt", Kind::openai, "gpt", false},
        {"glm", Kind::zhipu, "zhipu", false},          {"zhipu", Kind::zhipu, "zhipu", false},
        {"bigmodel", Kind::zhipu, "zhipu", false},     {"claude", Kind::anthropic, "claude", false},
        {"anthropic", Kind::anthropic, "anthropic", false},
        // Exact names only: no case folding, no trimming.
        {"Claude", Kind::openai, "Claude", true},      {"OpenAI", Kind::openai, "OpenAI", true},
        {" openai", Kind::openai, " openai", true},    {"deepseek", Kind::openai, "deepseek", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.name + "'");
        provider.reset();
        provider.enqueue(whole(c.kind == Kind::anthropic ? kMessagesAnswer : kChatAnswer));
        // Set up before the client is built, so that a line logged during creation is caught.
        base::log::CaptureSink logs;
        // A trailing "/v1" of the base is removed before the client's own path is added.
        std::shared_ptr<LlmClient> client =
            create_client_with_config(LlmConfig(c.name, "m", "key").with_base_url(provider.url("/v1")));
        Result<LlmResponse> response = call(client->complete({Message::user("hi")}, std::nullopt, {}));
        ASSERT_TRUE(response) << response.error().chain();
        ASSERT_TRUE(response->meta);
        EXPECT_EQ(response->meta->provider, c.reported);

        // The base ends in "/v1", yet the expected paths hold it once for OpenAI and Anthropic and
        // not at all for Zhipu.
        const std::string path = provider.requests()[0]["path"];
        switch (c.kind) {
            case Kind::openai:
                EXPECT_TRUE(std::dynamic_pointer_cast<OpenAiClient>(client));
                EXPECT_EQ(path, "/v1/chat/completions");
                break;
            case Kind::zhipu:
                EXPECT_TRUE(std::dynamic_pointer_cast<ZhipuClient>(client));
                EXPECT_EQ(path, "/api/paas/v4/chat/completions");
                break;
            case Kind::anthropic:
                EXPECT_TRUE(std::dynamic_pointer_cast<AnthropicClient>(client));
                EXPECT_EQ(path, "/v1/messages");
                break;
        }
        std::vector<std::string> infos;
        for (const base::log::Event& e : logs.events()) {
            if (e.target == "zelvor_code_core::llm::factory" && e.level == base::log::Level::info) infos.push_back(e.message);
        }
        // Comparing the whole list means a known name must log no such line and an unknown name
        // exactly one.
        EXPECT_EQ(infos, c.unknown ? std::vector<std::string>{"Using OpenAI-compatible client for provider '" + c.name + "'"}
                                   : std::vector<std::string>{});
    }
}

// What one client ends up with, whatever its kind.
struct Applied {
    std::string base_url;
    // Empty when the client sends no temperature of its own, which differs from a temperature of
    // zero.
    std::optional<float> temperature;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::uint64_t> thinking_budget;          // Anthropic only
    std::map<std::string, std::string> headers;            // OpenAI-compatible only
    std::uint32_t max_retries = 0;
    std::vector<std::uint16_t> retryable_statuses;
};

// Each cast gives null for a client of another class, so the first match decides. A Zhipu client
// is read through the OpenAI client it wraps. Slots that belong to another kind get a fixed empty
// value.
Applied applied(const std::shared_ptr<LlmClient>& client) {
    auto from_openai = [](const OpenAiClient& c) {
        return Applied{c.base_url, c.temperature, c.max_tokens, std::nullopt, c.headers,
                       c.retry_config.max_retries, c.retry_config.retryable_statuses};
    };
    if (auto c = std::dynamic_pointer_cast<OpenAiClient>(client)) return from_openai(*c);
    if (auto c = std::dynamic_pointer_cast<ZhipuClient>(client)) return from_openai(c->inner());
    auto c = std::dynamic_pointer_cast<AnthropicClient>(client);
    // A client class not handled here stops the test instead of being compared as an empty struct.
    if (!c) throw std::runtime_error("unknown client kind");
    return Applied{c->base_url, c->temperature, c->max_tokens, c->thinking_budget, {},
                   c->retry_config.max_retries, c->retry_config.retryable_statuses};
}

// Clients are built but never called, so the public URLs in the table are compared as text only.
TEST(ClientFactory, AppliesEachSettingOnlyWhereItsClientTakesIt) {
    auto config = [](std::string provider) {
        LlmConfig c(std::move(provider), "m", "key");
        // "X-Session" starts as "stale" so that the table can show the session id "s-1" replacing
        // it.
        c.headers = {{"X-Team", "a"}, {"X-Session", "stale"}};
        c.temperature = 0.7f;
        c.thinking_budget = 1024;
        return std::move(c).with_session_id_header("X-Session").with_session_id("s-1");
    };
    const std::vector<std::uint16_t> defaults = {429, 500, 502, 503, 529};
    LlmConfig plain_openai = config("openai");
    plain_openai.max_tokens = 100;
    LlmConfig no_temperature = config("anthropic");
    // The switch must win over the 0.7 that config has already set.
    no_temperature.disable_temperature = true;
    // An explicit empty retry setting has to arrive as given and not give way to the defaults of 3
    // retries and five statuses.
    no_temperature.retry_config = RetryConfig{{}, 0, 0, 0};
    LlmConfig id_without_header("gpt", "m", "k");
    id_without_header.session_id = "s-2";
    LlmConfig header_without_id("gpt", "m", "k");
    header_without_id.session_id_header = "X-Session";
    LlmConfig zhipu_elsewhere = config("glm").with_base_url("https://proxy.example/v1/");

    struct Case {
        std::string name;
        LlmConfig config;
        Applied expected;
    };
    // None of the Anthropic configs sets max_tokens, so 8192 comes from that client; the Zhipu
    // case, built by the same lambda, stays empty.
    const Case cases[] = {
        {"OpenAI-compatible: headers with the session id winning, no thinking budget", plain_openai,
         {"https://api.openai.com", 0.7f, 100u, std::nullopt, {{"X-Team", "a"}, {"X-Session", "s-1"}}, 3, defaults}},
        {"a session id without a header name adds nothing", id_without_header,
         {"https://api.openai.com", std::nullopt, std::nullopt, std::nullopt, {}, 3, defaults}},
        {"a header name without a session id adds nothing", header_without_id,
         {"https://api.openai.com", std::nullopt, std::nullopt, std::nullopt, {}, 3, defaults}},
        {"Zhipu: base URL replaced, no headers", zhipu_elsewhere,
         {"https://proxy.example", 0.7f, std::nullopt, std::nullopt, {}, 3, defaults}},
        {"Anthropic: thinking budget, 8192 tokens kept, no headers", config("claude"),
         {"https://api.anthropic.com", 0.7f, 8192u, 1024u, {}, 3, defaults}},
        {"temperature switched off; retries switched off", no_temperature,
         {"https://api.anthropic.com", std::nullopt, 8192u, 1024u, {}, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Applied got = applied(create_client_with_config(c.config));
        EXPECT_EQ(got.base_url, c.expected.base_url);
        EXPECT_EQ(got.temperature, c.expected.temperature);
        EXPECT_EQ(got.max_tokens, c.expected.max_tokens);
        EXPECT_EQ(got.thinking_budget, c.expected.thinking_budget);
        EXPECT_EQ(got.headers, c.expected.headers);
        EXPECT_EQ(got.max_retries, c.expected.max_retries);
        EXPECT_EQ(got.retryable_statuses, c.expected.retryable_statuses);
    }
}

}  // namespace
}  // namespace zelvor::core::llm
