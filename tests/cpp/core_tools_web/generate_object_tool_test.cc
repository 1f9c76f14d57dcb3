// The generate_object tool against the loopback fake provider speaking the OpenAI-compatible format.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "base_http/fake_provider_process.h"
#include "core/llm/openai_client.h"
#include "core/tools/builtin/generate_object_tool.h"

namespace zelvor::core::tools::builtin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvor::testing::FakeProviderProcess;
using Json = nlohmann::json;

// Both fields are required and age must be an integer, which gives the tests two ways to break an
// answer: a wrong type and a missing field. The inner list {"name", "age"} becomes an array
// because its elements are plain strings, not key and value pairs.
const Json kPersonSchema = {{"type", "object"},
                            {"required", {"name", "age"}},
                            {"properties", {{"name", {{"type", "string"}}}, {"age", {{"type", "integer"}}}}}};

// Headers are a list of pairs. Json::array is spelled out because nlohmann would turn a braced
// list of pairs into an object. The body is sent as text, hence the dump.
Json json_answer(const Json& body) {
    return {{"headers", Json::array({Json::array({"Content-Type", "application/json"})})}, {"body", body.dump()}};
}

// Wraps a message in a whole non-streamed reply. finish_reason is "stop" even when the message
// holds a tool call, so the tool call has to be found in the message itself.
Json completion(const Json& message) {
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"created", 0},
            {"model", "served"},
            {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}};
}

// arguments is a string holding JSON text, as the format requires, not a nested object. This lets
// a test send arguments that break the schema.
Json tool_call_answer(std::string_view name, std::string_view arguments) {
    Json call = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
    return json_answer(completion({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}));
}

Json text_answer(std::string_view text) {
    return json_answer(completion({{"role", "assistant"}, {"content", text}}));
}

// The blank line ends the event; without it the next event's data would join this one.
std::string sse_event(const Json& data) { return "data: " + data.dump() + "\n\n"; }

// finish stays null on all chunks but the last of a stream.
Json chunk(const Json& delta, const Json& finish = nullptr) {
    return {{"id", "chatcmpl-2"},
            {"object", "chat.completion.chunk"},
            {"model", "served"},
            {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// A streamed tool call whose arguments arrive in the given pieces, written seven bytes at a time.
Json streamed_tool_call(std::string_view name, const std::vector<std::string>& pieces) {
    // Only this first event carries the id and the name. Later ones bring just argument text under
    // the same index 0, so the client has to join the pieces by index.
    std::string body = sse_event(chunk({{"tool_calls", Json::array({{{"index", 0}, {"id", "call_9"}, {"type", "function"},
                                                                     {"function", {{"name", name}, {"arguments", ""}}}}})}}));
    for (const std::string& piece : pieces) {
        body += sse_event(chunk({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", piece}}}}})}}));
    }
    body += sse_event(chunk(Json::object(), "tool_calls"));
    // The end marker is not JSON, so it is appended as it is instead of going through sse_event.
    body += "data: [DONE]\n\n";
    // Writes of seven bytes do not line up with the events, so the client must hold back
    // incomplete lines until the rest arrives.
    return {{"headers", Json::array({Json::array({"Content-Type", "text/event-stream"})})}, {"body", body}, {"chunk_size", 7}};
}

// The provider process is started once and shared by the suite; the reset before each test keeps
// queued answers and recorded requests from leaking into the next. A test queues its answers
// first, then calls run, then reads the recorded requests.
class GenerateObjectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        // Cleared so that no dangling pointer remains if the suite is run again in the same
        // process.
        fake_ = nullptr;
    }
    void SetUp() override { fake_->reset(); }

    // Retries are off, so a failed request is reported at once and the number of recorded requests
    // equals the number of times the model was asked.
    std::shared_ptr<Tool> tool() {
        auto client = std::make_shared<llm::OpenAiClient>(llm::OpenAiClient("sk-test", "gpt-test").with_base_url(fake_->url("/v1/")));
        client->retry_config.base_delay_ms = 0;
        client->retry_config.max_retries = 0;
        return make_generate_object_tool(client);
    }

    // Only an error value in either Result layer throws, which fails the test. An unsuccessful
    // output is returned as usual, since many tests expect one.
    ToolOutput run(const Json& args, const ToolContext& context = ToolContext()) {
        std::shared_ptr<Tool> t = tool();
        auto out = rt::block_on(t->execute(args, context));
        if (!out || !*out) throw std::runtime_error("generate_object returned an error value");
        return std::move(**out);
    }

    // Valid arguments by default; keys in extra replace those of the same name. The schema name
    // "person" is why the answers call emit_person.
    static Json args(Json extra = Json::object()) {
        Json a = {{"schema", kPersonSchema}, {"prompt", "Ann is three."}, {"schema_name", "person"}};
        a.update(extra);
        return a;
    }

    static FakeProviderProcess* fake_;
};

FakeProviderProcess* GenerateObjectTest::fake_ = nullptr;

TEST_F(GenerateObjectTest, AValidAnswerInToolMode) {
    fake_->enqueue(tool_call_answer("emit_person", R"({"name":"Ann","age":3})"));
    ToolOutput out = run(args({{"mode", "strict"}, {"system", "Be exact."}}));
    ASSERT_TRUE(out.succeeded) << out.content;
    // The mode "strict" is reported as "tool". The keys come out sorted, age before name, because
    // nlohmann objects keep their keys in order, whatever order the model used.
    EXPECT_EQ(out.content, R"({"mode_used":"tool","object":{"age":3,"name":"Ann"},"repair_rounds":0})");
    EXPECT_FALSE(out.metadata);

    // The provider records the request body as text, so it is parsed again here.
    Json request = Json::parse(fake_->requests()[0]["body"].get<std::string>());
    ASSERT_EQ(request["tools"].size(), 1u);
    EXPECT_EQ(request["tools"][0]["function"]["name"], "emit_person");
    // Dumping the content makes the check work whether it is a plain string or a list of parts.
    EXPECT_THAT(request["messages"][0]["content"].dump(), HasSubstr("Be exact."));
}

TEST_F(GenerateObjectTest, InvalidAnswersAreRepairedWithinTheAllowedRounds) {
    // The first answer has a string for age, the second lacks age, the third is valid. That makes
    // three requests and repair_rounds 2, within the default limit as args sets none.
    fake_->enqueue(Json::array({tool_call_answer("emit_person", R"({"name":"Ann","age":"three"})"),
                                tool_call_answer("emit_person", R"({"name":"Ann"})"),
                                tool_call_answer("emit_person", R"({"name":"Ann","age":3})")}));
    ToolOutput out = run(args());
    ASSERT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.content, R"({"mode_used":"tool","object":{"age":3,"name":"Ann"},"repair_rounds":2})");
    Json requests = fake_->requests();
    ASSERT_EQ(requests.size(), 3u);
    // The repair request carries the validation errors back as the tool call's result.
    Json third = Json::parse(requests[2]["body"].get<std::string>());
    EXPECT_EQ(third["messages"].back()["role"], "tool");

    fake_->reset();
    fake_->enqueue(tool_call_answer("emit_person", R"({"name":"Ann","age":"three"})"));
    // With 0 repairs allowed the first invalid answer is final, so just one request is recorded.
    out = run(args({{"max_repair_attempts", 0}}));
    EXPECT_FALSE(out.succeeded);
    // Only the start is compared, leaving the wording of the validation errors free.
    EXPECT_THAT(out.content,
                StartsWith("generate_object failed: Structured output failed schema validation after 0 repair attempts. Errors: "));
    EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(GenerateObjectTest, PromptModeReadsTheObjectFromText) {
    // The object must be found inside a fenced block with prose before it.
    fake_->enqueue(text_answer("Here you go:\n```json\n{\"name\": \"Bo\", \"age\": 40}\n```"));
    ToolOutput out = run(args({{"mode", "prompt"}}));
    ASSERT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.content, R"({"mode_used":"prompt","object":{"age":40,"name":"Bo"},"repair_rounds":0})");
    Json request = Json::parse(fake_->requests()[0]["body"].get<std::string>());
    // In prompt mode the request must not offer a tool, as the answer is read from plain text.
    EXPECT_FALSE(request.contains("tools"));

    fake_->reset();
    fake_->enqueue(text_answer("no json here"));
    out = run(args({{"mode", "prompt"}, {"max_repair_attempts", 0}}));
    // Text without an object is reported as a parsing failure, a different message from the schema
    // validation failure.
    EXPECT_EQ(out.content, "generate_object failed: Structured output failed JSON parsing after 0 repair attempts: "
                           "No valid JSON object found in LLM output");
}

TEST_F(GenerateObjectTest, StreamsPartialObjectsToTheLiveOutput) {
    // The pieces cut through keys and values: {"na + me":"An + n","a + ge":3} join to
    // {"name":"Ann","age":3}.
    fake_->enqueue(streamed_tool_call("emit_person", {"{\"na", "me\":\"An", "n\",\"a", "ge\":3}"}));
    auto [tx, rx] = rt::channel<ToolStreamEvent>(kToolStreamCapacity);
    ToolContext context;
    // The sender in the context is what makes the tool stream; the other tests leave it unset and
    // queue plain JSON replies.
    context.stream_tx = tx;
    ToolOutput out = run(args({{"max_repair_attempts", 4}}), context);
    ASSERT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.content, R"({"mode_used":"tool","object":{"age":3,"name":"Ann"},"repair_rounds":0})");

    std::vector<Json> chunks;
    while (true) {
        // Everything was sent before run returned, so the loop stops when the channel is empty. It
        // does not wait for a close, since tx is still alive.
        auto got = rx.try_recv();
        if (!got) break;
        // std::get throws if the event is of another kind, so this also checks that only output
        // deltas were sent.
        chunks.push_back(Json::parse(std::get<ToolStreamEvent::OutputDelta>(got->event).text));
    }
    // Two are needed to tell a partial object from the whole one, and front and back below need a
    // non-empty vector.
    ASSERT_GE(chunks.size(), 2u);
    for (const Json& c : chunks) {
        // Even the chunk holding the whole object is not marked final; the validated result is the
        // returned ToolOutput.
        EXPECT_EQ(c["final"], false);
        EXPECT_TRUE(c.contains("object_partial"));
    }
    EXPECT_EQ(chunks.back()["object_partial"], (Json{{"name", "Ann"}, {"age", 3}}));
    EXPECT_NE(chunks.front(), chunks.back());  // partial objects came before the whole one
    Json request = Json::parse(fake_->requests()[0]["body"].get<std::string>());
    EXPECT_EQ(request["stream"], true);
}

TEST_F(GenerateObjectTest, ClientFailuresShowOnlyTheOutermostMessage) {
    fake_->enqueue({{"status", 400}, {"body", R"({"error":{"message":"secret provider detail"}})"}});
    ToolOutput out = run(args());
    EXPECT_FALSE(out.succeeded);
    // An exact comparison, so none of the provider's own error text may show in the output.
    EXPECT_EQ(out.content, "generate_object failed: LLM call failed during structured generation");
}

// The rows go to run directly rather than through args, which would fill in the very parameters
// they leave out.
TEST_F(GenerateObjectTest, ArgumentsAreCheckedBeforeTheModelIsAsked) {
    const std::pair<Json, std::string> cases[] = {
        {{{"prompt", "x"}}, "'schema' parameter is required"},
        {{{"schema", "string"}, {"prompt", "x"}}, "'schema' must be a JSON object (a valid JSON Schema)"},
        {{{"schema", kPersonSchema}}, "'prompt' parameter is required and must be non-empty"},
        {{{"schema", kPersonSchema}, {"prompt", ""}}, "'prompt' parameter is required and must be non-empty"},
        {{{"schema", kPersonSchema}, {"prompt", 3}}, "'prompt' parameter is required and must be non-empty"},
        {{{"schema", Json::object()}, {"prompt", "x"}},
         "'schema' should contain at least one of: type, properties, anyOf, oneOf, or enum"},
    };
    for (const auto& [a, message] : cases) {
        SCOPED_TRACE(a.dump());
        ToolOutput out = run(a);
        EXPECT_FALSE(out.succeeded);
        EXPECT_EQ(out.content, message);
    }
    // Checked once after the loop: not one of the rows may have reached the provider.
    EXPECT_TRUE(fake_->requests().empty());

    // A schema holding only "enum" passes, and a prompt of blanks is accepted.
    fake_->enqueue(tool_call_answer("emit_result", R"({"value":"b"})"));
    // The output is not looked at; what counts is that a request was made. A mode that is not a
    // string (7) does not stop the call, and without a schema_name the tool is called emit_result.
    run({{"schema", {{"enum", {"a", "b"}}}}, {"prompt", "  "}, {"mode", 7}, {"max_repair_attempts", 0}});
    EXPECT_EQ(fake_->requests().size(), 1u);
    Json request = Json::parse(fake_->requests()[0]["body"].get<std::string>());
    EXPECT_EQ(request["tools"][0]["function"]["name"], "emit_result");
}

// Characters that do not fit are dropped, not replaced: "my schema!" becomes "myschema". If
// nothing remains the name is "result", and 100 letters are cut to 64. Letters and digits outside
// ASCII stay, while a byte that is not valid UTF-8 goes. That literal is split in two because
// "\xffb" would read b as part of the hex escape.
TEST(GenerateObjectTool, SchemaNamesAreSanitised) {
    const std::pair<std::string, std::string> cases[] = {
        {"my schema!", "myschema"},
        {"!!!", "result"},
        {"", "result"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {"Größe_名前-1٣", "Größe_名前-1٣"},
        {"a\xff" "b", "ab"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(sanitize_schema_name(in), out);
    }
}

TEST(GenerateObjectTool, IdentityAndSchema) {
    // A null client is enough here, since only the name and the schema are asked for and nothing
    // is executed.
    std::shared_ptr<Tool> tool = make_generate_object_tool(nullptr);
    EXPECT_EQ(tool->name(), "generate_object");
    const Json schema = tool->parameters();
    EXPECT_EQ(schema["required"], Json::array({"schema", "prompt"}));
    EXPECT_EQ(schema["properties"]["mode"]["enum"], Json::array({"auto", "strict", "json", "tool", "prompt"}));
    EXPECT_EQ(schema["properties"]["max_repair_attempts"]["maximum"], 5);
    std::vector<std::string> order;
    // nlohmann walks object keys in sorted order, so the expected list is alphabetical. A
    // parameter added to the schema must be put at its sorted place in it.
    for (const auto& [key, value] : schema["properties"].items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"max_repair_attempts", "mode", "prompt", "schema", "schema_description",
                                               "schema_name", "system"}));
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
