/*
 * Checks the Anthropic client from both ends: the bytes it sends and what it makes of the answers.
 * Most tests queue scripted responses on a fake provider process, run a call to its end with
 * call() or run(), then compare the result, the recorded requests and sometimes the captured log.
 * The request body tests need no server; they compare the text built from kept message and system
 * texts with a body rendered from nothing. The provider is shared state within a test, so loops
 * that count requests reset it before queueing the next script.
 */
#include "core/llm/anthropic_client.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base_http/fake_provider_process.h"
#include "base_http/scoped_env.h"
#include "core_llm_anthropic/anthropic_test_support.h"
#include "support/system_prompts.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;
using testing::FakeProviderProcess;
using testing::ScopedEnv;
using namespace anthropic_test;

// Fixture for the tests that need a server; provider() comes from the base suite and is the
// process that plays scripts and records requests. The key and model given here, "sk-test" and
// "claude-test", reappear in the expected headers, bodies and metadata below, so changing them
// means changing those texts too.
class AnthropicClientTest : public FakeProviderSuite {
protected:
    // A client against the fake provider that retries at once.
    std::shared_ptr<AnthropicClient> client() {
        auto c = std::make_shared<AnthropicClient>("sk-test", "claude-test");
        // The base is given with a version segment and a trailing slash on purpose: requests must
        // still arrive at "/v1/messages". The stream tests pass an address without a path and
        // expect the same result, so both spellings are covered.
        c->with_base_url(provider().url("/v1/"));
        // With a base of zero the back-off between attempts is zero as well, so cases that use up
        // four attempts finish at once. The Retry-After test sets its own value over this one.
        c->retry_config.base_delay_ms = 0;
        return c;
    }
    // Full address as the client should report it, both in error texts and in the response
    // metadata.
    std::string messages_url() { return provider().url("/v1/messages"); }
};

// Script for one complete JSON answer. Headers are a list of name and value pairs, and the body is
// dumped to a string because the provider sends it as text.
json whole(const json& body, int status = 200) {
    return {{"status", status}, {"headers", json::array({json::array({"Content-Type", "application/json"})})},
            {"body", body.dump()}};
}

// The counterpart of whole() for streams: the body is already framed event text, so it goes in as
// it is and must not be dumped a second time.
json event_stream(const std::string& body) {
    return {{"status", 200}, {"headers", json::array({json::array({"Content-Type", "text/event-stream"})})}, {"body", body}};
}

// A well-formed answer that tests bend to their needs: content may be any JSON value, even one of
// the wrong shape, and callers erase or overwrite fields of the returned object to get malformed
// variants.
json answer(json content, json usage = {{"input_tokens", 1}, {"output_tokens", 2}}) {
    return {{"id", "msg_1"},        {"type", "message"},       {"role", "assistant"}, {"model", "claude-served"},
            {"content", content},   {"stop_reason", "end_turn"}, {"stop_sequence", nullptr}, {"usage", usage}};
}

// A small stream that runs through to message_stop, which is what makes the client deliver a final
// response. Tests use it when they care about the request or the retries and not about the
// content.
const std::string kShortStream = sse(message_start(1)) + sse(text_start(0)) + sse(text_delta(0, "ok")) +
                                 sse(block_stop(0)) + sse(message_delta("end_turn", 1)) + sse(message_stop());

// The headers the client chose, in order (the transport adds its own around them).
std::vector<std::pair<std::string, std::string>> client_headers(const json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& pair : request["headers"]) {
        std::string name = pair[0];
        // The comparison is case-sensitive, so it relies on the recorded names being lower case.
        // "authorization" is let through although no test expects it: should the client start
        // sending one, the exact header comparison fails instead of missing it.
        if (name == "x-api-key" || name.starts_with("anthropic-") || name == "content-type" || name == "authorization") {
            out.emplace_back(name, pair[1]);
        }
    }
    return out;
}

// Compares whole bodies as strings, so key order, spacing and number format count, not only the
// meaning. Each case sets the client's options, sends the same three messages, and reads back the
// one request the provider recorded.
TEST_F(AnthropicClientTest, SendsExactRequestBodiesWithCachingAndThinking) {
    const json schema = json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
    const std::vector<ToolDefinition> two_tools = {{"read", "Read a file", schema}, {"ls", "List", json::object()}};
    Message assistant;
    assistant.role = "assistant";
    assistant.reasoning_content = "think";
    assistant.content.emplace_back(ContentBlock::ToolUse{"t1", "read", json{{"path", "a"}}});
    const std::vector<Message> conversation = {Message::user("h\u00e9"), assistant,
                                               Message::tool_result("t1", "done", false)};
    // Keys stand in alphabetical order because that is how the JSON objects are written out. The é
    // is expected as plain UTF-8 and not as an escape, and the assistant's reasoning_content
    // travels beside its content list.
    const std::string messages_json =
        R"([{"content":[{"text":"hé","type":"text"}],"role":"user"},)"
        R"({"content":[{"id":"t1","input":{"path":"a"},"name":"read","type":"tool_use"}],"reasoning_content":"think","role":"assistant"},)"
        R"({"content":[{"content":"done","is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"}])";

    struct Case {
        std::string name;
        std::optional<float> temperature;
        std::optional<std::uint64_t> thinking_budget;
        // Left empty, the client's own default stays in force, which the expected bodies show as
        // 8192.
        std::optional<std::uint64_t> max_tokens;
        std::optional<std::string> system;
        std::vector<ToolDefinition> tools;
        bool streaming = false;
        std::string body;
    };
    // The cache marker goes on the system text and on the last tool: with one tool "read" carries
    // it, with two only "ls" does. The temperature is a float widened to double, so 0.7f is
    // written as 0.699999988079071. With a thinking budget the 0.2f of the last case is replaced
    // by 1.0.
    const Case cases[] = {
        {"defaults: no system, no tools, no temperature", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {},
         false, R"({"max_tokens":8192,"messages":)" + messages_json + R"(,"model":"claude-test"})"},
        {"an empty system text is still sent and cached, the single tool too", 0.7f, std::nullopt, std::nullopt,
         std::string(""), {two_tools[0]}, false,
         R"({"max_tokens":8192,"messages":)" + messages_json +
             R"(,"model":"claude-test","system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}],)"
             R"("temperature":0.699999988079071,"tools":[{"cache_control":{"type":"ephemeral"},"description":"Read a file",)"
             R"("input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read"}]})"},
        {"thinking forces temperature 1.0; only the last tool is cached; streaming adds stream", 0.2f, 2048u, 16000u,
         std::string("Be brief."), two_tools, true,
         R"({"max_tokens":16000,"messages":)" + messages_json +
             R"(,"model":"claude-test","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}],)"
             R"("temperature":1.0,"thinking":{"budget_tokens":2048,"type":"enabled"},"tools":[{"description":"Read a file",)"
             R"("input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read"},)"
             R"({"cache_control":{"type":"ephemeral"},"description":"List","input_schema":{},"name":"ls"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the previous case recorded; without it the count of one request below would
        // fail from the second case on.
        provider().reset();
        auto anthropic = client();
        anthropic->temperature = c.temperature;
        anthropic->thinking_budget = c.thinking_budget;
        if (c.max_tokens) anthropic->max_tokens = *c.max_tokens;
        if (c.streaming) {
            provider().enqueue(event_stream(kShortStream));
            Result<StreamReceiver> receiver =
                call(anthropic->complete_streaming(conversation, c.system, c.tools, rt::CancellationToken()));
            ASSERT_TRUE(receiver) << receiver.error().chain();
            // The events do not matter here, but reading to the end lets the exchange finish
            // before the next case resets the provider.
            run(drain(std::move(*receiver)));
        } else {
            provider().enqueue(whole(answer(json::array({{{"type", "text"}, {"text", "ok"}}}))));
            Result<LlmResponse> response = call(anthropic->complete(conversation, c.system, c.tools));
            ASSERT_TRUE(response) << response.error().chain();
        }
        json recorded = provider().requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0]["path"], "/v1/messages");  // the base's trailing "/v1/" is not doubled
        EXPECT_EQ(recorded[0]["body"], c.body);
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"x-api-key", "sk-test"},
            {"anthropic-version", "2023-06-01"},
            {"anthropic-beta", "prompt-caching-2024-07-31"},
            {"content-type", "application/json"}};
        // Vectors are compared, so a changed order, a repeated header or an extra one fails as
        // well as a wrong value.
        EXPECT_EQ(client_headers(recorded[0]), headers);
    }
}

// With a thinking budget the next request of a turn must carry the thinking blocks of the previous
// answer as they came, signatures included, or the provider refuses it.
TEST(AnthropicRequestBody, TextFromKeptPartsIsTheDocumentWrittenAfresh) {
    AnthropicClient client("k", "claude-test");
    std::vector<ToolDefinition> tools = {
        {"read", "Read a file", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
    std::vector<Message> messages = {Message::user("hi")};
    // One client serves the whole sequence, so from the second pass on it can build on texts kept
    // from earlier requests while the system text changes under it. build_request makes the full
    // document, and its dump is the reference the assembled text must match byte for byte.
    for (const auto& system : zelvor::testing::system_prompt_sequence()) {
        SCOPED_TRACE(system ? system->substr(0, 40) : "(none)");
        EXPECT_EQ(client.request_text(messages, system, tools, false),
                  base::json::dump(client.build_request(messages, system, tools)));
        // The list grows after the comparison: the first pass sends one message, the second sends
        // two with the first unchanged, and so on.
        messages.push_back(Message::user("and then"));
    }
}

// Requests of one client as a run makes them: the conversation grows, is cut short and changed in
// the middle, holds every block kind; tools and system text carry cache markers, thinking is on.
TEST(AnthropicRequestBody, KeptMessageTextsGiveTheBodyWrittenAfresh) {
    AnthropicClient client("k", "claude-test");
    client.thinking_budget = 1024;
    const std::vector<ToolDefinition> tools = {{"read", "Read a file", {{"type", "object"}}}, {"ls", "List", json::object()}};
    // The quotes make sure the kept system text is held in escaped form; pasted in raw they would
    // break the JSON.
    const std::optional<std::string> system = "Be brief \"always\".";

    Message thinking;
    thinking.role = "assistant";
    thinking.content = {ContentBlock::Thinking{"Need \u00e9 the file.", "sig=="}, ContentBlock::RedactedThinking{"enc"},
                        ContentBlock::Text{"Reading."}, ContentBlock::ToolUse{"t1", "read", json{{"z", 1}, {"a", {true, nullptr}}}}};
    Message reasoning;
    reasoning.role = "assistant";
    // Present but empty, which is not the same as absent: the kept text and the fresh one must
    // agree on how such a field is written.
    reasoning.reasoning_content = "";
    reasoning.content = {ContentBlock::ToolUse{"t2", "ls", json::object()}};
    // The image data starts with a byte that is not valid UTF-8 by itself, so it cannot stand in a
    // JSON string unencoded. The text part adds a newline and a tab that need escaping.
    const Message png_result = Message::tool_result_with_images("t1", "out \n\t", {{"\x89PNG", "image/png"}}, false);
    // An error result with no text at all, the smallest tool result the renderer meets here.
    const Message failed = Message::tool_result("t2", "", true);
    const Message look = Message::user_with_attachments("look", {{"GIF8", "image/gif"}});

    using Conversation = std::vector<Message>;
    const Conversation grown = {Message::user("hi"), thinking, png_result, reasoning, failed, look};
    Conversation changed = grown;
    // Same position, same tool id, different text: a kept text looked up by position or id alone
    // would send the old result.
    changed[2] = Message::tool_result("t1", "other", false);
    Conversation edited = grown;
    // Only the signature differs, while the thinking text stays the same. A comparison of messages
    // that passed over signatures would reuse the old text and send a signature that no longer
    // belongs to this conversation.
    std::get<ContentBlock::Thinking>(edited[1].content[0]).signature = "sig2==";
    struct Step {
        std::string_view name;
        Conversation messages;
        bool streaming;
    };
    // The order is part of the test, because what one step leaves behind is what the next one
    // starts from. The list grows by a message or two, changes at index 2, then at index 1, goes
    // back, shrinks from six messages to two, is replaced, emptied and filled again. Streaming
    // alternates in between, so the kept parts must not depend on that flag.
    const Step steps[] = {
        {"first message", {grown[0]}, false},
        {"the same again", {grown[0]}, true},
        {"a tool call with thinking", {grown.begin(), grown.begin() + 2}, false},
        {"its image result", {grown.begin(), grown.begin() + 3}, true},
        {"whole", grown, false},
        {"a result changed in the middle", changed, false},
        {"a signature changed", edited, true},
        {"back as it was", grown, false},
        {"cut short", {grown.begin(), grown.begin() + 2}, false},
        {"another conversation", {Message::user("bye")}, true},
        {"empty", {}, false},
        {"the first again", grown, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Copying the client copies its shared pointers, so the copy would read the same kept
        // texts. Both caches are replaced by empty ones to make it render everything anew;
        // otherwise a stale text would show up on both sides and the comparison would still pass.
        AnthropicClient fresh = client;
        fresh.message_texts = std::make_shared<MessageTextCache>();
        fresh.system_texts = std::make_shared<StringTextCache>();
        const std::string sent = client.request_text(step.messages, system, tools, step.streaming);
        EXPECT_EQ(sent, fresh.request_text(step.messages, system, tools, step.streaming));
        // build_request has no streaming argument, so its document can only be compared with the
        // body of a call that does not stream.
        if (!step.streaming) {
            EXPECT_EQ(sent, base::json::dump(client.build_request(step.messages, system, tools)));
        }

        // Every message sent is kept for the next request, and nothing past them.
        EXPECT_EQ(client.message_texts->kept(), step.messages.size());
        for (std::size_t i = 0; i < step.messages.size(); ++i) {
            bool rendered = false;
            // The callback stands in for rendering and runs only when no matching text is held for
            // this position and message. If it stays untouched, the request above left a text that
            // the next request can use.
            client.message_texts->text(i, step.messages[i], [&] {
                rendered = true;
                return std::string();
            });
            EXPECT_FALSE(rendered) << i;
        }
    }
}

// Runs a turn twice, once streamed and once whole, then sends the resulting assistant message back
// with a tool result. Both ways must give the same message in the second request, so a single
// expected text serves for both.
TEST_F(AnthropicClientTest, ThinkingBlocksGoBackUnchangedInTheNextRequest) {
    // Three blocks that fill up in different ways: the thinking block starts empty and gets its
    // text and its signature from separate deltas, the redacted block arrives complete in its
    // start event, and the tool block collects its input from JSON fragments.
    const std::string thinking_stream =
        sse(message_start(5)) +
        sse(json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}}) +
        sse(json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Need the file \u00e9."}}}}) +
        sse(json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "EqQBCkgIARAB+/="}}}}) +
        sse(block_stop(0)) +
        sse(json{{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "redacted_thinking"}, {"data", "EmwKAhgB"}}}}) +
        sse(block_stop(1)) + sse(tool_start(2, "toolu_1", "read")) + sse(json_delta(2, R"({"path":"a"})")) + sse(block_stop(2)) +
        sse(message_delta("tool_use", 9)) + sse(message_stop());
    // Blocks keep their order and the signature keeps its "+", "/" and "=" as they came. No
    // reasoning_content key appears, because the thinking lives in the content list.
    const std::string expected_assistant =
        R"({"content":[{"signature":"EqQBCkgIARAB+/=","thinking":"Need the file é.","type":"thinking"},)"
        R"({"data":"EmwKAhgB","type":"redacted_thinking"},)"
        R"({"id":"toolu_1","input":{"path":"a"},"name":"read","type":"tool_use"}],"role":"assistant"})";
    const json whole_answer = answer(json::parse(
        R"([{"type":"thinking","thinking":"Need the file é.","signature":"EqQBCkgIARAB+/="},{"type":"redacted_thinking","data":"EmwKAhgB"},
            {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}}])"));
    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streamed" : "whole");
        provider().reset();
        auto anthropic = client();
        anthropic->thinking_budget = 1024;
        const std::vector<Message> first_turn = {Message::user("read a")};
        Message assistant;
        if (streaming) {
            provider().enqueue(event_stream(thinking_stream));
            Result<StreamReceiver> receiver = call(anthropic->complete_streaming(first_turn, std::nullopt, {}, rt::CancellationToken()));
            ASSERT_TRUE(receiver) << receiver.error().chain();
            std::vector<StreamEvent> events = run(drain(std::move(*receiver)));
            const LlmResponse* response = final_response(events);
            ASSERT_TRUE(response);
            // Copied out here because the events, and the response with them, end with this
            // branch, while the message is needed for the second turn.
            assistant = response->message;
        } else {
            provider().enqueue(whole(whole_answer));
            Result<LlmResponse> response = call(anthropic->complete(first_turn, std::nullopt, {}));
            ASSERT_TRUE(response) << response.error().chain();
            assistant = response->message;
        }
        // The history as a session keeps it reads back to the same message.
        Result<Message> reread = base::json::read<Message>(base::json::write_pretty(assistant));
        ASSERT_TRUE(reread) << reread.error().chain();
        EXPECT_EQ(*reread, assistant);

        provider().enqueue(whole(answer(json::array({{{"type", "text"}, {"text", "ok"}}}))));
        // Sends the message that went through JSON and not the original, so a loss in saving or
        // loading would show in the request as well.
        const std::vector<Message> second_turn = {first_turn[0], *reread, Message::tool_result("toolu_1", "text of a", false)};
        ASSERT_TRUE(call(anthropic->complete(second_turn, std::nullopt, {})));
        json recorded = provider().requests();
        ASSERT_EQ(recorded.size(), 2u);
        json sent = json::parse(recorded[1]["body"].get<std::string>());
        // Index 1 is the assistant message, between the first user message at 0 and the tool
        // result at 2. Request 1 is the second turn; request 0 was the first.
        EXPECT_EQ(sent["messages"][1].dump(), expected_assistant);
    }
}

// Checks the mapping of a whole answer field by field. The response has to keep what the caller
// asked for apart from what the server reported, which is why the model sent is "claude-test" and
// the model in the answer is "claude-served".
TEST_F(AnthropicClientTest, CompleteMapsTheAnswerOntoTheResponse) {
    struct Case {
        std::string name;
        json body;
        std::vector<ContentBlock> content;
        TokenUsage usage;
        LlmResponseMeta meta;  // duration_ms is checked apart
    };
    // Usage and stop_reason stay in place, since without them the answer would be refused; the
    // three fields erased next may be missing and then become empty metadata.
    json minimal = answer(json::array(), {{"input_tokens", 7}, {"output_tokens", 0}});
    minimal.erase("id");
    minimal.erase("model");
    minimal.erase("type");
    const std::string url = messages_url();
    // The total is input plus output: 100 + 20 gives 120, and the 300 tokens read from the cache
    // are reported separately without being added. When the answer gives no cache figures they
    // stay unset and do not become zero.
    const Case cases[] = {
        {"thinking, redacted thinking, text and tool use kept in order; cache read kept apart from the prompt",
         answer(json::parse(R"([{"type":"thinking","thinking":"hm","signature":"s"},{"type":"redacted_thinking","data":"EmwK"},
                                {"type":"text","text":"Let me look."},
                                {"type":"tool_use","id":"tu_1","name":"read","input":{"path":"a.txt"}}])"),
                {{"input_tokens", 100}, {"output_tokens", 20}, {"cache_read_input_tokens", 300}}),
         {ContentBlock::Thinking{"hm", "s"}, ContentBlock::RedactedThinking{"EmwK"}, ContentBlock::Text{"Let me look."},
          ContentBlock::ToolUse{"tu_1", "read", json{{"path", "a.txt"}}}},
         {100, 20, 120, 300u, std::nullopt},
         {"anthropic", "claude-test", url, "msg_1", "claude-served", "message", std::nullopt, std::nullopt}},
        {"no id, model or type, and no content",
         minimal,
         {},
         {7, 0, 7, std::nullopt, std::nullopt},
         {"anthropic", "claude-test", url, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider().enqueue(whole(c.body));
        // The message list is a temporary that lives to the end of this statement, and call() has
        // finished the request by then. A call that outlives its statement needs named arguments,
        // as in the cancellation test.
        Result<LlmResponse> response = call(client()->complete({Message::user("hi")}, std::nullopt, {}));
        ASSERT_TRUE(response) << response.error().chain();
        EXPECT_EQ(response->message.role, "assistant");
        EXPECT_EQ(response->message.content, c.content);
        // Thinking from the provider goes into the content blocks and must not also be copied into
        // this separate field.
        EXPECT_FALSE(response->message.reasoning_content);
        EXPECT_EQ(response->usage, c.usage);
        EXPECT_EQ(response->stop_reason, "end_turn");
        ASSERT_TRUE(response->meta);
        // A copy, so that the measured time, which differs from run to run, can be cleared after
        // checking that it is there. The rest is then compared as one value.
        LlmResponseMeta meta = *response->meta;
        EXPECT_TRUE(meta.duration_ms);
        meta.duration_ms.reset();
        EXPECT_EQ(meta, c.meta);
    }
}

// Every status and malformed answer gives its exact text; retryable statuses are tried again.
TEST_F(AnthropicClientTest, StatusesAndMalformedAnswersGiveTheirTexts) {
    const std::string url = messages_url();
    const json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
    // The next variants each break one thing in an otherwise good answer, so a failure points at a
    // single rule: a null stop_reason, no usage, content that is an object, a block without a
    // type, and a tool call without input.
    json null_stop = answer(json::array());
    null_stop["stop_reason"] = nullptr;
    json no_usage = answer(json::array());
    no_usage.erase("usage");
    json content_object = answer(json::object());
    json untyped_block = answer(json::parse(R"([{"text":"x"}])"));
    json short_tool = answer(json::parse(R"([{"type":"tool_use","id":"t","name":"n"}])"));

    struct Case {
        std::string name;
        bool streaming;
        json script;
        std::string error;  // empty: the call succeeds
        // Counts the attempts that reached the provider: 1 means the failure was final at once, 4
        // means the first try and three retries.
        std::size_t requests;
    };
    // These answers carry no Retry-After, so the delay comes from the client's back-off, which the
    // fixture set to zero.
    auto text = [](int status, std::string body) {
        return json{{"status", status}, {"body", body}};
    };
    // The bodies of repeated failures differ, so the text proves that the last one is reported:
    // after "a", "b" and "c" the message quotes the fourth body. A malformed answer comes with
    // status 200 and is not retried, since the request itself went through.
    const Case cases[] = {
        {"400 fails at once", false, text(400, R"({"error":"bad"})"),
         "Anthropic API error at " + url + R"( (400 Bad Request): {"error":"bad"})", 1},
        {"401 fails at once when streaming", true, text(401, "no key"),
         "Anthropic API error at " + url + " (401 Unauthorized): no key", 1},
        {"529 is retried until the retries are used up", false, json::array({text(529, "a"), text(529, "b"), text(529, "c"),
                                                                              text(529, "overloaded")}),
         "LLM API request failed after 4 attempts. Last status: 529 <unknown status code> Body: overloaded", 4},
        {"the same when streaming", true, json::array({text(503, "a"), text(503, "b"), text(503, "c"), text(503, "down")}),
         "LLM API request failed after 4 attempts. Last status: 503 Service Unavailable Body: down", 4},
        {"a 500 and then an answer", false, json::array({text(500, "x"), whole(answer(json::array()))}), "", 2},
        {"a 429 and then a stream", true, json::array({text(429, "x"), event_stream(kShortStream)}), "", 2},
        {"not JSON", false, text(200, "<html>"), "Failed to parse Anthropic response", 1},
        {"stop_reason null", false, whole(null_stop), "Failed to parse Anthropic response", 1},
        {"no usage", false, whole(no_usage), "Failed to parse Anthropic response", 1},
        {"content not a list", false, whole(content_object), "Failed to parse Anthropic response", 1},
        {"a block without a type", false, whole(untyped_block), "Failed to parse Anthropic response", 1},
        {"a tool_use block without input", false, whole(short_tool), "Failed to parse Anthropic response", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider().reset();
        // A script may be one response or a list; a list is used up in order, one response for
        // each request.
        provider().enqueue(c.script);
        auto anthropic = client();
        Error error;
        bool ok = false;
        if (c.streaming) {
            Result<StreamReceiver> receiver =
                call(anthropic->complete_streaming({Message::user("hi")}, std::nullopt, {}, rt::CancellationToken()));
            // When streaming, a bad status shows up in this Result, before there is a stream to
            // read. Once a receiver exists, the stream must also run through to a final response.
            ok = receiver.has_value();
            if (ok) {
                EXPECT_TRUE(final_response(run(drain(std::move(*receiver)))));
            } else {
                error = receiver.error();
            }
        } else {
            Result<LlmResponse> response = call(anthropic->complete({Message::user("hi")}, std::nullopt, {}));
            ok = response.has_value();
            if (!ok) error = response.error();
        }
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << error.chain();
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(error.message(), c.error);
            // A malformed answer keeps the parser's reason as its cause.
            if (c.error.starts_with("Failed to parse")) {
                EXPECT_TRUE(error.cause());
            }
        }
        EXPECT_EQ(provider().requests().size(), c.requests);
    }
}

// Tells the two sources of the delay apart by the logged wait. Both call styles run through the
// same cases because each has to honour the header.
TEST_F(AnthropicClientTest, RetriesWaitForRetryAfterWhenTheServerGivesOneStreamedOrWhole) {
    struct Case {
        std::string retry_after;
        std::uint64_t base_delay_ms;  // the back-off, used when Retry-After is refused
        std::string logged_delay;
    };
    // A value in seconds may have a fraction: 0.05 becomes 50ms. 301 is refused and falls back to
    // the back-off, while the cancellation test shows 300 being waited out. A date and a negative
    // number fall back too, and with a base of zero that logs as 0ns.
    const Case cases[] = {
        // A back-off of ten minutes: the call only finishes because Retry-After replaced it.
        {"0.05", 600000, "50ms"},
        {"301", 0, "0ns"},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0, "0ns"},
        {"-5", 0, "0ns"},
    };
    for (const bool streaming : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.retry_after + (streaming ? " streamed" : " whole"));
            provider().reset();
            provider().enqueue(json::array(
                {{{"status", 429}, {"headers", json::array({json::array({"Retry-After", c.retry_after})})}, {"body", "slow"}},
                 streaming ? event_stream(kShortStream) : whole(answer(json::array({{{"type", "text"}, {"text", "ok"}}})))}));
            auto anthropic = client();
            anthropic->retry_config.base_delay_ms = c.base_delay_ms;
            // Has to exist before the call, since the warning is logged while the call is running.
            base::log::CaptureSink logs;
            if (streaming) {
                Result<StreamReceiver> receiver =
                    call(anthropic->complete_streaming({Message::user("hi")}, std::nullopt, {}, rt::CancellationToken()));
                ASSERT_TRUE(receiver) << receiver.error().chain();
                EXPECT_TRUE(final_response(run(drain(std::move(*receiver)))));
            } else {
                Result<LlmResponse> response = call(anthropic->complete({Message::user("hi")}, std::nullopt, {}));
                ASSERT_TRUE(response) << response.error().chain();
                EXPECT_EQ(response->text(), "ok");
            }
            std::vector<std::string> warnings;
            for (const base::log::Event& e : logs.events()) {
                if (e.level == base::log::Level::warn && e.target == "zelvor_code_core::retry") warnings.push_back(e.message);
            }
            // Comparing the whole list also proves that there was exactly one warning. The attempt
            // named is the one that failed, 1 of 4, not the one about to start.
            EXPECT_EQ(warnings, std::vector<std::string>{"LLM API request failed with 429 Too Many Requests (attempt 1/4), "
                                                         "retrying in " + c.logged_delay});
            EXPECT_EQ(provider().requests().size(), 2u);
        }
    }
}

// Covers three moments before a response head is accepted: before sending, while waiting for the
// server, and while waiting between attempts. In each the caller gets an error Result and no
// receiver.
TEST_F(AnthropicClientTest, CancellingBeforeTheHeadEndsTheCallAndTheRequest) {
    auto anthropic = client();
    // Borrowed by the spawned calls below until they finish.
    const std::vector<Message> hi = {Message::user("hi")};
    const std::vector<ToolDefinition> no_tools;

    // A token that already fired: nothing is sent.
    rt::CancellationToken fired;
    fired.cancel();
    Result<StreamReceiver> early = call(anthropic->complete_streaming(hi, std::nullopt, {}, fired));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "HTTP request cancelled");
    EXPECT_TRUE(provider().requests().empty());

    struct Case {
        std::string name;
        json script;
        bool connection_left_open;  // the server is still answering when the token fires
    };
    const Case cases[] = {
        {"waiting for the head", json{{"delay_ms", 600000}, {"body", "never"}}, true},
        // The wait between attempts gives way to the token as well, not only the request itself.
        {"waiting out a Retry-After of five minutes",
         json{{"status", 429}, {"headers", json::array({json::array({"Retry-After", "300"})})}, {"body", "slow"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider().reset();
        provider().enqueue(c.script);
        rt::CancellationToken token;
        // Spawned instead of run to its end, so that this thread is free to fire the token while
        // the call is waiting.
        auto handle = rt::spawn(anthropic->complete_streaming(hi, std::nullopt, no_tools, token));
        // Without this wait the token could fire before anything was sent, and the case would only
        // repeat the one above.
        ASSERT_TRUE(provider().wait_for_requests(1));
        token.cancel();
        auto joined = rt::block_on(handle.join());
        // The call's own Result sits inside two outer layers from the join. Both must hold a value
        // before the double dereference below.
        ASSERT_TRUE(joined && *joined);
        Result<StreamReceiver>& result = **joined;
        ASSERT_FALSE(result);
        // Either side may notice the token first.
        const std::string message = result.error().message();
        EXPECT_TRUE(message == "HTTP request cancelled" ||
                    message == "HTTP request failed: HTTP streaming request cancelled")
            << message;
        // Still one request: cancelling during the wait must not lead to another attempt.
        EXPECT_EQ(provider().requests().size(), 1u);
        if (c.connection_left_open) {
            // In the other case the 429 was already answered in full, so there is no unfinished
            // response whose connection could be seen closing.
            EXPECT_TRUE(provider().wait_for_disconnect(0));
        }
    }
}

TEST_F(AnthropicClientTest, TransportFailuresKeepTheirTexts) {
    auto anthropic = std::make_shared<AnthropicClient>("k", "m");
    // A loopback port where nothing is expected to listen, so connecting fails without any server.
    // The base has no path, yet the expected address includes "/v1/messages".
    anthropic->with_base_url("http://127.0.0.1:1");
    const std::string url = "http://127.0.0.1:1/v1/messages";
    Result<LlmResponse> whole_call = call(anthropic->complete({Message::user("hi")}, std::nullopt, {}));
    ASSERT_FALSE(whole_call);
    EXPECT_EQ(whole_call.error().message(), "Failed to send request to " + url);  // unchanged, cause kept
    EXPECT_TRUE(whole_call.error().cause());

    Result<StreamReceiver> streamed =
        call(anthropic->complete_streaming({Message::user("hi")}, std::nullopt, {}, rt::CancellationToken()));
    ASSERT_FALSE(streamed);
    // The streaming call puts "HTTP request failed: " in front and names the request a streaming
    // one; the whole call reports the plain text. Both keep the underlying failure as cause.
    EXPECT_EQ(streamed.error().message(), "HTTP request failed: Failed to send streaming request to " + url);
    EXPECT_TRUE(streamed.error().cause());  // the connection failure still tells why
}

}  // namespace
}  // namespace zelvor::core::llm
