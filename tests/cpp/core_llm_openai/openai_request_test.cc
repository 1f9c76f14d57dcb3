/*
 * Checks both directions of the OpenAI-style client without a network. Outgoing, messages, tools
 * and settings become chat messages, a JSON body, headers and a URL; incoming, the argument text
 * of a tool call becomes a JSON value or an error marker. Small builders make the input messages,
 * and results are compared as compact JSON text, so member order and number formatting count as
 * well as content. Malformed arguments are also checked through a log sink that has to exist
 * before the call it watches.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "core/llm/openai_client.h"
#include "core/llm/zhipu_client.h"
#include "support/system_prompts.h"

namespace zelvor::core::llm {
namespace {

// Nothing here checks that the blocks suit the role, so a case can pair any of them, such as
// reasoning on a user message. Leaving out the last argument gives a message with no reasoning at
// all, which is not the same as an empty one.
Message with_role(std::string role, std::vector<ContentBlock> blocks, std::optional<std::string> reasoning = {}) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(blocks);
    m.reasoning_content = std::move(reasoning);
    return m;
}

ContentBlock text(std::string t) { return ContentBlock::Text{std::move(t)}; }
// The data string is not interpreted here. The expected messages repeat it unchanged after
// "data:image/png;base64,".
ContentBlock image() { return ContentBlock::Image{ImageSource{"base64", "image/png", "AAEC"}}; }
ContentBlock tool_use(std::string id, std::string name, nlohmann::json input) {
    return ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)};
}
// Leaves the last member unset. The case about the error flag goes through Message::tool_result
// instead, which takes the flag as an argument.
ContentBlock tool_result(std::string id, ToolResultContentField content) {
    return ContentBlock::ToolResult{std::move(id), std::move(content), std::nullopt};
}

// Ends each value with a newline, the last one too, so expected texts must end in one. Comparing
// the joined text checks the number and order of the messages along with their content; an empty
// list gives an empty string.
std::string dump_all(const std::vector<nlohmann::json>& values) {
    std::string out;
    for (const auto& v : values) out += base::json::dump(v) + "\n";
    return out;
}

// The views point at string literals, so cases may live as long as the program does.
struct ConversionCase {
    std::string_view name;
    Message message;
    std::string_view chat;  // one compact chat message per line
};

// The table fixes when content is a plain string and when it is a list: one text collapses to a
// string, while two texts, an image or no blocks at all give a list. Assistant messages carry
// reasoning_content even when there is none to send, as "", and other roles leave it out. One
// input may give several lines: a user message with the text "note" and a result for c1 becomes a
// tool message for c1 followed by a user message.
const std::vector<ConversionCase>& conversion_cases() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<ConversionCase> cases = {
        {"user text", Message::user("hi"), R"({"content":"hi","role":"user"})"
                                           "\n"},
        {"user image only is sent as an image part", with_role("user", {image()}),
         R"({"content":[{"image_url":{"url":"data:image/png;base64,AAEC"},"type":"image_url"}],"role":"user"})"
         "\n"},
        {"user image and text", with_role("user", {image(), text("look")}),
         R"({"content":[{"image_url":{"url":"data:image/png;base64,AAEC"},"type":"image_url"},{"text":"look","type":"text"}],"role":"user"})"
         "\n"},
        {"no blocks", with_role("user", {}), R"({"content":[],"role":"user"})"
                                             "\n"},
        {"tool result, error flag not sent", Message::tool_result("call_1", "boom", true),
         R"({"content":"boom","role":"tool","tool_call_id":"call_1"})"
         "\n"},
        {"tool result parts join texts, drop images",
         with_role("user", {tool_result("c", ToolResultContentField::Parts{ToolResultContent::Text{"a"},
                                                                           ToolResultContent::Image{ImageSource{"base64", "image/png", "x"}},
                                                                           ToolResultContent::Text{"b"}})}),
         R"({"content":"a\nb","role":"tool","tool_call_id":"c"})"
         "\n"},
        {"each tool result is its own tool message",
         with_role("user", {tool_result("c1", std::string("one")), tool_result("c2", std::string("two"))}),
         R"({"content":"one","role":"tool","tool_call_id":"c1"})"
         "\n"
         R"({"content":"two","role":"tool","tool_call_id":"c2"})"
         "\n"},
        {"tool results first, the rest after them",
         with_role("user", {text("note"), tool_result("c1", std::string("one"))}),
         R"({"content":"one","role":"tool","tool_call_id":"c1"})"
         "\n"
         R"({"content":"note","role":"user"})"
         "\n"},
        {"assistant text and tool use",
         with_role("assistant", {text("let me see"), tool_use("call_1", "read", {{"path", "a.txt"}, {"limit", 5}})}),
         R"({"content":"let me see","reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"limit\":5,\"path\":\"a.txt\"}","name":"read"},"id":"call_1","type":"function"}]})"
         "\n"},
        {"assistant tool use only", with_role("assistant", {tool_use("c", "ls", nlohmann::json::object())}),
         R"({"content":"","reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c","type":"function"}]})"
         "\n"},
        {"assistant two texts", with_role("assistant", {text("a"), text("b")}),
         R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"reasoning_content":"","role":"assistant"})"
         "\n"},
        {"another provider's thinking blocks are left out",
         with_role("assistant", {ContentBlock::Thinking{"hm", "sig"}, ContentBlock::RedactedThinking{"EmwK"}, text("x"),
                                 tool_use("c", "ls", nlohmann::json::object())}),
         R"({"content":"x","reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c","type":"function"}]})"
         "\n"},
        {"thinking and one text: the text alone, as a string", with_role("assistant", {ContentBlock::Thinking{"hm", "s"}, text("x")}),
         R"({"content":"x","reasoning_content":"","role":"assistant"})"
         "\n"},
        {"assistant reasoning is sent", with_role("assistant", {text("x")}, "thought"),
         R"({"content":"x","reasoning_content":"thought","role":"assistant"})"
         "\n"},
        {"user reasoning is not sent", with_role("user", {text("x")}, "thought"), R"({"content":"x","role":"user"})"
                                                                                 "\n"},
        {"other roles pass through", with_role("system", {text("s")}), R"({"content":"s","role":"system"})"
                                                                       "\n"},
    };
    return cases;
}

TEST(OpenAiConvertMessages, GivesTheChatMessagesOfEachMessage) {
    for (const ConversionCase& c : conversion_cases()) {
        SCOPED_TRACE(c.name);
        // Each message is converted in a list of its own, so the output can't depend on
        // neighbouring cases.
        EXPECT_EQ(dump_all(convert_messages({c.message})), c.chat);
    }
}

TEST(OpenAiRequestBody, ListsMembersInNameOrderWithWidenedTemperature) {
    OpenAiClient client("k", "gpt-x");
    // 0.7 has no exact float form. Widened to double it prints as 0.699999988079071, which is the
    // number the body below must hold, not 0.7.
    client.temperature = 0.7f;
    client.max_tokens = 256;
    std::vector<ToolDefinition> tools = {
        {"read", "Read a file", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
    std::vector<Message> messages = {Message::user("hi")};

    // An empty system text still produces a system message with empty content; only nullopt, used
    // further down, leaves the message out. Streaming adds both stream and stream_options.
    EXPECT_EQ(base::json::dump(client.build_request_body(messages, std::string(""), tools, true)),
              R"({"max_tokens":256,"messages":[{"content":"","role":"system"},{"content":"hi","role":"user"}],)"
              R"("model":"gpt-x","stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
              R"("tools":[{"function":{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})");

    // No system text, no tools, not streaming, a temperature that is not a number.
    client.temperature = std::numeric_limits<float>::quiet_NaN();
    client.max_tokens.reset();
    // JSON has no NaN, so the temperature is written as null. The other unset parts vanish instead
    // of becoming null, false or an empty list: there is no max_tokens, stream, stream_options or
    // tools member.
    EXPECT_EQ(base::json::dump(client.build_request_body(messages, std::nullopt, {}, false)),
              R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x","temperature":null})");
}

// Compares request_text byte for byte with a body built from nothing. The same client serves every
// round, so text kept from an earlier request that no longer fits the system prompt, the messages
// or the streaming flag shows up as a difference.
TEST(OpenAiRequestBody, TextFromKeptPartsIsTheDocumentWrittenAfresh) {
    OpenAiClient client("k", "gpt-x");
    client.max_tokens = 64;
    std::vector<ToolDefinition> tools = {
        {"read", "Read a file", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
    std::vector<Message> messages = {Message::user("hi")};
    for (const auto& system : zelvor::testing::system_prompt_sequence()) {
        SCOPED_TRACE(system ? system->substr(0, 40) : "(none)");
        for (bool streaming : {false, true}) {
            EXPECT_EQ(client.request_text(messages, system, tools, streaming),
                      base::json::dump(client.build_request_body(messages, system, tools, streaming)));
        }
        // Appended after both streaming variants have run, so each round extends the previous
        // conversation at its end while the system prompt moves to the next in the sequence.
        messages.push_back(Message::user("and then"));
    }
}

TEST(OpenAiRequestHeaders, BearerUnlessAuthorizationIsGivenInAnyCase) {
    // An empty key does not suppress the header; the value is then "Bearer " with its trailing
    // space.
    OpenAiClient client("", "m");
    EXPECT_EQ(client.request_headers(), (HttpHeaders{{"Authorization", "Bearer "}}));

    client.api_key = "sk";
    client.headers = {{"X-Session", "s1"}};
    EXPECT_EQ(client.request_headers(), (HttpHeaders{{"Authorization", "Bearer sk"}, {"X-Session", "s1"}}));

    // The name matches whatever its case, so no Bearer header is added and the given spelling is
    // kept. In byte order 'X' (0x58) comes before 'a' (0x61), which puts X-Session first.
    client.headers = {{"aUTHORIZATION", "Token t"}, {"X-Session", "s1"}};
    // The extra headers go in name order.
    EXPECT_EQ(client.request_headers(), (HttpHeaders{{"X-Session", "s1"}, {"aUTHORIZATION", "Token t"}}));
}

TEST(OpenAiRequestUrl, NormalisesBaseAndPath) {
    struct Case {
        std::string_view base;
        std::string_view path;
        std::string_view url;
    };
    const Case cases[] = {
        {"https://host/v1/", "/v1/chat/completions", "https://host/v1/chat/completions"},
        {"https://host/api/v1", "chat", "https://host/api/chat"},
        {"https://host/", "", "https://host/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        OpenAiClient client = OpenAiClient("k", "m").with_base_url(c.base).with_chat_completions_path(c.path);
        EXPECT_EQ(client.request_url(), c.url);
    }
    EXPECT_EQ(OpenAiClient("k", "m").request_url(), "https://api.openai.com/v1/chat/completions");

    // The wrapped client carries its own provider name and endpoint; its URL has v4 and no v1.
    ZhipuClient zhipu("k", "glm");
    EXPECT_EQ(zhipu.inner().provider, "zhipu");
    EXPECT_EQ(zhipu.inner().request_url(), "https://open.bigmodel.cn/api/paas/v4/chat/completions");
}

TEST(OpenAiParseToolArguments, GivesAnyJsonValueOrTheParseErrorMarker) {
    struct Case {
        std::string_view arguments;
        std::optional<std::string_view> value;  // nullopt: the marker object
    };
    // Blank arguments count as a call without arguments and give {}. Any complete JSON value is
    // accepted, not just objects, while text after the value makes the whole input malformed.
    // Members come back in name order, so b before a is returned as a before b.
    const Case cases[] = {
        {"", "{}"},
        {" \n\t\xE2\x80\x83", "{}"},  // Unicode white space only
        {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
        {" [1,2] ", "[1,2]"},
        {R"("text")", R"("text")"},
        {"42", "42"},
        {"null", "null"},
        {R"({"path": "a)", std::nullopt},
        {"{} trailing", std::nullopt},
        {"{'a': 1}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // A new sink for each case, made before the call, keeps the event counts below to this
        // case.
        base::log::CaptureSink sink;
        nlohmann::json got = OpenAiClient::parse_tool_arguments("read", c.arguments);
        std::vector<base::log::Event> events = sink.events();
        if (c.value) {
            EXPECT_EQ(base::json::dump(got), *c.value);
            EXPECT_TRUE(events.empty());
            continue;
        }
        // The asserts come before at() and get(), which would throw on a value of another shape. A
        // failed assert ends the whole test, so later cases are not run.
        ASSERT_TRUE(got.is_object());
        ASSERT_EQ(got.size(), 1u);
        const std::string marker = got.at("__parse_error").get<std::string>();
        EXPECT_TRUE(marker.starts_with("Malformed tool arguments: ")) << marker;
        EXPECT_TRUE(marker.ends_with(". Raw input: " + std::string(c.arguments))) << marker;
        // The inputs that fail are all on one line, so the line number is fixed and only the
        // column may vary.
        EXPECT_NE(marker.find(" at line 1 column "), std::string::npos) << marker;
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, base::log::Level::warn);
        EXPECT_EQ(events[0].target, "zelvor_code_core::llm::openai");
        EXPECT_TRUE(events[0].message.starts_with("Failed to parse tool arguments JSON for tool 'read': ")) << events[0].message;
    }
}

}  // namespace
}  // namespace zelvor::core::llm
