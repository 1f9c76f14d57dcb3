// Structured output: conversation building, pulling JSON out of answers, partial objects, repair,
// and the two generation loops against a scripted client.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/rt/rt.h"
#include "core/llm/client.h"
#include "core/llm/structured_output.h"

namespace zelvor::core::llm::structured {
namespace {

using nlohmann::json;

// Answers `complete` from a script and streams a fixed list of events; records every call.
class ScriptedClient final : public LlmClient {
public:
    // Arguments of one call, copied because messages and tools arrive by reference and the
    // caller's conversation may grow before the next round.
    struct Call {
        std::vector<Message> messages;
        std::optional<std::string> system;
        std::vector<ToolDefinition> tools;
    };

    // Used up from the front, one entry for each `complete` call. An entry that holds an Error
    // makes that call fail. The tests fill this before they start a run.
    std::deque<base::Result<LlmResponse>> answers;
    std::vector<StreamEvent> stream;           // fewer than the channel's capacity
    std::optional<base::Error> stream_failure;  // complete_streaming fails with it

    // Returns a copy made under the lock. Store it in a variable before keeping references into
    // it, since the copy returned here otherwise dies at the end of the statement.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    rt::Task<base::Result<LlmResponse>> complete(const std::vector<Message>& messages, std::optional<std::string> system,
                                                 const ToolList& tools) override {
        // Held until the coroutine returns. That works because the body has no co_await; with one,
        // the lock would be held across a suspension and might be released on another thread.
        std::lock_guard lock(mutex_);
        // Recorded before the script is consulted, so calls that end in an error are counted too.
        calls_.push_back(Call{messages, std::move(system), tools});
        // A round beyond the script ends in an error, since taking the front of an empty deque is
        // undefined.
        if (answers.empty()) co_return base::Error("script exhausted");
        base::Result<LlmResponse> next = std::move(answers.front());
        answers.pop_front();
        co_return next;
    }

    rt::Task<base::Result<StreamReceiver>> complete_streaming(const std::vector<Message>& messages,
                                                              std::optional<std::string> system,
                                                              const ToolList& tools,
                                                              rt::CancellationToken) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{messages, std::move(system), tools});
        if (stream_failure) co_return *stream_failure;
        // All events are queued before the receiver is handed over, so nobody reads while they are
        // sent. They must therefore fit into the channel, and a refused try_send fails the call
        // instead of dropping an event unnoticed.
        auto [tx, rx] = make_stream_channel();
        for (const auto& event : stream) {
            if (!tx.try_send(event)) co_return base::Error("scripted stream too long");
        }
        // The move is spelled out because co_return does not move from a structured binding by
        // itself.
        co_return std::move(rx);  // the sender goes here: the channel closes after the events
    }

private:
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The default usage fills both cache counts with 9, so a result that leaves them out differs
// visibly from the answer it came from.
LlmResponse answer(std::vector<ContentBlock> content, TokenUsage usage = {1, 2, 3, 9, 9}) {
    LlmResponse r;
    r.message.role = "assistant";
    r.message.content = std::move(content);
    r.usage = usage;
    return r;
}

LlmResponse text_answer(std::string text, TokenUsage usage = {1, 2, 3, 9, 9}) {
    return answer({ContentBlock::Text{std::move(text)}}, usage);
}

// Both members are typed and required, so one answer can break two rules: {"name":5} gives a type
// error for name first and then the missing age, the order that the failure tests spell out.
const json kPersonSchema = json::parse(R"({
    "type": "object",
    "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
    "required": ["name", "age"]
})");

// Without a repair count the request allows none, so the first bad answer is final. System prompt
// and schema description keep their defaults, and tests that need them set them afterwards.
StructuredRequest person_request(StructuredMode mode, std::uint8_t repairs = 0) {
    StructuredRequest r;
    r.prompt = "Extract the person.";
    r.schema_name = "person";
    r.schema = kPersonSchema;
    r.mode = mode;
    r.max_repair_attempts = repairs;
    return r;
}

// block_on wraps the generator's own Result in a second one for the task. Both levels are folded
// into one: an outer error is returned as it is, otherwise the inner result, which may itself be
// an error.
base::Result<StructuredResult> run_blocking(std::shared_ptr<ScriptedClient> client, StructuredRequest request) {
    auto joined = rt::block_on(generate_blocking(std::move(client), std::move(request)));
    if (!joined) return std::move(joined).error();
    return std::move(*joined);
}

base::Result<StructuredResult> run_streaming(std::shared_ptr<ScriptedClient> client, StructuredRequest request,
                                             std::vector<json>& partials) {
    // Captures partials by reference, so the vector must live until the run is over. It does,
    // because block_on hands back the outcome before this function returns.
    PartialCallback record = [&partials](const json& v) { partials.push_back(v); };
    auto joined = rt::block_on(generate_streaming(std::move(client), std::move(request), std::move(record)));
    if (!joined) return std::move(joined).error();
    return std::move(*joined);
}

// ---- conversation building ----------------------------------------------------------------

TEST(StructuredConversation, PromptModeAppendsTheSchemaInAFence) {
    StructuredRequest r = person_request(StructuredMode::prompt);
    // A one-member schema keeps the expected text short and still shows the two-space indentation
    // inside the fence.
    r.schema = json{{"type", "object"}};
    auto messages = build_initial_messages(r, StructuredMode::prompt);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], Message::user("Extract the person.\n\nYou MUST respond with ONLY a valid JSON object (no "
                                         "markdown, no explanation) that conforms to this JSON Schema:\n\n```json\n{\n"
                                         "  \"type\": \"object\"\n}\n```"));
    // r.mode still says prompt here, yet the bare prompt comes back: the mode argument decides,
    // not the field in the request.
    for (auto mode : {StructuredMode::auto_, StructuredMode::strict, StructuredMode::json, StructuredMode::tool}) {
        EXPECT_EQ(build_initial_messages(r, mode), std::vector<Message>{Message::user("Extract the person.")});
    }
}

TEST(StructuredConversation, SystemPromptPerMode) {
    const std::string tool_rule =
        "You MUST respond by calling the `emit_person` tool exactly once with a valid argument matching the schema. "
        "Do not output any text outside the tool call.";
    const std::string prompt_rule =
        "You are a structured data extraction assistant. Always respond with valid JSON only, no markdown fences, no "
        "explanation text.";
    struct Case {
        std::optional<std::string> system;
        StructuredMode mode;
        std::string expected;
    };
    // The mode's rule goes after the caller's system text, with a blank line between them. An
    // empty system text counts as none, so the rule then stands without leading blank lines. Modes
    // without a rule return the caller's text unchanged, or an empty string when there is none.
    const Case cases[] = {
        {std::nullopt, StructuredMode::tool, tool_rule},
        {"", StructuredMode::tool, tool_rule},
        {"Be brief.", StructuredMode::tool, "Be brief.\n\n" + tool_rule},
        {std::nullopt, StructuredMode::prompt, prompt_rule},
        {"Be brief.", StructuredMode::prompt, "Be brief.\n\n" + prompt_rule},
        {std::nullopt, StructuredMode::auto_, ""},
        {"Be brief.", StructuredMode::strict, "Be brief."},
        {"Be brief.", StructuredMode::json, "Be brief."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        StructuredRequest r = person_request(c.mode);
        r.system = c.system;
        EXPECT_EQ(build_system_prompt(r, c.mode), c.expected);
    }
}

TEST(StructuredConversation, ToolModeOffersOneEmitTool) {
    StructuredRequest r = person_request(StructuredMode::tool);
    // Tool name and fallback description are both built from schema_name: "person" gives
    // emit_person and "Emit a structured person object". A description set in the request replaces
    // only the latter.
    EXPECT_EQ(build_tools(r, StructuredMode::tool),
              (std::vector<ToolDefinition>{{"emit_person", "Emit a structured person object", kPersonSchema}}));
    r.schema_description = "A person in the text";
    EXPECT_EQ(build_tools(r, StructuredMode::tool),
              (std::vector<ToolDefinition>{{"emit_person", "A person in the text", kPersonSchema}}));
    for (auto mode : {StructuredMode::auto_, StructuredMode::strict, StructuredMode::json, StructuredMode::prompt}) {
        EXPECT_TRUE(build_tools(r, mode).empty());
    }
}

TEST(StructuredConversation, ModesHaveTheirJsonNames) {
    EXPECT_EQ(base::json::write(std::vector<StructuredMode>{StructuredMode::auto_, StructuredMode::strict,
                                                            StructuredMode::json, StructuredMode::tool,
                                                            StructuredMode::prompt}),
              R"(["auto","strict","json","tool","prompt"])");
    // The enumerator needs its trailing underscore because auto is a keyword; the JSON name goes
    // without it. Lookup by name is case-sensitive, so "Auto" finds nothing.
    EXPECT_EQ(base::json::enum_from_name<StructuredMode>("auto"), StructuredMode::auto_);
    EXPECT_FALSE(base::json::enum_from_name<StructuredMode>("Auto"));
}

// ---- reading answers -----------------------------------------------------------------------

TEST(StructuredExtraction, RawOutputComesFromTheFirstToolCallInToolMode) {
    Message m;
    m.role = "assistant";
    m.content = {ContentBlock::Text{"thinking "}, ContentBlock::ToolUse{"c1", "emit_x", json{{"b", 1}, {"a", "é"}}},
                 ContentBlock::ToolUse{"c2", "emit_x", json{{"z", 0}}}, ContentBlock::Text{"done"}};
    // The input of the first call, c1, is written as compact JSON with sorted keys, so "a" comes
    // before "b" although it was given second. The later call c2 is not used.
    EXPECT_EQ(extract_raw_output(m, StructuredMode::tool), R"({"a":"é","b":1})");
    for (auto mode : {StructuredMode::auto_, StructuredMode::json, StructuredMode::prompt}) {
        // Text blocks are joined with nothing between them: "thinking " and "done" give "thinking
        // done", and the tool calls add nothing.
        EXPECT_EQ(extract_raw_output(m, mode), "thinking done");
    }
    // Without a tool call, tool mode falls back to the text, so a model that answers in prose can
    // still be read.
    EXPECT_EQ(extract_raw_output(Message::user("just text"), StructuredMode::tool), "just text");
}

TEST(StructuredExtraction, ExtractJsonValueFindsObjectsAndArrays) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<const char*> value;  // nullopt: "No valid JSON object found in LLM output"
    };
    // A fenced block is preferred to the brace search: the array holding "``` inside" comes back
    // whole, where a search for the first object would return only its first element. Objects are
    // tried before arrays, and only the first balanced candidate counts: in "use {x} or [3]" the
    // {x} does not parse, so [3] is taken, but {bad} followed by {"a":1} fails because no second
    // object is tried. Bare scalars are refused, fenced or not.
    const Case cases[] = {
        {"whole object", " \n{\"a\":1}\n\t", R"({"a":1})"},
        {"whole array", "[1,2]", "[1,2]"},
        {"whole scalar refused", "42", std::nullopt},
        {"whole string refused", "\"{}\"", std::nullopt},
        {"empty", "", std::nullopt},
        {"json fence", "```json\n{\"a\":1}\n```", R"({"a":1})"},
        {"json fence with CRLF", "```json\r\n{\"a\":1}\r\n```", R"({"a":1})"},
        {"bare fence", "```\n[true]\n```", "[true]"},
        {"fence without line feed", "```json{\"a\":1}```", R"({"a":1})"},
        {"up to the last fence", "```json\n[{\"a\":\"``` inside\"}, 2]\n```", R"([{"a":"``` inside"}, 2])"},
        {"fence with trailing prose", "```json\n{\"a\":1}\n```\nHope this helps!", R"({"a":1})"},
        {"unclosed fence falls to the brace search", "```json\n{\"a\":1}", R"({"a":1})"},
        {"fenced scalar abandons the fence", "```json\n42\n```", std::nullopt},
        {"bad fence then object: first brace decides", "```json\n{bad}\n```\n{\"a\":1}", std::nullopt},
        {"prose around an object", "Here it is: {\"a\": {\"b\": [1]}} -- enjoy", R"({"a":{"b":[1]}})"},
        {"closing brace inside a string", "Result: {\"s\": \"}{\", \"n\": 2} end", R"({"n":2,"s":"}{"})"},
        {"escaped quote inside a string", R"(x {"s": "a\"}b"} y)", R"({"s":"a\"}b"})"},
        {"single quote in prose hides the brace", "He said \"hi. {\"a\":1}", std::nullopt},
        {"array when no object", "values: [1, 2] ok", "[1,2]"},
        {"bad object then array", "use {x} or [3]", "[3]"},
        {"unbalanced", "{\"a\": 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = extract_json_value(c.text);
        if (c.value) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a success.
            ASSERT_TRUE(got) << got.error().message();
            // Compared as parsed JSON, so spacing and key order in the expected text do not
            // matter.
            EXPECT_EQ(*got, json::parse(*c.value));
        } else {
            ASSERT_FALSE(got) << got->dump();
            EXPECT_EQ(got.error().message(), "No valid JSON object found in LLM output");
        }
    }
}

TEST(StructuredExtraction, FindBalanced) {
    struct Case {
        std::string text;
        char open, close;
        std::optional<std::string> found;
    };
    // Depth goes up at each opener and down at each closer outside strings, and the match ends
    // when it is back at zero. In "a {b {c} d} e}" it runs 1, 2, 1, 0 and stops after d, leaving
    // "e}" out. In "] [[1] tail" the first closer is ignored and the depth only falls from 2 to 1,
    // so nothing is found. Quotes count before the start too, which is why the quoted {no} is
    // passed over.
    const Case cases[] = {
        {"a {b {c} d} e}", '{', '}', "{b {c} d}"},
        {"x \"{no}\" {yes}", '{', '}', "{yes}"},
        {"{\"k\": \"\\\"}\"}", '{', '}', "{\"k\": \"\\\"}\"}"},
        {"[1, [2], \"]\"] tail", '[', ']', "[1, [2], \"]\"]"},
        {"{ open {closed}", '{', '}', std::nullopt},  // no later start is tried
        {"nothing here", '{', '}', std::nullopt},
        {"} {}", '{', '}', "{}"},
        {"ends in escape \"\\", '{', '}', std::nullopt},
        {"\"\\\"{\" {a}", '{', '}', "{a}"},  // an escaped quote inside a string before the start
        {"] [[1] tail", '[', ']', std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = find_balanced(c.text, c.open, c.close);
        // The match is copied into an optional string so that both sides have the same type and a
        // missing match equals nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.found);
    }
}

TEST(StructuredExtraction, PartialJsonCompletesPrefixes) {
    struct Case {
        const char* text;
        std::optional<const char*> value;
    };
    // Open constructs are closed from the inside out: the prefix ending in {"c": "x needs a quote,
    // then }, ] and }. A colon at the end gets null as its value, and a comma at the end is
    // dropped before closing. Half a literal such as tr is not completed, so that prefix gives
    // nothing until more text arrives. A top-level scalar such as 42 is refused, as in
    // extract_json_value.
    const Case cases[] = {
        {R"({"name": "Ad)", R"({"name":"Ad"})"},
        {R"({"name": "Ada", "age":)", R"({"name":"Ada","age":null})"},
        {R"({"name": "Ada",  )", R"({"name":"Ada"})"},
        {"[1, 2", "[1,2]"},
        {R"({"a": [{"b": 1}, {"c": "x)", R"({"a":[{"b":1},{"c":"x"}]})"},
        {R"({"name)", std::nullopt},  // a key without its colon does not complete
        {R"({"a":1}})", std::nullopt},  // nothing is open
        {R"({"a":1})", R"({"a":1})"},
        {"  ", std::nullopt},
        {"42", std::nullopt},
        {R"({"s": "a\)", std::nullopt},  // the added quote is escaped: still open
        {R"({"s": "a\"b)", R"({"s":"a\"b"})"},
        {R"({"s": "x,", )", R"({"s":"x,"})"},  // the comma inside the string is kept
        {R"({"a": tr)", std::nullopt},
        {R"({"a": [)", R"({"a":[]})"},
        {"[1,]", std::nullopt},  // complete but invalid: nothing open to repair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = try_parse_partial_json(c.text);
        if (c.value) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, json::parse(*c.value));
        } else {
            EXPECT_FALSE(got) << got->dump();
        }
    }
}

// ---- repair ------------------------------------------------------------------------------

TEST(StructuredRepair, MessageListsErrorsAndCutsLongOutputs) {
    EXPECT_EQ(build_repair_message("{\"a\":1}", {"$: missing required field 'b'", ".a: bad"}),
              "Your previous output failed schema validation:\n\n{\"a\":1}\n\nValidation errors:\n"
              "- $: missing required field 'b'\n- .a: bad\n\n"
              "Please return ONLY a corrected JSON object that fixes these errors. No explanation, no markdown.");

    // Returns the raw output as the message shows it, which is the part between the fixed opening
    // and the errors heading.
    auto shown = [](const std::string& raw) {
        std::string msg = build_repair_message(raw, {"e"});
        std::string head = "Your previous output failed schema validation:\n\n";
        return msg.substr(head.size(), msg.find("\n\nValidation errors:") - head.size());
    };
    std::string exact(2000, 'x');
    // 2000 bytes is the longest output shown in full; at 2001 the cut sets in, and the note gives
    // the uncut size.
    EXPECT_EQ(shown(exact), exact);
    std::string over(2001, 'y');
    EXPECT_EQ(shown(over), std::string(2000, 'y') + "...[truncated, 2001 bytes total]");
    // A two-byte character across the limit is not split.
    std::string straddle = std::string(1999, 'z') + "é" + "tail";
    // The text has 1999 + 2 + 4 = 2005 bytes, and byte 2000 is the first half of the é. The cut
    // therefore moves back to 1999, since half a character would make the message invalid UTF-8.
    EXPECT_EQ(shown(straddle), std::string(1999, 'z') + "...[truncated, 2005 bytes total]");
}

TEST(StructuredRepair, AppendsTheAnswerThenTheRequest) {
    Message with_call;
    with_call.role = "assistant";
    with_call.reasoning_content = "hmm";
    // Two calls, so the test can tell which one the repair answers. It is the first, call_7, the
    // same call whose input extract_raw_output reads.
    with_call.content = {ContentBlock::Text{"t"}, ContentBlock::ToolUse{"call_7", "emit_x", json::object()},
                         ContentBlock::ToolUse{"call_8", "emit_x", json::object()}};
    Message text_only = text_answer("not json").message;

    struct Case {
        // A reference, so the two messages above must outlive the table.
        const Message& assistant;
        StructuredMode mode;
        Message request;
    };
    // Tool mode sends the request as a tool result. When the answer held no call there is no id to
    // refer to, and "unknown" takes its place. The other modes send a plain user message, even if
    // the answer contains tool calls.
    const Case cases[] = {
        {with_call, StructuredMode::tool, Message::tool_result("call_7", "fix it", true)},
        {text_only, StructuredMode::tool, Message::tool_result("unknown", "fix it", true)},
        {with_call, StructuredMode::prompt, Message::user("fix it")},
        {text_only, StructuredMode::auto_, Message::user("fix it")},
    };
    for (const auto& c : cases) {
        std::vector<Message> conversation = {Message::user("q")};
        append_repair_context(conversation, c.assistant, "fix it", c.mode);
        EXPECT_EQ(conversation, (std::vector<Message>{Message::user("q"), c.assistant, c.request}));
    }
}

// ---- blocking generation -----------------------------------------------------------------

TEST(GenerateBlocking, FirstValidAnswerIsTheResult) {
    auto client = std::make_shared<ScriptedClient>();
    client->answers.push_back(text_answer("```json\n{\"name\":\"Ada\",\"age\":36}\n```", {10, 4, 14, 2, 1}));
    // Three repairs are allowed but none is needed: a valid first answer ends the loop after one
    // call. The object is the parsed content, while raw_output keeps the fence as the model wrote
    // it.
    auto result = run_blocking(client, person_request(StructuredMode::json, 3));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->object, json({{"name", "Ada"}, {"age", 36}}));
    EXPECT_EQ(result->raw_output, "```json\n{\"name\":\"Ada\",\"age\":36}\n```");
    EXPECT_EQ(result->mode_used, StructuredMode::json);
    EXPECT_EQ(result->repair_rounds, 0);
    // The blocking loop reports no cache counts, although the answer carried 2 and 1.
    EXPECT_EQ(result->usage, (TokenUsage{10, 4, 14, std::nullopt, std::nullopt}));

    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].messages, std::vector<Message>{Message::user("Extract the person.")});
    EXPECT_EQ(calls[0].system, std::optional<std::string>(""));  // passed even when empty
    EXPECT_TRUE(calls[0].tools.empty());
}

TEST(GenerateBlocking, ToolModeRepairsThroughAToolResult) {
    auto client = std::make_shared<ScriptedClient>();
    // Leaves out age, which forces one repair round. Kept in a variable because the second call
    // must contain this message unchanged.
    const LlmResponse first = answer({ContentBlock::ToolUse{"call_1", "emit_person", json{{"name", "Ada"}}}}, {5, 1, 6});
    client->answers.push_back(first);
    client->answers.push_back(
        answer({ContentBlock::ToolUse{"call_2", "emit_person", json{{"name", "Ada"}, {"age", 36}}}}, {7, 2, 9, 4, 4}));
    auto result = run_blocking(client, person_request(StructuredMode::tool, 2));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->object, json({{"name", "Ada"}, {"age", 36}}));
    EXPECT_EQ(result->raw_output, R"({"age":36,"name":"Ada"})");
    EXPECT_EQ(result->repair_rounds, 1);
    // Sums of both rounds: 5 + 7, 1 + 2 and 6 + 9. The failed round counts as well, because its
    // tokens were spent.
    EXPECT_EQ(result->usage, (TokenUsage{12, 3, 15, std::nullopt, std::nullopt}));

    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string repair =
        "Your previous output failed schema validation:\n\n{\"name\":\"Ada\"}\n\nValidation errors:\n"
        "- $: missing required field 'age'\n\n"
        "Please return ONLY a corrected JSON object that fixes these errors. No explanation, no markdown.";
    // The second round carries the prompt, the full first answer with its tool call, and a tool
    // result with the id of that call.
    EXPECT_EQ(calls[1].messages, (std::vector<Message>{Message::user("Extract the person."), first.message,
                                                       Message::tool_result("call_1", repair, true)}));
    // The same system prompt and tools in every round.
    EXPECT_EQ(calls[0].system, calls[1].system);
    EXPECT_EQ(calls[0].tools, calls[1].tools);
    ASSERT_EQ(calls[1].tools.size(), 1u);
    EXPECT_EQ(calls[1].tools[0].name, "emit_person");
}

TEST(GenerateBlocking, UnparseableAnswerGetsTheWholeOutputBack) {
    auto client = std::make_shared<ScriptedClient>();
    // Longer than the 2000 bytes at which build_repair_message cuts. A parse failure uses a
    // different message, which quotes the output in full.
    std::string long_prose(2500, 'p');
    client->answers.push_back(text_answer(long_prose));
    client->answers.push_back(text_answer("{\"name\":\"Ada\",\"age\":1}"));
    auto result = run_blocking(client, person_request(StructuredMode::prompt, 1));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->repair_rounds, 1);

    auto calls = client->calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].messages.size(), 3u);
    EXPECT_EQ(calls[1].messages[1], text_answer(long_prose).message);
    EXPECT_EQ(calls[1].messages[2],
              Message::user("Your previous output could not be parsed as JSON:\n\n" + long_prose +
                            "\n\nError: No valid JSON object found in LLM output\n\n"
                            "Please return ONLY a valid JSON object matching the schema."));
}

TEST(GenerateBlocking, GivesUpAfterTheLastRepair) {
    struct Case {
        const char* name;
        std::uint8_t repairs;
        std::string answer;
        std::string error;
    };
    const Case cases[] = {
        {"no repairs, invalid", 0, R"({"name":5})",
         "Structured output failed schema validation after 0 repair attempts. Errors: .name: expected type "
         "String(\"string\"), got \"number\"; $: missing required field 'age'"},
        {"two repairs, unparseable", 2, "I cannot do that.",
         "Structured output failed JSON parsing after 2 repair attempts: No valid JSON object found in LLM output"},
        {"one repair, invalid", 1, "[]",
         "Structured output failed schema validation after 1 repair attempts. Errors: $: expected type "
         "String(\"object\"), got \"array\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<ScriptedClient>();
        // Queues one answer more than the loop may use: with 2 repairs that is 4 answers for 3
        // calls. A loop that ran one round too long would then show up in the call count, not as
        // an exhausted script.
        for (int i = 0; i <= c.repairs + 1; ++i) client->answers.push_back(text_answer(c.answer));
        auto result = run_blocking(client, person_request(StructuredMode::auto_, c.repairs));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), c.error);
        EXPECT_EQ(client->calls().size(), c.repairs + 1u);
        // Each repair adds the answer and one request.
        EXPECT_EQ(client->calls().back().messages.size(), 1u + 2u * c.repairs);
    }
}

TEST(GenerateBlocking, ClientFailureIsWrapped) {
    auto client = std::make_shared<ScriptedClient>();
    client->answers.push_back(base::Error("HTTP 500: upstream down"));
    // Three repairs are allowed, yet the single call below shows that they are for bad answers
    // only; a failed call ends the run at once. message() gives just the outer context, and
    // chain() adds the cause after a colon.
    auto result = run_blocking(client, person_request(StructuredMode::tool, 3));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "LLM call failed during structured generation");
    EXPECT_EQ(result.error().chain(), "LLM call failed during structured generation: HTTP 500: upstream down");
    EXPECT_EQ(client->calls().size(), 1u);
}

// ---- streaming generation ----------------------------------------------------------------

StreamEvent text(std::string t) { return StreamEvent::TextDelta{std::move(t)}; }
StreamEvent input(std::string t) { return StreamEvent::ToolUseInputDelta{std::move(t)}; }
StreamEvent done(LlmResponse r) { return StreamEvent::Done{std::move(r)}; }

TEST(GenerateStreaming, ReportsGrowingPartialsThenTheValidatedObject) {
    auto client = std::make_shared<ScriptedClient>();
    const std::string full = "```json\n{\"name\": \"Ada Lovelace\", \"age\": 36}\n```";
    // Partials are attempted only after enough new bytes. The attempt that yields "Ada Lovelace"
    // restarts the count; the 7 bytes of the age key then bring nothing, and the eighth, the digit
    // 3, brings the next partial. An attempt at 7 would have reported age as null. Reasoning text
    // does not feed the partials.
    client->stream = {
        StreamEvent::ReasoningDelta{"thinking about it"},
        text("```json\n{\"name\": "),  // 17 bytes: ends after a colon, so the member is null
        text("\"Ada"),                 // 4: below the growth step
        text(" Lovelace\", "),         // 15 since the last attempt: {"name":"Ada Lovelace"}
        text("\"age\": "),             // 7: below the step
        text("3"),                     // 8: {"name":..,"age":3}
        text("6}\n```"),               // 6: below the step
        done(text_answer(full, {3, 4, 7, 1, 0})),
    };
    std::vector<json> partials;
    auto result = run_streaming(client, person_request(StructuredMode::json, 5), partials);
    ASSERT_TRUE(result) << result.error().chain();
    // Three of these come from deltas. The fourth is the object from the Done response, since the
    // last delta was too short to trigger an attempt.
    EXPECT_EQ(partials, (std::vector<json>{json{{"name", nullptr}}, json{{"name", "Ada Lovelace"}},
                                           json{{"name", "Ada Lovelace"}, {"age", 3}},
                                           json{{"name", "Ada Lovelace"}, {"age", 36}}}));
    EXPECT_EQ(result->object, partials.back());
    EXPECT_EQ(result->raw_output, full);
    EXPECT_EQ(result->usage, (TokenUsage{3, 4, 7, 1, 0}));  // the final response's, unchanged
    EXPECT_EQ(result->repair_rounds, 0);
    EXPECT_EQ(result->mode_used, StructuredMode::json);
    ASSERT_EQ(client->calls().size(), 1u);
    EXPECT_EQ(client->calls()[0].system, std::optional<std::string>(""));
}

TEST(GenerateStreaming, FinalObjectIsReportedEvenWhenEqualToTheLastPartial) {
    auto client = std::make_shared<ScriptedClient>();
    client->stream = {text("{\"name\":\"Bo\",\"age\":2}"), done(text_answer("{\"name\":\"Bo\",\"age\":2}"))};
    std::vector<json> partials;
    auto result = run_streaming(client, person_request(StructuredMode::prompt), partials);
    ASSERT_TRUE(result) << result.error().chain();
    json bo{{"name", "Bo"}, {"age", 2}};
    // The first entry comes from the delta and the second from the Done response. Equal partials
    // are otherwise reported once, so this repeat is the exception that gives the callback the
    // validated object at the end.
    EXPECT_EQ(partials, (std::vector<json>{bo, bo}));
}

TEST(GenerateStreaming, OnlyTheModesOwnDeltasFeedPartials) {
    const std::string args = R"({"name":"Cy","age":7})";
    LlmResponse final_tool = answer({ContentBlock::ToolUse{"c1", "emit_person", json::parse(args)}});
    struct Case {
        const char* name;
        StructuredMode mode;
        std::vector<StreamEvent> events;
        std::vector<json> partials;
    };
    const json cy{{"name", "Cy"}, {"age", 7}};
    // In the tool case, the 13 bytes of {"name":"Cy", reach the step and lose their final comma,
    // giving the name alone; the next 8 bytes complete the object, and Done reports it again. In
    // the unchanged case, the 8 blanks trigger an attempt too, but it yields the same value and is
    // not reported. Text before the first brace is skipped, so prose does not prevent partials.
    const Case cases[] = {
        {"tool mode ignores text", StructuredMode::tool,
         {text("{\"name\":\"Text\",\"age\":1}"), StreamEvent::ToolUseStart{"c1", "emit_person"},
          input("{\"name\":\"Cy\","), input("\"age\":7}"), done(final_tool)},
         {json{{"name", "Cy"}}, cy, cy}},
        {"text mode ignores tool input", StructuredMode::auto_,
         {input("{\"name\":\"Tool\",\"age\":1}"), text(args), done(text_answer(args))},
         {cy, cy}},
        {"deltas after done are ignored", StructuredMode::strict,
         {done(text_answer(args)), text("{\"name\":\"Late\",\"age\":1}")},
         {cy}},
        {"an unchanged partial is not repeated", StructuredMode::json,
         {text("{\"name\":\"Cy\","), text("        "), text("\"age\":7}"), done(text_answer(args))},
         {json{{"name", "Cy"}}, cy, cy}},
        {"prose before the object", StructuredMode::json,
         {text("Sure! Here you go: {\"name\":"), text(" \"Cy\", \"age\": 7}"), done(text_answer(args))},
         {json{{"name", nullptr}}, cy, cy}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<ScriptedClient>();
        client->stream = c.events;
        std::vector<json> partials;
        auto result = run_streaming(client, person_request(c.mode), partials);
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(partials, c.partials);
        EXPECT_EQ(result->object, cy);
    }
}

TEST(GenerateStreaming, Failures) {
    struct Case {
        const char* name;
        std::vector<StreamEvent> events;
        std::optional<base::Error> start_failure;
        std::string chain;
    };
    // In the first case the deltas already hold a complete, valid object, and the run still fails:
    // only the response inside Done is taken as the result. Validation errors are joined with "; "
    // as in the blocking loop, but the text names no repair attempts.
    const Case cases[] = {
        {"stream closes without done", {text("{\"name\":\"Ada\",\"age\":1}")}, std::nullopt,
         "Stream ended without Done event"},
        {"empty stream", {}, std::nullopt, "Stream ended without Done event"},
        {"final answer is not json", {done(text_answer("sorry"))}, std::nullopt,
         "Failed to parse final streamed output as JSON: No valid JSON object found in LLM output"},
        {"final answer is invalid", {done(text_answer("{\"name\":1}"))}, std::nullopt,
         "Streamed structured output failed schema validation: .name: expected type String(\"string\"), got "
         "\"number\"; $: missing required field 'age'"},
        {"stream cannot start", {}, base::Error("HTTP request cancelled"),
         "LLM streaming call failed during structured generation: HTTP request cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<ScriptedClient>();
        client->stream = c.events;
        // When set, the client returns this error before it creates a channel, so the events are
        // not used. The call is recorded all the same, which keeps the count at one for every
        // case.
        client->stream_failure = c.start_failure;
        std::vector<json> partials;
        // Repairs are never made while streaming, whatever the limit.
        auto result = run_streaming(client, person_request(StructuredMode::json, 3), partials);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), c.chain);
        EXPECT_EQ(client->calls().size(), 1u);
    }
}

}  // namespace
}  // namespace zelvor::core::llm::structured
