// The bytes each provider client sends, for every kind of content a conversation holds, checked on
// the wire against the loopback fake provider.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/llm/tool_list.h"
#include "base_http/fake_provider_process.h"
#include "core/llm/anthropic_client.h"
#include "core/llm/openai_client.h"
#include "core/llm/zhipu_client.h"

namespace zelvor::core::llm {
namespace {

using nlohmann::json;
using zelvor::testing::FakeProviderProcess;

// Runs a client task to completion on the calling thread and flattens the two layers of Result it
// comes back in. The outer layer reports whether block_on could run the task, the inner one what
// the call itself returned. Callers then have a single Result to check, whichever layer failed.
template <class T>
base::Result<T> run_call(rt::Task<base::Result<T>> task) {
    base::Result<base::Result<T>> out = rt::block_on(std::move(task));
    // The outer error has to be handled before the dereference below, because a failed outer
    // Result holds no inner one to move out.
    if (!out) return std::move(out).error();
    return std::move(*out);
}

// Reads the stream until recv gives an empty optional, which marks its end, and throws the events
// away, since the body tests look at the request and not at the reply. The receiver is taken by
// value so that the coroutine frame owns it across each suspension.
rt::Task<void> drain_events(StreamReceiver receiver) {
    for (;;) {
        std::optional<StreamEvent> event = co_await receiver.recv();
        if (!event) co_return;
    }
}

// Builds one reply for the fake provider's queue: an object with a list of header pairs and the
// body as a plain string.
json scripted(std::string content_type, std::string body) {
    // The explicit json::array calls keep the headers a list of pairs. With bare braces nlohmann
    // would read a pair that starts with a string as a key and its value, and {{"Content-Type",
    // x}} would become an object. The outer braces rely on that same rule to become an object.
    return {{"headers", json::array({json::array({"Content-Type", std::move(content_type)})})}, {"body", std::move(body)}};
}

// The smallest replies the tests use to let a call succeed. The two OpenAI-style ones also answer
// the zhipu client. Only the success of the call is checked, so their text and token counts do not
// affect the expected bodies.
const json kOpenAiWhole = scripted("application/json", R"({"choices":[{"message":{"content":"ok"}}],"usage":{}})");
// Each server-sent event ends with a blank line, hence the doubled newlines. The [DONE] line
// closes the stream.
const json kOpenAiStream = scripted("text/event-stream", "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n");
const json kAnthropicWhole = scripted(
    "application/json",
    R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");
// A message that starts and stops with no content block in between, which is enough for the
// receiver to reach its end.
const json kAnthropicStream = scripted(
    "text/event-stream",
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");

// A conversation with every kind of block: escapes and non-ASCII text, tool calls and their results
// (plain and with images), attachments, an image alone, reasoning and thinking.
std::vector<Message> conversation() {
    Message asked = Message::user("Fix the \"bug\" in caf\u00e9.py\n\tsee \x01 \\ and \u2713");
    // The OpenAI-style bodies put the text in content and the calls in tool_calls, and the
    // Anthropic body keeps one list of blocks. reasoning_content appears in both forms for this
    // message.
    Message assistant;
    assistant.role = "assistant";
    assistant.reasoning_content = "looked around";
    // The OpenAI-style form carries tool input as JSON text inside a JSON string, so backslashes
    // are escaped twice. The pattern \bfoo\b is sent as \\\\bfoo\\\\b there, but as \\bfoo\\b in
    // the Anthropic body, where input is a nested object. Keys are written in sorted order, so
    // limit comes before pattern although it is given second.
    assistant.content = {ContentBlock::Text{"Reading both."}, ContentBlock::ToolUse{"call_1", "read", {{"path", "a.py"}}},
                         ContentBlock::ToolUse{"call_2", "grep", {{"pattern", "\\bfoo\\b"}, {"limit", 5}}}};
    // One user message with two results. The OpenAI-style bodies split it into two messages of
    // role "tool", one for each call id, while the Anthropic body keeps a single user message with
    // two tool_result blocks.
    Message results;
    results.role = "user";
    // The second result mixes text, image and text. The OpenAI-style bodies join the texts with a
    // newline into "match\nmore" and carry neither the image nor the error flag. The Anthropic
    // body keeps the three parts in order, with is_error true.
    results.content = {
        ContentBlock::ToolResult{"call_1", std::string("print(1)\n"), false},
        ContentBlock::ToolResult{"call_2",
                                 ToolResultContentField::Parts{ToolResultContent::Text{"match"},
                                                               ToolResultContent::Image{ImageSource{"base64", "image/png", "iVBO"}},
                                                               ToolResultContent::Text{"more"}},
                                 true}};
    // An Attachment holds raw bytes, which are base64-encoded for the wire: 89 50 4E 47 becomes
    // "iVBORw==" in the Anthropic body. The OpenAI-style bodies send just the text "screenshot"
    // for this result.
    Message shot = Message::tool_result_with_images("call_3", "screenshot", {Attachment{"\x89PNG", "image/png"}}, false);
    // The bytes 01 02 03 are sent as "AQID". In both wire forms the image comes before the text,
    // although the text is the first argument here.
    Message pictured = Message::user_with_attachments("What is this?", {Attachment{"\x01\x02\x03", "image/jpeg"}});
    // A user message without any text. Its OpenAI-style content is still a list, with one
    // image_url part. ImageSource already holds base64 text, so "R0lG" goes out unchanged, as the
    // tail of a data URL or as the data field.
    Message image_only;
    image_only.role = "user";
    image_only.content = {ContentBlock::Image{ImageSource{"base64", "image/gif", "R0lG"}}};
    // The Anthropic body returns the thinking block with its signature and the redacted block with
    // its data. The OpenAI-style bodies leave both out and send "Done." with an empty
    // reasoning_content. That key is absent from the Anthropic body for this message, whose
    // reasoning_content is not set here.
    Message thought;
    thought.role = "assistant";
    thought.content = {ContentBlock::Thinking{"hmm", "sig-1"}, ContentBlock::RedactedThinking{"EmwK"},
                       ContentBlock::Text{"Done."}};
    // The order is part of the contract. The expected bodies list the messages this way, and
    // KeptMessageTextsNeverChangeTheBytes reaches into position 1 and swaps positions 2 and 4.
    return {asked, assistant, results, shot, pictured, image_only, thought};
}

// Three tools that stress different parts of the encoding: a description with quotes, a newline
// and a non-ASCII dash; a schema that has both an integer and a fraction; and a tool with an empty
// description and an empty schema. The last one says json::object() because a default json value
// is null, and the bodies expect {}. As the last tool it also receives the cache_control mark in
// the Anthropic bodies that have tools.
std::vector<ToolDefinition> tool_definitions() {
    return {
        {"read", "Read a file \u2014 \"quoted\"\nsecond line",
         {{"type", "object"},
          {"properties", {{"path", {{"type", "string"}, {"description", "Path, relative"}}}}},
          {"required", {"path"}}}},
        {"grep", "Search",
         {{"type", "object"},
          {"properties", {{"pattern", {{"type", "string"}}}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"default", 0.5}}}}}}},
        {"noop", "", json::object()},
    };
}

// The OpenAI-style bodies send this as a first message of role "system". The Anthropic body has it
// in a top-level system list, as a text block with a cache_control mark.
const std::string kSystem = "You are a helper.\n\n## Rules\n- Say \"hi\"\n\t- caf\u00e9 \u2713";

// Selects which client send_through builds and which scripted reply it queues. openai and zhipu
// share the OpenAI-style replies, and anthropic has its own.
enum class Kind { openai, zhipu, anthropic };

// One way of sending conversation() and the exact body expected for it. The views point at string
// literals, which live for the whole program, so the table owns no memory.
struct BodyCase {
    std::string_view name;
    Kind kind;
    // Chooses complete_streaming over complete, and an event stream over a whole JSON reply. The
    // body changes too: the OpenAI-style ones gain stream and stream_options, the Anthropic one
    // gains stream and, through the budget set in send_through, thinking.
    bool streaming;
    // When false, the call gets an empty optional rather than an empty string, and the body has no
    // system part at all.
    bool with_system;
    // When false, the call gets an empty ToolList, and the body has no tools key rather than an
    // empty list.
    bool with_tools;
    // Compared as text and not as parsed JSON, so key order, escaping, spacing and number format
    // all count.
    std::string_view body;
};

// Holds one fake provider for the whole suite and the helpers that send a request through a real
// client and read back what arrived. A call queues its reply first, then sends, then takes the
// newest recorded request.
class RequestBodyTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the provider process is shared and not
    // started again for each test. The hook is static, which is why fake_ must be static as well.
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    // The provider outlives the single test, so it is reset before each one.
    void SetUp() override { fake_->reset(); }

    // Sends the conversation once through a client of `kind` and gives the body the provider received.
    std::string send(Kind kind, bool streaming, const std::optional<std::string>& system, const ToolList& tools) {
        // Builds the conversation again for each call and passes no client to reuse, so no message
        // object or client is carried over from one table case to the next.
        return send_through(nullptr, kind, streaming, conversation(), system, tools);
    }

    // The same through `reused` when given (a client that sent before), else a new client.
    std::string send_through(std::shared_ptr<LlmClient> reused, Kind kind, bool streaming,
                             const std::vector<Message>& messages, const std::optional<std::string>& system,
                             const ToolList& tools) {
        // With a reused client, kind and streaming only choose the reply to queue. The client
        // keeps its own model, limits and address, so the caller must pass the kind it was built
        // as.
        std::shared_ptr<LlmClient> client = reused;
        if (reused) {
            fake_->enqueue(kind == Kind::anthropic ? (streaming ? kAnthropicStream : kAnthropicWhole)
                                                   : (streaming ? kOpenAiStream : kOpenAiWhole));
        } else if (kind == Kind::anthropic) {
            // The result of with_base_url is dropped here, so the address has to be set on the
            // shared object itself. max_tokens is left alone, and the bodies expect 8192.
            auto anthropic = std::make_shared<AnthropicClient>("sk-a", "claude-x");
            anthropic->with_base_url(fake_->url("/"));
            // The field is a float, and widening 0.7f to double gives the 0.699999988079071 seen
            // in the bodies. Writing 0.7 in an expected body would not match.
            anthropic->temperature = 0.7f;
            // With a thinking budget the expected body has temperature 1.0 in place of the 0.7 set
            // above, plus a thinking object with budget_tokens 1024. The streamed Anthropic cases
            // therefore cover both settings meeting.
            if (streaming) anthropic->thinking_budget = 1024;
            client = anthropic;
            fake_->enqueue(streaming ? kAnthropicStream : kAnthropicWhole);
        } else if (kind == Kind::zhipu) {
            auto zhipu = std::make_shared<ZhipuClient>("sk-z", "glm-x");
            // The settings belong to the client returned by inner(). The address is assigned
            // straight to the field, so it is passed through normalize_base_url by hand. No
            // temperature is set here, and the zhipu bodies have no temperature key.
            zhipu->inner().base_url = normalize_base_url(fake_->url("/"));
            zhipu->inner().max_tokens = 512;
            client = zhipu;
            fake_->enqueue(streaming ? kOpenAiStream : kOpenAiWhole);
        } else {
            // Here with_base_url is chained on a temporary, and the shared client is constructed
            // from its result. The other settings follow on the shared object, so they reach the
            // client that sends.
            auto openai = std::make_shared<OpenAiClient>(OpenAiClient("sk-o", "gpt-x").with_base_url(fake_->url("/v1")));
            openai->temperature = 0.7f;
            openai->max_tokens = 256;
            client = openai;
            fake_->enqueue(streaming ? kOpenAiStream : kOpenAiWhole);
        }
        // A streamed call has two stages: the task gives a receiver, and the events are then read
        // from it. Reading to the end finishes this exchange before the requests are inspected or
        // another call begins.
        if (streaming) {
            base::Result<StreamReceiver> receiver =
                run_call(client->complete_streaming(messages, system, tools, rt::CancellationToken()));
            // EXPECT is used because gtest's ASSERT macros return without a value, which a
            // function returning a string does not allow. The error text is evaluated only when
            // the check fails, so error() is not called on a success. Execution continues after a
            // failure, hence the second test of receiver below.
            EXPECT_TRUE(receiver) << receiver.error().chain();
            if (receiver) (void)rt::block_on(drain_events(std::move(*receiver)));
        } else {
            base::Result<LlmResponse> response = run_call(client->complete(messages, system, tools));
            EXPECT_TRUE(response) << response.error().chain();
        }
        json requests = fake_->requests();
        // Calling back() on an empty array is undefined in nlohmann. The empty string returned
        // instead makes a comparison with an expected body fail normally.
        if (requests.empty()) return "";
        // Lets a test get hold of the client that was built here. It is overwritten by each call
        // that recorded a request, so a test that wants a particular client must copy it before
        // the next call.
        last_client_ = client;
        // The last entry is this call's request, because calls are made one after another. The
        // recorded body is a JSON string, and get returns its decoded text, which is what the
        // table holds.
        return requests.back()["body"].get<std::string>();
    }

    // gtest creates a new fixture object for each test, so this starts out null in each one.
    std::shared_ptr<LlmClient> last_client_;

    static FakeProviderProcess* fake_;
};

FakeProviderProcess* RequestBodyTest::fake_ = nullptr;

// The raw literals are joined by the compiler and are cut at a fixed width, not at tokens:
// "system" is split as "sys" and "tem". Searching for a key can therefore miss it, and an edit
// must keep the joined text exact. Backslashes inside are those of the JSON itself. Keys are
// sorted within each object and there is no space between tokens.
const BodyCase kBodyCases[] = {
    {"openai whole", Kind::openai, false, true, true,
         R"~({"max_tokens":256,"messages":[{"content":"You are a helper.\n\n## Rules\n- Say \"hi\"\n\t- café ✓","role":"sys)~"
         R"~(tem"},{"content":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","role":"user"},{"content":"Reading both.")~"
         R"~(,"reasoning_content":"looked around","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.)~"
         R"~(py\"}","name":"read"},"id":"call_1","type":"function"},{"function":{"arguments":"{\"limit\":5,\"pattern\":\"\\)~"
         R"~(\\bfoo\\\\b\"}","name":"grep"},"id":"call_2","type":"function"}]},{"content":"print(1)\n","role":"tool","tool_)~"
         R"~(call_id":"call_1"},{"content":"match\nmore","role":"tool","tool_call_id":"call_2"},{"content":"screenshot","ro)~"
         R"~(le":"tool","tool_call_id":"call_3"},{"content":[{"image_url":{"url":"data:image/jpeg;base64,AQID"},"type":"ima)~"
         R"~(ge_url"},{"text":"What is this?","type":"text"}],"role":"user"},{"content":[{"image_url":{"url":"data:image/gi)~"
         R"~(f;base64,R0lG"},"type":"image_url"}],"role":"user"},{"content":"Done.","reasoning_content":"","role":"assistan)~"
         R"~(t"}],"model":"gpt-x","temperature":0.699999988079071,"tools":[{"function":{"description":"Read a file — \"quot)~"
         R"~(ed\"\nsecond line","name":"read","parameters":{"properties":{"path":{"description":"Path, relative","type":"st)~"
         R"~(ring"}},"required":["path"],"type":"object"}},"type":"function"},{"function":{"description":"Search","name":"g)~"
         R"~(rep","parameters":{"properties":{"limit":{"default":0.5,"minimum":1,"type":"integer"},"pattern":{"type":"strin)~"
         R"~(g"}},"type":"object"}},"type":"function"},{"function":{"description":"","name":"noop","parameters":{}},"type":)~"
         R"~("function"}]})~"},
    {"openai streamed", Kind::openai, true, true, true,
         R"~({"max_tokens":256,"messages":[{"content":"You are a helper.\n\n## Rules\n- Say \"hi\"\n\t- café ✓","role":"sys)~"
         R"~(tem"},{"content":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","role":"user"},{"content":"Reading both.")~"
         R"~(,"reasoning_content":"looked around","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.)~"
         R"~(py\"}","name":"read"},"id":"call_1","type":"function"},{"function":{"arguments":"{\"limit\":5,\"pattern\":\"\\)~"
         R"~(\\bfoo\\\\b\"}","name":"grep"},"id":"call_2","type":"function"}]},{"content":"print(1)\n","role":"tool","tool_)~"
         R"~(call_id":"call_1"},{"content":"match\nmore","role":"tool","tool_call_id":"call_2"},{"content":"screenshot","ro)~"
         R"~(le":"tool","tool_call_id":"call_3"},{"content":[{"image_url":{"url":"data:image/jpeg;base64,AQID"},"type":"ima)~"
         R"~(ge_url"},{"text":"What is this?","type":"text"}],"role":"user"},{"content":[{"image_url":{"url":"data:image/gi)~"
         R"~(f;base64,R0lG"},"type":"image_url"}],"role":"user"},{"content":"Done.","reasoning_content":"","role":"assistan)~"
         R"~(t"}],"model":"gpt-x","stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071,"to)~"
         R"~(ols":[{"function":{"description":"Read a file — \"quoted\"\nsecond line","name":"read","parameters":{"properti)~"
         R"~(es":{"path":{"description":"Path, relative","type":"string"}},"required":["path"],"type":"object"}},"type":"fu)~"
         R"~(nction"},{"function":{"description":"Search","name":"grep","parameters":{"properties":{"limit":{"default":0.5,)~"
         R"~("minimum":1,"type":"integer"},"pattern":{"type":"string"}},"type":"object"}},"type":"function"},{"function":{")~"
         R"~(description":"","name":"noop","parameters":{}},"type":"function"}]})~"},
    {"openai streamed, no system, no tools", Kind::openai, true, false, false,
         R"~({"max_tokens":256,"messages":[{"content":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","role":"user"},{")~"
         R"~(content":"Reading both.","reasoning_content":"looked around","role":"assistant","tool_calls":[{"function":{"ar)~"
         R"~(guments":"{\"path\":\"a.py\"}","name":"read"},"id":"call_1","type":"function"},{"function":{"arguments":"{\"li)~"
         R"~(mit\":5,\"pattern\":\"\\\\bfoo\\\\b\"}","name":"grep"},"id":"call_2","type":"function"}]},{"content":"print(1))~"
         R"~(\n","role":"tool","tool_call_id":"call_1"},{"content":"match\nmore","role":"tool","tool_call_id":"call_2"},{"c)~"
         R"~(ontent":"screenshot","role":"tool","tool_call_id":"call_3"},{"content":[{"image_url":{"url":"data:image/jpeg;b)~"
         R"~(ase64,AQID"},"type":"image_url"},{"text":"What is this?","type":"text"}],"role":"user"},{"content":[{"image_ur)~"
         R"~(l":{"url":"data:image/gif;base64,R0lG"},"type":"image_url"}],"role":"user"},{"content":"Done.","reasoning_cont)~"
         R"~(ent":"","role":"assistant"}],"model":"gpt-x","stream":true,"stream_options":{"include_usage":true},"temperatur)~"
         R"~(e":0.699999988079071})~"},
    {"zhipu whole", Kind::zhipu, false, true, true,
         R"~({"max_tokens":512,"messages":[{"content":"You are a helper.\n\n## Rules\n- Say \"hi\"\n\t- café ✓","role":"sys)~"
         R"~(tem"},{"content":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","role":"user"},{"content":"Reading both.")~"
         R"~(,"reasoning_content":"looked around","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.)~"
         R"~(py\"}","name":"read"},"id":"call_1","type":"function"},{"function":{"arguments":"{\"limit\":5,\"pattern\":\"\\)~"
         R"~(\\bfoo\\\\b\"}","name":"grep"},"id":"call_2","type":"function"}]},{"content":"print(1)\n","role":"tool","tool_)~"
         R"~(call_id":"call_1"},{"content":"match\nmore","role":"tool","tool_call_id":"call_2"},{"content":"screenshot","ro)~"
         R"~(le":"tool","tool_call_id":"call_3"},{"content":[{"image_url":{"url":"data:image/jpeg;base64,AQID"},"type":"ima)~"
         R"~(ge_url"},{"text":"What is this?","type":"text"}],"role":"user"},{"content":[{"image_url":{"url":"data:image/gi)~"
         R"~(f;base64,R0lG"},"type":"image_url"}],"role":"user"},{"content":"Done.","reasoning_content":"","role":"assistan)~"
         R"~(t"}],"model":"glm-x","tools":[{"function":{"description":"Read a file — \"quoted\"\nsecond line","name":"read")~"
         R"~(,"parameters":{"properties":{"path":{"description":"Path, relative","type":"string"}},"required":["path"],"typ)~"
         R"~(e":"object"}},"type":"function"},{"function":{"description":"Search","name":"grep","parameters":{"properties":)~"
         R"~({"limit":{"default":0.5,"minimum":1,"type":"integer"},"pattern":{"type":"string"}},"type":"object"}},"type":"f)~"
         R"~(unction"},{"function":{"description":"","name":"noop","parameters":{}},"type":"function"}]})~"},
    {"zhipu streamed", Kind::zhipu, true, true, true,
         R"~({"max_tokens":512,"messages":[{"content":"You are a helper.\n\n## Rules\n- Say \"hi\"\n\t- café ✓","role":"sys)~"
         R"~(tem"},{"content":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","role":"user"},{"content":"Reading both.")~"
         R"~(,"reasoning_content":"looked around","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.)~"
         R"~(py\"}","name":"read"},"id":"call_1","type":"function"},{"function":{"arguments":"{\"limit\":5,\"pattern\":\"\\)~"
         R"~(\\bfoo\\\\b\"}","name":"grep"},"id":"call_2","type":"function"}]},{"content":"print(1)\n","role":"tool","tool_)~"
         R"~(call_id":"call_1"},{"content":"match\nmore","role":"tool","tool_call_id":"call_2"},{"content":"screenshot","ro)~"
         R"~(le":"tool","tool_call_id":"call_3"},{"content":[{"image_url":{"url":"data:image/jpeg;base64,AQID"},"type":"ima)~"
         R"~(ge_url"},{"text":"What is this?","type":"text"}],"role":"user"},{"content":[{"image_url":{"url":"data:image/gi)~"
         R"~(f;base64,R0lG"},"type":"image_url"}],"role":"user"},{"content":"Done.","reasoning_content":"","role":"assistan)~"
         R"~(t"}],"model":"glm-x","stream":true,"stream_options":{"include_usage":true},"tools":[{"function":{"description")~"
         R"~(:"Read a file — \"quoted\"\nsecond line","name":"read","parameters":{"properties":{"path":{"description":"Path)~"
         R"~(, relative","type":"string"}},"required":["path"],"type":"object"}},"type":"function"},{"function":{"descripti)~"
         R"~(on":"Search","name":"grep","parameters":{"properties":{"limit":{"default":0.5,"minimum":1,"type":"integer"},"p)~"
         R"~(attern":{"type":"string"}},"type":"object"}},"type":"function"},{"function":{"description":"","name":"noop","p)~"
         R"~(arameters":{}},"type":"function"}]})~"},
    {"anthropic whole", Kind::anthropic, false, true, true,
         R"~({"max_tokens":8192,"messages":[{"content":[{"text":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","type":)~"
         R"~("text"}],"role":"user"},{"content":[{"text":"Reading both.","type":"text"},{"id":"call_1","input":{"path":"a.p)~"
         R"~(y"},"name":"read","type":"tool_use"},{"id":"call_2","input":{"limit":5,"pattern":"\\bfoo\\b"},"name":"grep","t)~"
         R"~(ype":"tool_use"}],"reasoning_content":"looked around","role":"assistant"},{"content":[{"content":"print(1)\n",)~"
         R"~("is_error":false,"tool_use_id":"call_1","type":"tool_result"},{"content":[{"text":"match","type":"text"},{"sou)~"
         R"~(rce":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},{"text":"more","type":"text"}],")~"
         R"~(is_error":true,"tool_use_id":"call_2","type":"tool_result"}],"role":"user"},{"content":[{"content":[{"text":"s)~"
         R"~(creenshot","type":"text"},{"source":{"data":"iVBORw==","media_type":"image/png","type":"base64"},"type":"image)~"
         R"~("}],"is_error":false,"tool_use_id":"call_3","type":"tool_result"}],"role":"user"},{"content":[{"source":{"data)~"
         R"~(":"AQID","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"What is this?","type":"text"}],"r)~"
         R"~(ole":"user"},{"content":[{"source":{"data":"R0lG","media_type":"image/gif","type":"base64"},"type":"image"}],")~"
         R"~(role":"user"},{"content":[{"signature":"sig-1","thinking":"hmm","type":"thinking"},{"data":"EmwK","type":"reda)~"
         R"~(cted_thinking"},{"text":"Done.","type":"text"}],"role":"assistant"}],"model":"claude-x","system":[{"cache_cont)~"
         R"~(rol":{"type":"ephemeral"},"text":"You are a helper.\n\n## Rules\n- Say \"hi\"\n\t- café ✓","type":"text"}],"te)~"
         R"~(mperature":0.699999988079071,"tools":[{"description":"Read a file — \"quoted\"\nsecond line","input_schema":{")~"
         R"~(properties":{"path":{"description":"Path, relative","type":"string"}},"required":["path"],"type":"object"},"na)~"
         R"~(me":"read"},{"description":"Search","input_schema":{"properties":{"limit":{"default":0.5,"minimum":1,"type":"i)~"
         R"~(nteger"},"pattern":{"type":"string"}},"type":"object"},"name":"grep"},{"cache_control":{"type":"ephemeral"},"d)~"
         R"~(escription":"","input_schema":{},"name":"noop"}]})~"},
    {"anthropic streamed with thinking", Kind::anthropic, true, true, true,
         R"~({"max_tokens":8192,"messages":[{"content":[{"text":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","type":)~"
         R"~("text"}],"role":"user"},{"content":[{"text":"Reading both.","type":"text"},{"id":"call_1","input":{"path":"a.p)~"
         R"~(y"},"name":"read","type":"tool_use"},{"id":"call_2","input":{"limit":5,"pattern":"\\bfoo\\b"},"name":"grep","t)~"
         R"~(ype":"tool_use"}],"reasoning_content":"looked around","role":"assistant"},{"content":[{"content":"print(1)\n",)~"
         R"~("is_error":false,"tool_use_id":"call_1","type":"tool_result"},{"content":[{"text":"match","type":"text"},{"sou)~"
         R"~(rce":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},{"text":"more","type":"text"}],")~"
         R"~(is_error":true,"tool_use_id":"call_2","type":"tool_result"}],"role":"user"},{"content":[{"content":[{"text":"s)~"
         R"~(creenshot","type":"text"},{"source":{"data":"iVBORw==","media_type":"image/png","type":"base64"},"type":"image)~"
         R"~("}],"is_error":false,"tool_use_id":"call_3","type":"tool_result"}],"role":"user"},{"content":[{"source":{"data)~"
         R"~(":"AQID","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"What is this?","type":"text"}],"r)~"
         R"~(ole":"user"},{"content":[{"source":{"data":"R0lG","media_type":"image/gif","type":"base64"},"type":"image"}],")~"
         R"~(role":"user"},{"content":[{"signature":"sig-1","thinking":"hmm","type":"thinking"},{"data":"EmwK","type":"reda)~"
         R"~(cted_thinking"},{"text":"Done.","type":"text"}],"role":"assistant"}],"model":"claude-x","stream":true,"system")~"
         R"~(:[{"cache_control":{"type":"ephemeral"},"text":"You are a helper.\n\n## Rules\n- Say \"hi\"\n\t- café ✓","type)~"
         R"~(":"text"}],"temperature":1.0,"thinking":{"budget_tokens":1024,"type":"enabled"},"tools":[{"description":"Read )~"
         R"~(a file — \"quoted\"\nsecond line","input_schema":{"properties":{"path":{"description":"Path, relative","type":)~"
         R"~("string"}},"required":["path"],"type":"object"},"name":"read"},{"description":"Search","input_schema":{"proper)~"
         R"~(ties":{"limit":{"default":0.5,"minimum":1,"type":"integer"},"pattern":{"type":"string"}},"type":"object"},"nam)~"
         R"~(e":"grep"},{"cache_control":{"type":"ephemeral"},"description":"","input_schema":{},"name":"noop"}]})~"},
    {"anthropic streamed, no system, no tools", Kind::anthropic, true, false, false,
         R"~({"max_tokens":8192,"messages":[{"content":[{"text":"Fix the \"bug\" in café.py\n\tsee \u0001 \\ and ✓","type":)~"
         R"~("text"}],"role":"user"},{"content":[{"text":"Reading both.","type":"text"},{"id":"call_1","input":{"path":"a.p)~"
         R"~(y"},"name":"read","type":"tool_use"},{"id":"call_2","input":{"limit":5,"pattern":"\\bfoo\\b"},"name":"grep","t)~"
         R"~(ype":"tool_use"}],"reasoning_content":"looked around","role":"assistant"},{"content":[{"content":"print(1)\n",)~"
         R"~("is_error":false,"tool_use_id":"call_1","type":"tool_result"},{"content":[{"text":"match","type":"text"},{"sou)~"
         R"~(rce":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},{"text":"more","type":"text"}],")~"
         R"~(is_error":true,"tool_use_id":"call_2","type":"tool_result"}],"role":"user"},{"content":[{"content":[{"text":"s)~"
         R"~(creenshot","type":"text"},{"source":{"data":"iVBORw==","media_type":"image/png","type":"base64"},"type":"image)~"
         R"~("}],"is_error":false,"tool_use_id":"call_3","type":"tool_result"}],"role":"user"},{"content":[{"source":{"data)~"
         R"~(":"AQID","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"What is this?","type":"text"}],"r)~"
         R"~(ole":"user"},{"content":[{"source":{"data":"R0lG","media_type":"image/gif","type":"base64"},"type":"image"}],")~"
         R"~(role":"user"},{"content":[{"signature":"sig-1","thinking":"hmm","type":"thinking"},{"data":"EmwK","type":"reda)~"
         R"~(cted_thinking"},{"text":"Done.","type":"text"}],"role":"assistant"}],"model":"claude-x","stream":true,"tempera)~"
         R"~(ture":1.0,"thinking":{"budget_tokens":1024,"type":"enabled"}})~"},
};

// One tool list serves every provider and every request, as a session's list does: each provider
// must get its own form of it, the same every time.
TEST_F(RequestBodyTest, EveryProviderSendsTheSameDocumentForEveryKindOfContent) {
    // The definitions are converted to a ToolList once, before the loops, so the eight cases and
    // both rounds start from the same list.
    const ToolList shared = tool_definitions();
    // The second round repeats the eight cases after the list has already served all three
    // providers. A form left over from one provider, or one that changed after its first use,
    // would show up as a different body.
    for (int round = 0; round < 2; ++round) {
        for (const BodyCase& c : kBodyCases) {
            // Names the case and the round in a failure, since the two long strings alone do not
            // tell which one broke.
            SCOPED_TRACE(::testing::Message() << c.name << ", round " << round);
            std::optional<std::string> system;
            if (c.with_system) system = kSystem;
            // The conditional yields a temporary in both branches, so send receives a copy of
            // shared or an empty list.
            EXPECT_EQ(send(c.kind, c.streaming, system, c.with_tools ? shared : ToolList()), c.body);
        }
    }
}

// One client sends a conversation as it grows, then with a message changed in place, with messages
// moved and with one left out: every body equals what a new client (nothing kept) sends for the same
// conversation, and the whole conversation's body equals the bytes above.
TEST_F(RequestBodyTest, KeptMessageTextsNeverChangeTheBytes) {
    const ToolList shared = tool_definitions();
    for (Kind kind : {Kind::openai, Kind::zhipu}) {
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (kind == Kind::openai ? "openai" : "zhipu") << " streaming " << streaming);
            const std::vector<Message> all = conversation();
            std::vector<std::vector<Message>> steps;
            // Seven steps that grow by one message: n = 1 holds just the first question and n = 7
            // the whole conversation. This is how a session resends its history with each turn.
            for (std::size_t n = 1; n <= all.size(); ++n) steps.emplace_back(all.begin(), all.begin() + n);
            std::vector<Message> changed = all;
            // An equal length matters because text kept from an earlier send and matched by length
            // alone would go out stale. std::get throws if the block is of another kind, so these
            // indexes depend on the layout of conversation().
            std::get<ContentBlock::Text>(changed[1].content[0]).text = "Reading both!";  // same length
            // The same kind of change inside a tool call's input, again with an equal length,
            // which must reach the arguments text.
            std::get<ContentBlock::ToolUse>(changed[1].content[1]).input["path"] = "b.py";
            steps.push_back(changed);
            std::vector<Message> moved = all;
            // Swaps the two tool results with the pictured question, so both messages are
            // unchanged but stand at new positions.
            std::swap(moved[2], moved[4]);
            steps.push_back(moved);
            // Without the first message each remaining one moves down by one position, so text
            // kept by index would belong to the wrong message.
            steps.emplace_back(all.begin() + 1, all.end());
            // Back to the full conversation after the edits, which makes eleven steps. Anything
            // kept from the changed, moved or shortened versions must not appear here.
            steps.push_back(all);

            // Declared inside both loops, so each pair of kind and streaming gets a client with
            // its own history.
            std::shared_ptr<LlmClient> client;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                SCOPED_TRACE(i);
                const std::string fresh = send_through(nullptr, kind, streaming, steps[i], kSystem, shared);
                // Taken once, right after the first send, because later fresh sends replace
                // last_client_. Taking it in every step would leave a client with no earlier
                // conversation behind it, and the comparison would prove nothing. In step 0 this
                // client therefore sends the same single message twice.
                if (!client) client = last_client_;
                const std::string kept = send_through(client, kind, streaming, steps[i], kSystem, shared);
                EXPECT_EQ(kept, fresh);
            }
            // Equal bodies from kept and fresh clients could still both be wrong, so the long-used
            // client is also checked against the table. Exactly one case matches each pair of kind
            // and streaming once system and tools are required.
            for (const BodyCase& c : kBodyCases) {
                if (c.kind == kind && c.streaming == streaming && c.with_system && c.with_tools) {
                    EXPECT_EQ(send_through(client, kind, streaming, all, kSystem, shared), c.body);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zelvor::core::llm
