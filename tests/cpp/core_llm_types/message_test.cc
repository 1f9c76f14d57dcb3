// The conversation model: constructors, text, and the JSON forms every session record and the
// message-list provider request depend on.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {
namespace {

namespace json = base::json;

// The message of a reading error without its " at line .. column .." suffix.
std::string read_error(const base::Error& e) {
    // A null pointer means the error holds no ReadError. The full message is returned in that
    // case, so a comparison with the expected text fails and shows what really went wrong.
    const auto* r = e.find<json::ReadError>();
    return r != nullptr ? r->message : e.message();
}

// Does only the reading half; callers write or inspect the result themselves. A failed read is
// recorded without stopping the test, and the caller goes on with a default Message, so one bad
// input can show up as two failures: the read error here and the mismatch at the call site.
Message round_trip(std::string_view text) {
    auto m = json::read<Message>(text);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : Message{};
}

// The reference points into the message passed in. Callers hand over a temporary, which lives
// until the end of the full expression, so the result must be used or copied within that
// statement. With empty content at(0) throws after the size failure is recorded, and std::get
// throws if the first block is of another kind.
const ToolResultBlock& only_tool_result(const Message& m) {
    EXPECT_EQ(m.content.size(), 1u);
    return std::get<ContentBlock::ToolResult>(m.content.at(0));
}

// The same literal serves as the target for writing and the source for reading. A key misspelled
// in both directions would still round-trip, but it could not match this text.
TEST(MessageJson, WritesKeysInDeclaredOrderAndReadsThemBack) {
    Message m;
    m.role = "assistant";
    m.reasoning_content = "think";
    // The tool input lists z before a, and y before b, to show that nlohmann objects come out
    // sorted whatever the insertion order. The two tool results cover both content shapes, a plain
    // string and a list of parts, and also both an unset is_error and an explicit false.
    m.content = {
        ContentBlock::Text{"hi"},
        ContentBlock::Image{ImageSource{"base64", "image/png", "AAE="}},
        ContentBlock::ToolUse{"call_1", "read", nlohmann::json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}},
        ContentBlock::ToolResult{"call_1", ToolResultContentField::Text("out"), std::nullopt},
        ContentBlock::ToolResult{"call_2",
                                 ToolResultContentField::Parts{ToolResultContent::Text{"t"},
                                                               ToolResultContent::Image{ImageSource{"base64", "image/gif", "R0"}}},
                                 false},
    };
    // Two orderings meet in this text. Keys of the message and its blocks follow declaration order
    // with the type tag first, while the keys inside the tool input are alphabetical. The unset
    // is_error appears as null instead of being left out.
    const std::string expected =
        R"({"role":"assistant","content":[)"
        R"({"type":"text","text":"hi"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAE="}},)"
        R"({"type":"tool_use","id":"call_1","name":"read","input":{"a":{"b":null,"y":true},"z":1}},)"
        R"({"type":"tool_result","tool_use_id":"call_1","content":"out","is_error":null},)"
        R"({"type":"tool_result","tool_use_id":"call_2","content":[{"type":"text","text":"t"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}}],"is_error":false}],)"
        R"("reasoning_content":"think"})";
    // Comparing text, not parsed values, is what pins the key order; a comparison of JSON values
    // would accept any order.
    EXPECT_EQ(json::write(m), expected);
    EXPECT_EQ(round_trip(expected), m);

    // Pretty text differs only in white space.
    std::string pretty = json::write_pretty(m);
    // Checks a fragment only: two spaces of indent, one space after the colon and the list opened
    // on its key's line. The next check covers the rest by reading the pretty text and writing it
    // compactly again.
    EXPECT_NE(pretty.find("\n  \"role\": \"assistant\",\n  \"content\": ["), std::string::npos) << pretty;
    EXPECT_EQ(json::write(round_trip(pretty)), expected);

    // The in-memory value holds the same keys and values, sorted, so its text is alphabetical.
    nlohmann::json value = message_to_value(m);
    // Equality of nlohmann objects ignores the key order of the parsed text, so this proves keys
    // and values only. The dump below is what shows the sorted order, with data ahead of
    // media_type and type last in the image block.
    EXPECT_EQ(value, nlohmann::json::parse(expected));
    EXPECT_EQ(json::dump(value["content"][1]),
              R"({"source":{"data":"AAE=","media_type":"image/png","type":"base64"},"type":"image"})");
    // The second message has no reasoning_content, so the list also covers an element in which
    // that key is left out.
    EXPECT_EQ(messages_to_value({m, Message::user("x")}), nlohmann::json::parse("[" + expected + "," +
                                                                                 json::write(Message::user("x")) + "]"));
}

TEST(MessageJson, OptionalFieldsAndEdgeShapesSurviveARoundTrip) {
    // The written text is kept apart from the input because reading normalises: unknown keys go,
    // the tag moves to the front and a missing is_error turns into null.
    struct Case {
        const char* name;
        const char* input;
        const char* written;
    };
    // Rows 1 to 5 are used again by index after the loop, so new rows belong at the end, or those
    // indexes must change with them. Null and empty are different cases here: a null
    // reasoning_content disappears on writing, while an empty string is kept, and a tool input of
    // null is kept as null.
    const Case cases[] = {
        {"no reasoning: exactly two keys", R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
        {"null reasoning is absent", R"({"role":"user","content":[],"reasoning_content":null})",
         R"({"role":"user","content":[]})"},
        {"empty reasoning is present", R"({"role":"assistant","content":[],"reasoning_content":""})",
         R"({"role":"assistant","content":[],"reasoning_content":""})"},
        {"missing is_error written as null", R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"}]})",
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x","is_error":null}]})"},
        {"empty string content stays a string",
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"","is_error":true}]})",
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"","is_error":true}]})"},
        {"empty list content stays a list",
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[],"is_error":null}]})",
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[],"is_error":null}]})"},
        {"tag last is written first", R"({"content":[{"text":"hi","type":"text"}],"role":"user"})",
         R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
        {"null input kept", R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":null}]})",
         R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":null}]})"},
        {"scalar input kept", R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":"s"}]})",
         R"({"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":"s"}]})"},
        {"unknown keys dropped",
         R"({"role":"user","extra":1,"content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]})",
         R"({"role":"user","content":[{"type":"text","text":"a"}]})"},
        {"any role is read", R"({"role":"system","content":[]})", R"({"role":"system","content":[]})"},
        {"thinking blocks kept in place with their signatures",
         R"({"role":"assistant","content":[{"signature":"EqQB+/=","thinking":"why","type":"thinking"},)"
         R"({"type":"redacted_thinking","data":"EmwK","extra":1},{"type":"text","text":"a"}]})",
         R"({"role":"assistant","content":[{"type":"thinking","thinking":"why","signature":"EqQB+/="},)"
         R"({"type":"redacted_thinking","data":"EmwK"},{"type":"text","text":"a"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::write(round_trip(c.input)), c.written);
    }

    // The two tool_result content shapes are told apart after reading, not only in text.
    EXPECT_TRUE(std::holds_alternative<ToolResultContentField::Text>(
        only_tool_result(round_trip(cases[4].input)).content));
    // The auto makes a copy of the content, which has to happen in this statement because the
    // message it comes from is a temporary.
    auto parts = only_tool_result(round_trip(cases[5].input)).content;
    // Stops the test if the empty list was read as text; the std::get on the next line would
    // otherwise throw.
    ASSERT_TRUE(std::holds_alternative<ToolResultContentField::Parts>(parts));
    EXPECT_TRUE(std::get<ToolResultContentField::Parts>(parts).empty());
    // Row 3 has no is_error key at all. The null in its written form therefore comes from the
    // unset optional and not from a stored value.
    EXPECT_FALSE(only_tool_result(round_trip(cases[3].input)).is_error.has_value());
    EXPECT_FALSE(round_trip(cases[1].input).reasoning_content.has_value());
    // Comparing with an optional that holds an empty string fails for an unset one, so this
    // separates present but empty from absent.
    EXPECT_EQ(round_trip(cases[2].input).reasoning_content, std::optional<std::string>(""));
}

// Each input has a single expected message, so the table also fixes which problem is reported
// first. An empty object lacks both role and content, yet the error names role, the field declared
// first.
TEST(MessageJson, RefusesBadInputWithTheExactText) {
    struct Case {
        const char* input;
        const char* error;
    };
    // A message's content must be a list; the plain string that a tool result accepts is refused
    // here. Tags are case-sensitive, so Text is an unknown variant. The variant list in the error
    // names four tags even though the two thinking kinds are read as well, and the text is
    // compared exactly.
    const Case cases[] = {
        {R"({"content":[]})", "missing field `role`"},
        {R"({})", "missing field `role`"},
        {R"({"role":"user"})", "missing field `content`"},
        {R"({"role":"user","content":"hello"})", "invalid type: string \"hello\", expected a sequence"},
        {R"({"role":5,"content":[]})", "invalid type: integer `5`, expected a string"},
        {R"({"role":"user","role":"user","content":[]})", "duplicate field `role`"},
        {R"({"role":"user","content":[],"reasoning_content":3})", "invalid type: integer `3`, expected a string"},
        {R"({"role":"user","content":[{"text":"a"}]})", "missing field `type`"},
        {R"({"role":"user","content":[{"type":"Text","text":"a"}]})",
         "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result`"},
        {R"({"role":"user","content":[{"type":"text"}]})", "missing field `text`"},
        {R"({"role":"user","content":[{"type":"image"}]})", "missing field `source`"},
        {R"({"role":"user","content":[{"type":"image","source":{"type":"base64","data":"x"}}]})",
         "missing field `media_type`"},
        {R"({"role":"user","content":[{"type":"tool_use","id":"1","name":"n"}]})", "missing field `input`"},
        {R"({"role":"user","content":[{"type":"tool_result","content":"x"}]})", "missing field `tool_use_id`"},
        {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]})", "missing field `content`"},
        {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x","is_error":"yes"}]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"role":"user","content":["hi"]})",
         "invalid type: string \"hi\", expected internally tagged enum ContentBlock"},
        {R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})", "duplicate field `text`"},
        {R"({"role":"assistant","content":[{"type":"thinking","thinking":"x"}]})", "missing field `signature`"},
        {R"({"role":"assistant","content":[{"type":"redacted_thinking"}]})", "missing field `data`"},
        {R"({"role":"assistant","content":[{"type":"thinking","type":"text","thinking":"x","signature":"s"}]})",
         "duplicate field `type`"},
        {R"({"role":"user","content":[{"type":"Thinking","thinking":"x"}]})",
         "unknown variant `Thinking`, expected one of `text`, `image`, `tool_use`, `tool_result`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto m = json::read<Message>(c.input);
        // An ASSERT is needed because the next lines take the error, which exists only when the
        // read failed. It also ends the test, so rows after an unexpected success are not run.
        ASSERT_FALSE(m);
        EXPECT_EQ(read_error(m.error()), c.error);
        // The position is checked apart from the text. Every input is a single line, so the line
        // is 1 for all of them; the column differs by row and is left open.
        EXPECT_NE(m.error().message().find(" at line 1 column "), std::string::npos) << m.error().message();
    }
}

// When neither shape fits, the reason found inside a part is lost. A text part without its text
// would say that the field is missing if read alone, but here it yields the same general message
// as the number 42. One good part does not rescue a list that also holds a bare string.
TEST(MessageJson, ToolResultContentThatIsNeitherShapeIsTheUntaggedError) {
    const char* contents[] = {
        R"({"type":"text","text":"x"})",
        "42",
        "null",
        "true",
        R"([{"type":"video","text":"x"}])",
        R"([{"type":"text"}])",
        R"([{"type":"text","text":"ok"},"bare"])",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        // Splices the fragment in as raw JSON, so 42 becomes "content":42 and not a quoted string.
        // The rest of the message is valid, which leaves the fragment as the only possible cause
        // of the failure.
        std::string text =
            std::string(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":)") + content +
            "}]}";
        auto m = json::read<Message>(text);
        ASSERT_FALSE(m);
        EXPECT_EQ(read_error(m.error()), "data did not match any variant of untagged enum ToolResultContentField");
    }
}

TEST(MessageJson, PartErrorsAreReportedWhenAPartIsReadOnItsOwn) {
    // The tag tool_use is valid for a message block but not for a part of a tool result, which
    // takes text or image only.
    auto unknown = json::read<ToolResultContent>(R"({"type":"tool_use","id":"1"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(read_error(unknown.error()), "unknown variant `tool_use`, expected `text` or `image`");
    auto bare = json::read<ToolResultContent>("7");
    ASSERT_FALSE(bare);
    EXPECT_EQ(read_error(bare.error()), "invalid type: integer `7`, expected internally tagged enum ToolResultContent");
}

TEST(MessageJson, ListsOfMessagesReadAndFailWhole) {
    auto list = json::read<std::vector<Message>>(
        R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[]}])");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], Message::user("q"));
    EXPECT_EQ((*list)[1].role, "assistant");

    // The first message is valid and the second lacks content. The result is an error for the
    // whole list; the message already read is not handed back.
    auto bad = json::read<std::vector<Message>>(R"([{"role":"user","content":[]},{"role":"user"}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(read_error(bad.error()), "missing field `content`");
    EXPECT_NE(bad.error().message().find("line 1 column"), std::string::npos);
}

TEST(MessageConstructors, BuildTheDocumentedShapes) {
    // Eight bytes make two full base64 groups and two bytes over, so the encoded form has twelve
    // characters and ends in one padding sign, as in iVBORw0KGgo= below.
    const Attachment png{std::string("\x89PNG\r\n\x1a\n", 8), "image/png"};
    // An attachment without bytes still becomes an image block, with an empty data string; it is
    // not skipped.
    const Attachment empty{"", "image/jpeg"};

    EXPECT_EQ(json::write(Message::user("hello")), R"({"role":"user","content":[{"type":"text","text":"hello"}]})");
    // Tool results travel in a message with the user role. This constructor writes the content as
    // a plain string and sets is_error even when false, so null does not appear in its output.
    EXPECT_EQ(json::write(Message::tool_result("c1", "done", true)),
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"done","is_error":true}]})");
    EXPECT_EQ(json::write(Message::tool_result("c1", "", false)),
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"","is_error":false}]})");

    // Without images the content is still a list holding the text part.
    EXPECT_EQ(json::write(Message::tool_result_with_images("c2", "out", {}, false)),
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"out"}],"is_error":false}]})");
    // Here the text part comes first and the images follow in the order given, the reverse of the
    // placement in user_with_attachments. Empty text still gets its part.
    EXPECT_EQ(json::write(Message::tool_result_with_images("c2", "", {png, empty}, true)),
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":""},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":""}}],"is_error":true}]})");

    // Images first, the text last even when empty.
    Message with = Message::user_with_attachments("", {png, empty});
    EXPECT_EQ(json::write(with),
              R"({"role":"user","content":[)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":""}},)"
              R"({"type":"text","text":""}]})");
    EXPECT_EQ(Message::user_with_attachments("look", {}), Message::user("look"));

    // These constructors leave the reasoning unset, which is why their JSON above has just the
    // role and content keys.
    for (const Message& m : {Message::user("a"), Message::tool_result("i", "c", true), with}) {
        EXPECT_FALSE(m.reasoning_content.has_value());
    }

    // Bytes that are not text, and the padding variants of standard base64.
    const std::pair<std::string, std::string> encodings[] = {
        {std::string("\xff\xfe\x00", 3), "//4A"}, {"a", "YQ=="}, {"ab", "YWI="}, {std::string("\xfb\xff", 2), "+/8="}};
    // The explicit length of 3 keeps the trailing zero byte, which a plain C string would drop.
    // The bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0, giving //4A. The pair fb
    // ff gives 62, 63 and 60, so +/8 and one padding sign. Both use the + and / of the standard
    // alphabet, which a URL-safe encoder would replace.
    for (const auto& [bytes, b64] : encodings) {
        ContentBlock block = Attachment{bytes, "image/webp"}.to_content_block();
        EXPECT_EQ(std::get<ContentBlock::Image>(block).source, (ImageSource{"base64", "image/webp", b64}));
    }
}

TEST(MessageText, JoinsOnlyTextBlocks) {
    Message m;
    m.role = "assistant";
    m.content = {ContentBlock::Text{"a"}, ContentBlock::ToolUse{"1", "t", nlohmann::json::object()},
                 ContentBlock::Text{"b"}};
    // The pieces are joined with no separator, and the tool call between them leaves no trace.
    EXPECT_EQ(m.text(), "ab");

    Message tools_only;
    tools_only.role = "assistant";
    // The tool result holds text of its own, but text() looks only at top-level text blocks, so
    // the answer is an empty string.
    tools_only.content = {ContentBlock::ToolUse{"1", "t", nullptr},
                          ContentBlock::ToolResult{"1", ToolResultContentField::Text("x"), true}};
    EXPECT_EQ(tools_only.text(), "");
    EXPECT_EQ(Message{}.text(), "");
}

TEST(ToolDefinitionJson, WritesNameDescriptionParametersInOrder) {
    std::vector<ToolDefinition> defs = {
        {"read", "Read a file", nlohmann::json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
        {"noop", "", nlohmann::json::object()},
    };
    // The three outer keys keep their declared order, while parameters is a nlohmann value and
    // comes out sorted: properties precedes type although type was given first. An empty
    // description and empty parameters are written, not dropped.
    EXPECT_EQ(json::write(defs),
              R"([{"name":"read","description":"Read a file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
              R"({"name":"noop","description":"","parameters":{}}])");
}

}  // namespace
}  // namespace zelvor::core::llm
