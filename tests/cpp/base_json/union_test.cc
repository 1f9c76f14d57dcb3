// Tagged and untagged unions, modelled on the conversation message model: content blocks tagged by
// "type", and tool-result content that is either a text or a list of tagged parts.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zelvor::base::json {
namespace {

// Tests that reading, writing and error reporting of tagged and untagged JSON unions give exact
// strings. The structs list their fields, the variant wrappers list their tags or declare
// themselves untagged, and json::read, json::from_value and json::write work from those lists.
// Text goes through read, which adds a line and column to its errors; parsed nlohmann values go
// through from_value, whose errors carry no position. Most cases sit in tables of input and
// expected string, walked by a loop in a test. Message nests the unions two deep: its content
// holds ContentBlock, whose tool results hold ToolResultContentField.
struct ImageSource {
    std::string type;
    std::string media_type;
    std::string data;
    // Declared order is both the order keys are written in and the position of values in the array
    // form: ["base64","image/png","AAA="] fills type, media_type and data. Here "type" is an
    // ordinary string field, not a union tag, so it can repeat the key name used by the enclosing
    // block.
    static constexpr auto fields = json::fields(
        json::required("type", &ImageSource::type),
        json::required("media_type", &ImageSource::media_type),
        json::required("data", &ImageSource::data));
};

struct TextBlock {
    std::string text;
    static constexpr auto fields = json::fields(json::required("text", &TextBlock::text));
};

struct ImageBlock {
    ImageSource source;
    static constexpr auto fields = json::fields(json::required("source", &ImageBlock::source));
};

struct ToolUseBlock {
    std::string id;
    std::string name;
    // Kept as a raw JSON value, so a tool may take input of whatever shape. Being required, the
    // key must be present, yet an explicit null satisfies it and is written back as null.
    nlohmann::json input;
    static constexpr auto fields = json::fields(
        json::required("id", &ToolUseBlock::id),
        json::required("name", &ToolUseBlock::name),
        json::required("input", &ToolUseBlock::input));
};

// A struct derived from std::variant, not an alias, so that it can carry its own variants member
// and have its own name in error messages. It admits fewer kinds than ContentBlock.
struct ToolResultContent : std::variant<TextBlock, ImageBlock> {
    using variant::variant;
    // Tags pair with the alternatives by position: "text" selects TextBlock and "image" selects
    // ImageBlock. Reordering one list without the other would map tags to the wrong struct.
    static constexpr auto variants = json::tagged("type", "text", "image");
};

struct ToolResultContentField : std::variant<std::string, std::vector<ToolResultContent>> {
    using variant::variant;
    // With no tag to go by, the shape of the value decides: a JSON string gives the first
    // alternative, an array gives the second. If neither fits, one general message replaces the
    // errors of the separate attempts.
    static constexpr auto variants = json::untagged();
};

struct ToolResultBlock {
    std::string tool_use_id;
    ToolResultContentField content;
    std::optional<bool> is_error;
    // write_null makes an empty is_error appear as "is_error":null instead of dropping the key.
    // Reading still accepts input without the key.
    static constexpr auto fields = json::fields(
        json::required("tool_use_id", &ToolResultBlock::tool_use_id),
        json::required("content", &ToolResultBlock::content),
        json::optional("is_error", &ToolResultBlock::is_error).write_null());
};

struct ContentBlock : std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock> {
    using variant::variant;
    // Four tags for four alternatives, in the same order. The names in array length errors follow
    // the tag, not the struct: "tool_use" is reported as ContentBlock::ToolUse although the struct
    // is ToolUseBlock.
    static constexpr auto variants = json::tagged("type", "text", "image", "tool_use", "tool_result");
};

struct Message {
    std::string role;
    std::vector<ContentBlock> content;
    std::optional<std::string> reasoning_content;
    // Without write_null, an empty reasoning_content leaves no key in the output, unlike is_error.
    // An empty string still counts as a value and is written.
    static constexpr auto fields = json::fields(
        json::required("role", &Message::role),
        json::required("content", &Message::content),
        json::optional("reasoning_content", &Message::reasoning_content));
};

TEST(TaggedUnion, RoundTripsEveryKindWithTheTagFirst) {
    Message m;
    m.role = "assistant";
    m.content.emplace_back(TextBlock{"hi"});
    m.content.emplace_back(ImageBlock{{"base64", "image/png", "AAA="}});
    // nlohmann::json sorts object keys by default, so path and limit, given in this order, come
    // out as limit, then path in the expected text.
    m.content.emplace_back(ToolUseBlock{"c1", "read", nlohmann::json{{"path", "a"}, {"limit", 5}}});
    m.content.emplace_back(ToolResultBlock{"c1", ToolResultContentField(std::string("out")), true});
    // The second result takes the list alternative and leaves is_error empty, so this one block
    // covers a union nested in a union as well as the written null.
    m.content.emplace_back(ToolResultBlock{
        "c2", ToolResultContentField(std::vector<ToolResultContent>{TextBlock{"t"}, ImageBlock{{"base64", "image/gif", ""}}}),
        std::nullopt});
    const std::string written =
        R"({"role":"assistant","content":[{"type":"text","text":"hi"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}},)"
        R"({"type":"tool_use","id":"c1","name":"read","input":{"limit":5,"path":"a"}},)"
        R"({"type":"tool_result","tool_use_id":"c1","content":"out","is_error":true},)"
        R"({"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"t"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":""}}],"is_error":null}]})";
    EXPECT_EQ(write(m), written);
    // Comparing the rewritten text stands in for comparing structs, which define no equality
    // operator here. The checks on size and index below confirm that the right alternatives were
    // chosen.
    auto back = read<Message>(written);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(write(*back), written);
    ASSERT_EQ(back->content.size(), 5u);
    ASSERT_TRUE(std::holds_alternative<ToolResultBlock>(back->content[4]));
    const auto& parts = std::get<ToolResultBlock>(back->content[4]).content;
    // Index 1 is the vector alternative, and it must be confirmed first, since std::get<1> throws
    // if the string is held.
    ASSERT_EQ(parts.index(), 1u);
    EXPECT_EQ(std::get<1>(parts).size(), 2u);
    // Parsing into nlohmann::json sorts the keys, so "source" precedes "type" in an image block.
    // Matching output therefore shows that the tag is found wherever it stands and that writing
    // restores declared order.
    auto from_val = from_value<Message>(nlohmann::json::parse(written));
    ASSERT_TRUE(from_val) << from_val.error().message();
    EXPECT_EQ(write(*from_val), written);
}

struct RewriteCase {
    std::string input;
    std::string written;
};

// Inputs that are accepted but mostly not in the form the writer produces. In the second row
// content precedes role on input, while the output puts role first, as in Message::fields.
const RewriteCase kRewrites[] = {
    // Absent and null reasoning both write no key; an empty one is kept.
    {R"({"role":"user","content":[],"reasoning_content":null})", R"({"role":"user","content":[]})"},
    {R"({"content":[],"role":"user","reasoning_content":""})", R"({"role":"user","content":[],"reasoning_content":""})"},
    // Tag last, unknown keys dropped.
    {R"({"role":"user","content":[{"text":"hi","cache_control":{"type":"ephemeral"},"type":"text"}]})",
     R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
    // A missing is_error is written as null; empty texts and lists stay what they were.
    {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":""}]})",
     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"","is_error":null}]})"},
    {R"({"role":"user","content":[{"type":"tool_result","content":[],"tool_use_id":"t","is_error":false}]})",
     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[],"is_error":false}]})"},
    // A null input is a value like any other.
    {R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n","input":null}]})",
     R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n","input":null}]})"},
};

TEST(TaggedUnion, ReadsAndWritesEdgeCases) {
    for (const auto& c : kRewrites) {
        SCOPED_TRACE(c.input);
        auto got = read<Message>(c.input);
        // A failed ASSERT leaves the whole test, so later rows are not run; the trace above names
        // the row that stopped it. It also guards the dereference that follows.
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(write(*got), c.written);
    }
}

// An empty error means the input must be accepted in the tables whose loops test for it. The loops
// over kMessageFailures and the Event cases expect failure from every row.
struct FailureCase {
    std::string input;
    std::string error;
};

// Inside a union the whole value is read first, so its errors stand where the block ends.
const FailureCase kMessageFailures[] = {
    {R"({"content":[]})", "missing field `role` at line 1 column 14"},
    {R"({"role":"user","content":"hello"})", "invalid type: string \"hello\", expected a sequence at line 1 column 32"},
    {R"({"role":"user","content":[{"text":"x"}]})", "missing field `type` at line 1 column 38"},
    {R"({"role":"user","content":[{"type":"text","type":"text","text":"x"}]})", "duplicate field `type` at line 1 column 66"},
    {R"({"role":"user","content":[{"type":"Text","text":"hi"}]})",
     "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result` at line 1 column 53"},
    {R"({"role":"user","content":["x"]})",
     "invalid type: string \"x\", expected internally tagged enum ContentBlock at line 1 column 29"},
    {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":{"type":"text","text":"x"}}]})",
     "data did not match any variant of untagged enum ToolResultContentField at line 1 column 103"},
    {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"oops"}]}]})",
     "data did not match any variant of untagged enum ToolResultContentField at line 1 column 94"},
    {R"({"role":"user","content":[{"type":"text","text":5}]})",
     "invalid type: integer `5`, expected a string at line 1 column 50"},
    {R"({"role":"user","content":[{"type":5,"text":"x"}]})",
     "invalid type: integer `5`, expected variant identifier at line 1 column 47"},
    {R"({"role":"user","content":[{"type":"tool_use","id":"i","name":"n"}]})", "missing field `input` at line 1 column 65"},
    {R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png"}}]})",
     "missing field `data` at line 1 column 94"},
};

// Messages are compared whole, so wording and position both count. For
// {"role":"user","content":[{"type":"text","text":5}]} the 5 is at column 49, but the error gives
// column 50, the closing brace of the block.
TEST(TaggedUnion, FailuresFromText) {
    for (const auto& c : kMessageFailures) {
        SCOPED_TRACE(c.input);
        auto got = read<Message>(c.input);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
}

TEST(UntaggedUnion, TriesTheShapesInOrder) {
    // Errors are stored without a position so that one table serves both read and from_value. A
    // single part outside a list is refused, and one unknown tag, "video", makes the whole list
    // fail even though its first part is good.
    const FailureCase cases[] = {
        {R"("")", ""},
        {R"([])", ""},
        {R"([{"type":"text","text":"a"}])", ""},
        {R"({"type":"text","text":"x"})", "data did not match any variant of untagged enum ToolResultContentField"},
        {R"(5)", "data did not match any variant of untagged enum ToolResultContentField"},
        {R"(null)", "data did not match any variant of untagged enum ToolResultContentField"},
        {R"([{"type":"text","text":"a"},{"type":"video"}])",
         "data did not match any variant of untagged enum ToolResultContentField"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = read<ToolResultContentField>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            // Accepted rows must already be in written form, with the tag first and no extra
            // spaces, because the output is compared with the input itself.
            EXPECT_EQ(write(*got), c.input);
        } else {
            ASSERT_FALSE(got);
            // The position is derived from the input: the error stands at the end of the value,
            // and each input is one line with nothing after it. For 5 that is column 1; for the
            // 26-character text object it is column 26.
            EXPECT_EQ(got.error().message(), c.error + " at line 1 column " + std::to_string(c.input.size()));
        }
        // nlohmann::json::parse throws on malformed text, so rows must be valid JSON even when the
        // union is meant to refuse them.
        auto value = from_value<ToolResultContentField>(nlohmann::json::parse(c.input));
        EXPECT_EQ(value.has_value(), c.error.empty());
        if (!value) {
            EXPECT_EQ(value.error().message(), c.error);
        }
    }
}

TEST(TaggedUnion, PartsNameTheirOwnUnion) {
    // The quotes count towards the column, so the three-character input "x" fails at column 3.
    auto not_object = read<ToolResultContent>(R"("x")");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message(),
              "invalid type: string \"x\", expected internally tagged enum ToolResultContent at line 1 column 3");
    // With two tags the message reads "expected `text` or `image`"; the four tags of ContentBlock
    // give the "expected one of" list instead. "tool_use" is absent because only this union's own
    // tags are offered.
    auto unknown = read<ToolResultContent>(R"({"type":"video"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown variant `video`, expected `text` or `image` at line 1 column 16");
}

// The array form: the tag first, then the alternative's fields in declared order.
const FailureCase kArrayForms[] = {
    {R"(["text","hi"])", ""},
    {R"(["tool_result","t","out",true])", ""},
    {R"(["image",["base64","image/png","AAA="]])", ""},
    {R"([])", "missing field `type` at line 1 column 2"},
    {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 3"},
    {R"(["text"])", "invalid length 0, expected struct variant ContentBlock::Text with 1 element at line 1 column 8"},
    {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 16"},
    {R"(["tool_use","i","n"])",
     "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements at line 1 column 20"},
    {R"(["image",["base64","image/png"]])",
     "invalid length 2, expected struct ImageSource with 3 elements at line 1 column 32"},
    {R"(["image",["base64","image/png","d","extra"]])", "invalid length 4, expected 3 elements in sequence at line 1 column 44"},
    {R"(["image","x"])", "invalid type: string \"x\", expected struct ImageSource at line 1 column 13"},
};

// Lengths in the errors leave out the tag: ["text"] has length 0 and ["text","a","b"] has length
// 2. Too few values name the struct variant, while too many give the plain "elements in sequence"
// wording. Nested structs accept arrays too, and count their own elements.
TEST(TaggedUnion, ArrayForm) {
    for (const auto& c : kArrayForms) {
        SCOPED_TRACE(c.input);
        auto got = read<ContentBlock>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            // Writing gives the object form, so the output cannot be compared with the array
            // input. Reading that output and writing it again must give the same text.
            auto again = read<ContentBlock>(write(*got));
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(write(*again), write(*got));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// Events whose code names differ from their tags.
struct StartEvent {
    std::string prompt;
    static constexpr auto fields = json::fields(json::required("prompt", &StartEvent::prompt));
};

struct ToolEndEvent {
    std::string id;
    // The range is enforced on reading: 4294967296 is 2 to the power 32, above the int32 maximum
    // of 2147483647, and is refused, not wrapped. A 3.0 is refused as well, despite being a whole
    // number.
    std::int32_t exit_code = 0;
    std::optional<nlohmann::json> metadata;
    static constexpr auto fields = json::fields(
        json::required("id", &ToolEndEvent::id),
        json::required("exit_code", &ToolEndEvent::exit_code),
        json::optional("metadata", &ToolEndEvent::metadata));
};

struct Event : std::variant<StartEvent, ToolEndEvent> {
    using variant::variant;
    // json::tag gives the first alternative the tag "agent_start" and the code name Start. Only
    // the tag is matched in input, so "start" is an unknown variant; the code name shows up in
    // messages such as Event::Start. The plain "tool_end" yields ToolEnd.
    static constexpr auto variants = json::tagged("type", json::tag("agent_start", "Start"), "tool_end");
};

TEST(TaggedUnion, FromValuesAndCodeNames) {
    // Optional fields still take a place in the array form: ["tool_end","i",1] has length 2 and
    // fails because metadata makes three elements.
    const FailureCase cases[] = {
        {R"(["agent_start"])", "invalid length 0, expected struct variant Event::Start with 1 element"},
        {R"(["tool_end","i",1])", "invalid length 2, expected struct variant Event::ToolEnd with 3 elements"},
        {R"(["tool_end","i",1,null,2])", "invalid length 4, expected 3 elements in sequence"},
        {R"({"type":"start"})", "unknown variant `start`, expected `agent_start` or `tool_end`"},
        {R"({"type":"tool_end"})", "missing field `id`"},
        {R"({"exit_code":4294967296,"type":"tool_end","id":"x"})",
         "invalid value: integer `4294967296`, expected i32"},
        {R"({"exit_code":3.0,"type":"tool_end","id":"x"})", "invalid type: floating point `3.0`, expected i32"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Event"},
        {R"(null)", "invalid type: null, expected internally tagged enum Event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = from_value<Event>(nlohmann::json::parse(c.input));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }

    // A null for optional metadata is accepted but leaves no key when written, so null and absent
    // look the same in the output. The required input of ToolUseBlock keeps its null.
    auto null_meta = from_value<Event>(nlohmann::json::parse(R"({"type":"tool_end","id":"x","exit_code":-1,"metadata":null})"));
    ASSERT_TRUE(null_meta) << null_meta.error().message();
    EXPECT_EQ(write(*null_meta), R"({"type":"tool_end","id":"x","exit_code":-1})");
    // Here metadata holds a value, so its key is written, with b and a sorted into a, then b by
    // nlohmann::json.
    Event with_meta = ToolEndEvent{"y", 0, nlohmann::json{{"b", 1}, {"a", 0.5}}};
    EXPECT_EQ(write(with_meta), R"({"type":"tool_end","id":"y","exit_code":0,"metadata":{"a":0.5,"b":1}})");
    EXPECT_EQ(write(Event(StartEvent{"go"})), R"({"type":"agent_start","prompt":"go"})");
}

}  // namespace
}  // namespace zelvor::base::json
