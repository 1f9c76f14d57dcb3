// Whole runs against the loopback fake provider speaking the OpenAI-compatible wire format:
// streamed tool calls and text, the fallback when a stream cannot start, cancellation mid-stream.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base_http/fake_provider_process.h"
#include "core/llm/openai_client.h"
#include "support/scripted_model.h"
#include "support/temp_tree.h"

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using zelvor::testing::FakeProviderProcess;

// Each header becomes a two-element array, so order and repeated names survive. A bare brace list
// of string pairs would turn into a JSON object in nlohmann and lose both.
nlohmann::json header_list(std::vector<std::pair<std::string, std::string>> pairs) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [name, value] : pairs) out.push_back(nlohmann::json::array({name, value}));
    return out;
}

// One server-sent event: the blank line ends it. dump() without an indent puts the JSON on a
// single line, so the payload cannot break the frame.
std::string data(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// A null finish reason means that more of the answer follows. In the choices value the inner
// braces make one object and the outer pair wraps it in an array of one.
nlohmann::json chunk(nlohmann::json delta, nlohmann::json finish = nullptr) {
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion.chunk"},
            {"model", "served"},
            {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}};
}

// The token counts come in a chunk of their own, with no choices: 12 + 3 = 15 per model call. A
// reader that takes choices[0] without looking would fail here.
nlohmann::json usage_chunk() {
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion.chunk"},
            {"choices", nlohmann::json::array()},
            {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
}

// An event stream written in small pieces, as providers flush it.
nlohmann::json sse(std::string body) {
    // With pieces of seven bytes the first one holds just "data: {", so every event is spread over
    // several pieces and the client has to join them before it can parse anything.
    return {{"headers", header_list({{"Content-Type", "text/event-stream"}})}, {"body", std::move(body)},
            {"chunk_size", 7}};
}

// Only the first delta names the role. The finish reason rides on an empty delta after the text,
// then come the usage chunk and the closing [DONE] line.
std::string text_stream(const std::string& a, const std::string& b) {
    return data(chunk({{"role", "assistant"}, {"content", a}})) + data(chunk({{"content", b}})) +
           data(chunk(nlohmann::json::object(), "stop")) + data(usage_chunk()) + "data: [DONE]\n\n";
}

std::string tool_stream() {
    // The first delta carries the call's id and name; the arguments follow in a second delta that
    // has only the index to say which call they belong to.
    nlohmann::json start = {{"tool_calls",
                             {{{"index", 0},
                               {"id", "call_1"},
                               {"type", "function"},
                               {"function", {{"name", "read"}, {"arguments", ""}}}}}}};
    nlohmann::json args = {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"path\":\"a.txt\"}"}}}}}}};
    return data(chunk(start)) + data(chunk(args)) + data(chunk(nlohmann::json::object(), "tool_calls")) +
           data(usage_chunk()) + "data: [DONE]\n\n";
}

// Runs a real OpenAiClient inside a real AgentLoop, while the server is a fake process and the
// tools are scripted. The process is shared by the suite; workspace, loop and scripted tools are
// new for each test.
class ProviderLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        // The process outlives the single test, so its queue and its record of requests have to
        // start afresh: the tests below count requests and index them from zero.
        fake_->reset();
        auto client = std::make_shared<llm::OpenAiClient>("key", "model-x");
        client->base_url = llm::normalize_base_url(fake_->url("/"));
        // No retries and no waiting: an unexpected failure ends the run at once instead of being
        // hidden by a second try.
        client->retry_config.base_delay_ms = 0;
        client->retry_config.max_retries = 0;
        loop.config = AgentConfig::defaults();
        loop.tool_context = tools::ToolContext(workspace.root());
        loop.llm_client = client;
        // Tool calls end up in this script, whose list of names the test reads. That is why a.txt
        // need not exist in the workspace.
        loop.tool_turn_runner = tools_turn;
    }

    base::Result<AgentResult> run(std::vector<AgentEvent>& events, rt::CancellationToken token = {}) {
        auto [sender, receiver] = rt::channel<AgentEvent>(32);
        // The drain must already be running while the loop works, since the channel holds only 32
        // events. The sender is moved into the loop, so the drain can end once the run lets go of
        // it.
        auto drained = rt::spawn(drain(std::move(receiver)));
        auto result = rt::block_on(
            loop.execute_loop({}, "read a.txt and report", std::string("s1"), std::move(sender), token,
                              std::nullopt, true));
        auto collected = rt::block_on(drained.join());
        // Events are handed over before the result is looked at, so a failed run still shows what
        // it sent.
        if (collected && *collected) events = std::move(**collected);
        if (!result) return std::move(result).error();
        return std::move(*result);
    }

    static FakeProviderProcess* fake_;
    zelvor::testing::TempTree workspace;
    std::shared_ptr<ScriptedToolTurn> tools_turn = std::make_shared<ScriptedToolTurn>();
    AgentLoop loop;
};

FakeProviderProcess* ProviderLoopTest::fake_ = nullptr;

TEST_F(ProviderLoopTest, StreamedToolCallThenAnswer) {
    // One stream for each model call: the first asks for the tool, the second answers once the
    // tool's result has gone back.
    fake_->enqueue(nlohmann::json::array({sse(tool_stream()), sse(text_stream("The file ", "says hello."))}));
    std::vector<AgentEvent> events;
    auto result = run(events);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->text, "The file says hello.");
    EXPECT_EQ(result->tool_calls_count, 1u);
    // Usage is summed over both calls: 15 + 15 = 30.
    EXPECT_EQ(result->usage.total_tokens, 30u);
    EXPECT_EQ(tools_turn->seen, (std::vector<std::string>{"read"}));
    std::string args;
    std::string text;
    // The deltas must add up to the whole: the argument pieces join to valid JSON, and the text
    // pieces to the same answer as the result.
    for (const auto& event : events) {
        if (auto* d = std::get_if<ToolInputDeltaEvent>(&event)) args += d->delta;
        if (auto* t = std::get_if<TextDeltaEvent>(&event)) text += t->text;
    }
    EXPECT_EQ(nlohmann::json::parse(args), (nlohmann::json{{"path", "a.txt"}}));
    EXPECT_EQ(text, "The file says hello.");
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    auto second = nlohmann::json::parse(requests[1]["body"].get<std::string>());
    EXPECT_EQ(second["stream"], true);
    // The second request must end with the tool's result, tied by its id to the call that the
    // first stream announced.
    const auto& messages = second["messages"];
    EXPECT_EQ(messages.back()["role"], "tool");
    EXPECT_EQ(messages.back()["tool_call_id"], "call_1");
}

// What the server receives for one streamed prompt it refuses or keeps failing, with the default
// retries: a refusal is sent once; a retryable status four times per breaker attempt, and never a
// plain request after the server answered the streamed one.
TEST_F(ProviderLoopTest, AServerThatRefusesOrFailsIsAskedOnlyAsOftenAsAnAnswerCanChange) {
    struct Case {
        int status;
        std::size_t requests;
        std::string shown;  // the start of the error the run ends with
    };
    // For the retryable statuses the two numbers in the message multiply: 2 breaker attempts of 4
    // sends each make 8 requests.
    const std::vector<Case> cases = {
        {400, 1, "LLM call failed: OpenAI API error at "},
        {401, 1, "LLM call failed: OpenAI API error at "},
        {403, 1, "LLM call failed: OpenAI API error at "},
        {404, 1, "LLM call failed: OpenAI API error at "},
        {422, 1, "LLM call failed: OpenAI API error at "},
        {429, 8, "LLM circuit breaker triggered: failed after 2 attempt(s): LLM API request failed after 4 attempts"},
        {500, 8, "LLM circuit breaker triggered: failed after 2 attempt(s): LLM API request failed after 4 attempts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case counts its own requests, so none of the case before may remain.
        fake_->reset();
        nlohmann::json answers = nlohmann::json::array();
        // Ten answers are more than the eight requests expected at most, so a surplus request
        // would still be answered and show up in the count.
        for (int i = 0; i < 10; ++i) {
            answers.push_back({{"status", c.status},
                               {"headers", header_list({{"Content-Type", "application/json"}})},
                               {"body", R"({"error":{"message":"no such model"}})"}});
        }
        fake_->enqueue(answers);
        // A new client, because the one from SetUp has its retries switched off. Only the delay is
        // set to zero here; the number of retries stays at its default.
        auto client = std::make_shared<llm::OpenAiClient>("key", "model-x");
        client->base_url = llm::normalize_base_url(fake_->url("/"));
        client->retry_config.base_delay_ms = 0;
        loop.llm_client = client;
        std::vector<AgentEvent> events;
        auto result = run(events);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(c.shown)) << result.error().message();
        // A refusal must pass on the server's own words: the status and the body, unaltered, after
        // the address.
        if (c.requests == 1) {
            EXPECT_NE(result.error().message().find(llm::render_status(static_cast<std::uint16_t>(c.status)) +
                                                    R"(): {"error":{"message":"no such model"}})"),
                      std::string::npos)
                << result.error().message();
        }
        auto requests = fake_->requests();
        EXPECT_EQ(requests.size(), c.requests);
        for (const auto& request : requests) {
            // A request without the field reads as false, so a plain request sent as a fallback
            // would fail here.
            EXPECT_EQ(nlohmann::json::parse(request["body"].get<std::string>()).value("stream", false), true);
        }
    }
}

TEST_F(ProviderLoopTest, CancellationMidStreamEndsTheRunAndClosesTheConnection) {
    // One piece of text and then silence: the stream never finishes by itself, so only the
    // cancellation can end the run.
    nlohmann::json slow = {{"headers", header_list({{"Content-Type", "text/event-stream"}})},
                           {"chunks", {data(chunk({{"role", "assistant"}, {"content", "thinking"}}))}},
                           {"hang", true}};
    fake_->enqueue(slow);
    rt::CancellationToken token;
    // The thread cancels its own copy of the token and the run holds another; copies share one
    // state. The 300 ms give the run time to get into the stream.
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token.cancel();
    });
    std::vector<AgentEvent> events;
    auto started = std::chrono::steady_clock::now();
    auto result = run(events, token);
    // Joined before the first ASSERT: leaving the test early with a joinable thread would
    // terminate the whole process.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Operation cancelled by user");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The error alone does not prove that the connection was dropped, so the server's side is
    // asked as well.
    EXPECT_TRUE(fake_->wait_for_disconnect(0));
    // A cancellation is told through the result only, not as an error event too.
    for (const auto& event : events) EXPECT_FALSE(std::holds_alternative<ErrorEvent>(event));
}

}  // namespace
}  // namespace zelvor::core::agent
