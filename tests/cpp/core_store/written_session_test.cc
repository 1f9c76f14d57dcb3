/*
 * Checks a quick session reader against the general JSON reader, which serves as the reference.
 * Each text goes through both: where the quick reader returns a session, the full reader must
 * accept the same text and give an equal one, and the table also fixes whether the quick reader
 * returns anything at all. Texts come from one fixed record whose message list is swapped, either
 * as typed messages that are then serialised or as raw JSON spliced in, which lets malformed input
 * be built too. A second test repeats the comparison on a history of several megabytes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/store/session_data.h"
#include "core/store/written_session.h"

namespace {

using namespace zelvor::core;
using namespace zelvor::core::store;
namespace json = zelvor::base::json;
using llm::ContentBlock;
using llm::Message;

// The exact spelling of "messages": [] matters here, because it is the anchor that raw histories
// are spliced into. The spacing and commas of the state and tool_names lines are matched literally
// by some table cases as well.
const std::string kRecord = R"({
  "id": "s1",
  "config": {"name": "", "workspace": "/w", "system_prompt": "You help.\n", "max_context_length": 200000,
             "auto_compact": true},
  "state": "Active",
  "messages": [],
  "context_usage": {"used_tokens": 0, "max_tokens": 200000, "percent": 0.0, "turns": 0},
  "total_usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
  "tool_names": ["read"],
  "thinking_enabled": false,
  "created_at": 1700000000,
  "updated_at": 1700000001,
  "tasks": []
})";

// A missing anchor fails the test but does not stop it, and the text comes back unchanged. Without
// that failure, a case would quietly run on the untouched record after an edit to kRecord.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Goes through the full reader, so the quick reader under test has no part in building its own
// input. If kRecord does not parse, the failure is reported and a default session carries the
// messages instead.
SessionData record_with(std::vector<Message> messages) {
    auto read = json::read<SessionData>(kRecord);
    EXPECT_TRUE(read) << read.error().message();
    SessionData data = read ? std::move(*read) : SessionData{};
    data.messages = std::move(messages);
    return data;
}

ContentBlock tool_use(std::string id, nlohmann::json input) {
    return llm::ToolUseBlock{std::move(id), "read", std::move(input)};
}

// An unset is_error differs from an explicit false, so callers pass nullopt, true or false to
// cover all three states.
ContentBlock tool_result(std::string id, std::string content, std::optional<bool> is_error) {
    llm::ToolResultBlock block;
    block.tool_use_id = std::move(id);
    block.content = std::move(content);
    block.is_error = is_error;
    return block;
}

// Messages of every kind the quick reader takes, with the texts and values that are hard to read.
std::vector<Message> varied_messages() {
    std::vector<Message> out;
    // Mixes characters that JSON must escape (quote, newline, tab, backslash) with ones that may
    // stand raw: two-byte and four-byte UTF-8 and the control character 0x7f, which lies outside
    // the range below 0x20 that JSON requires to be escaped.
    out.push_back(Message::user("Read \"a.py\"\n\tand \\ sum up: caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f"));
    Message assistant{"assistant", {}, std::nullopt};
    assistant.content.push_back(llm::TextBlock{""});
    // The numbers sit at the edges of their types: 18446744073709551615 is the largest unsigned
    // 64-bit value and -9223372036854775808 the smallest signed one, so a detour through double or
    // the wrong signedness would show. The nested string holds a NUL byte, which would cut it
    // short if it were handled as a C string.
    assistant.content.push_back(tool_use("call_0", R"({"file_path":"src/a.py","offset":18446744073709551615,
        "limit":-9223372036854775808,"ratio":-1.5e-300,"flags":[true,false,null,[],{}],
        "nested":{"b":[1,{"c":"x\u0000y"}],"a":"\u00e9\ud83d\ude00"}})"_json));
    // Tool input need not be an object: null, a string, a number and an empty array must come back
    // as they are too.
    assistant.content.push_back(tool_use("call_1", nullptr));
    assistant.content.push_back(tool_use("call_2", "a bare string"));
    assistant.content.push_back(tool_use("call_3", 7));
    assistant.content.push_back(tool_use("call_4", nlohmann::json::array()));
    out.push_back(assistant);
    Message results{"user", {}, std::nullopt};
    results.content.push_back(tool_result("call_0", "     1\tdef f():\n     2\t    \"\"\"Doc.\"\"\"\n", std::nullopt));
    results.content.push_back(tool_result("call_1", "", true));
    results.content.push_back(tool_result("call_2", "no", false));
    out.push_back(results);
    // Reasoning that is present but empty must stay distinct from nullopt, which the other
    // messages use for none.
    Message thinking{"assistant", {}, std::string()};
    thinking.content.push_back(llm::ThinkingBlock{"Let me think.\n", "sig=="});
    thinking.content.push_back(llm::RedactedThinkingBlock{"ZW5j"});
    thinking.content.push_back(llm::TextBlock{"Done."});
    out.push_back(thinking);
    out.push_back(Message{"assistant", {}, std::string("reasoning \"kept\"")});
    out.push_back(Message{"system", {}, std::nullopt});
    return out;
}

// A long history of tool turns, as a session of many runs holds: long enough to be read in parts.
std::vector<Message> long_history(std::size_t turns) {
    // Each turn adds two messages, a call and its result with the same id, so n turns give 2n
    // messages.
    std::vector<Message> out;
    std::string file;
    for (int line = 1; line <= 20; ++line) file += "    " + std::to_string(line) + "\tprint(\"line\")\n";
    for (std::size_t i = 0; i < turns; ++i) {
        const std::string id = "call_" + std::to_string(i);
        Message ask{"assistant", {llm::TextBlock{"Reading."}, tool_use(id, {{"file_path", "src/m.py"}})}, std::nullopt};
        out.push_back(std::move(ask));
        out.push_back(Message{"user", {tool_result(id, file, std::nullopt)}, std::nullopt});
    }
    return out;
}

// Whether two free-form values are equal and of the same kinds throughout (equality alone takes
// an unsigned 1 for a signed 1).
bool same_values(const nlohmann::json& a, const nlohmann::json& b) {
    // The type test comes first because nlohmann compares numbers by value across kinds. Once a ==
    // b holds, both sides have the same size and keys, so the indexing and the at() lookup below
    // cannot miss.
    if (a.type() != b.type() || a != b) return false;
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_values(a[i], b[i])) return false;
        }
    } else if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (!same_values(it.value(), b.at(it.key()))) return false;
        }
    }
    return true;
}

// The serialised forms are compared first, which covers the record's other written fields, then
// the messages directly, and last the number kinds inside tool input, which neither of the earlier
// checks is sure to tell apart.
void expect_same(const SessionData& quick, const SessionData& whole) {
    EXPECT_EQ(json::write(quick), json::write(whole));
    // Must be fatal: the loop indexes both message lists with positions taken from quick. It
    // leaves only this helper, and the calling test goes on.
    ASSERT_EQ(quick.messages, whole.messages);
    for (std::size_t m = 0; m < quick.messages.size(); ++m) {
        for (std::size_t b = 0; b < quick.messages[m].content.size(); ++b) {
            const auto* q = std::get_if<llm::ToolUseBlock>(&quick.messages[m].content[b]);
            const auto* w = std::get_if<llm::ToolUseBlock>(&whole.messages[m].content[b]);
            if (q && w) {
                EXPECT_TRUE(same_values(q->input, w->input)) << q->input.dump();
            }
        }
    }
}

// The history is inserted as raw text without any check, so callers can pass broken or
// unterminated JSON.
std::string with_history(const std::string& history) {
    return replace_first(kRecord, "\"messages\": []", "\"messages\": " + history);
}

// An empty argument gives a message with an empty content list, and several blocks can be passed
// if the caller writes the commas.
std::string message_with(const std::string& block) { return R"({"role":"user","content":[)" + block + "]}"; }

TEST(WrittenSession, ReadAsTheFullReaderOrDecline) {
    const std::string pretty = json::write_pretty(record_with(varied_messages()));
    const std::string compact = json::write(record_with(varied_messages()));
    const std::string text_block = R"({"type":"text","text":"a"})";
    // Arguments nested k arrays deep stand at nesting 5 + k: 127 is the most either reader takes.
    auto nested = [](int k) { return std::string(k, '[') + "1" + std::string(k, ']'); };
    // The depth is counted from the record object: record 1, messages 2, message 3, content 4,
    // block 5. Input of 122 nested arrays therefore reaches 127 and is read, while 123 reaches 128
    // and is declined.
    auto with_input = [&](const std::string& input) {
        return with_history("[" + message_with(R"({"type":"tool_use","id":"i","name":"n","input":)" + input + "}") + "]");
    };
    // Here no means that the quick reader returns nothing, which says nothing about the validity
    // of the text: several such cases are sound JSON that the full reader takes.
    enum Quick { no, yes, either };
    struct Case {
        std::string text;
        Quick quick;
    };
    // The accepted cases vary whitespace and the order of keys, but a block's type comes first in
    // all of them; the same text block with type last is declined. Keys or type names spelled with
    // escapes are declined as well, though they mean the same.
    const Case cases[] = {
        {pretty, yes},
        {compact, yes},
        {json::write_pretty(record_with({})), yes},
        {with_history("[ \n ]"), yes},
        {with_history("[" + message_with(text_block) + " , " + message_with("") + "]"), yes},
        {with_history(R"([{"content":[{"type":"text","text":"a"}],"role":"user","reasoning_content":""}])"), yes},
        {with_history("[" + message_with(R"({"type":"tool_use","name":"n","input":{"a":{"b":[]}},"id":"i"})") + "]"), yes},
        {with_history("[" + message_with(R"({"type":"tool_result","is_error":null,"content":"x","tool_use_id":"i"})") + "]"),
         yes},
        {with_history("[" + message_with(R"({"type":"text","text":"\/\b\f\u00E9\uD83D\uDE00"})") + "]"), yes},
        {with_input("-0"), yes},
        {with_input(nested(122)), yes},
        // Forms the full reader reads in its own way: left to it.
        {with_history("[" + message_with(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}})") + "]"),
         no},
        {with_history("[" + message_with(R"({"type":"tool_result","tool_use_id":"i","content":[{"type":"text","text":"x"}]})") + "]"),
         no},
        {with_history("[" + message_with(R"({"text":"a","type":"text"})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"text","text":"a","extra":1})") + "]"), no},
        {with_history(R"([{"role":"user","content":[],"name":"x"}])"), no},
        {with_history(R"([{"role":"user","content":[],"reasoning_content":null}])"), no},
        {with_history("[" + message_with(R"({"type":"tool_use","id":"i","name":"n","input":{"a":1,"a":2}})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"te\u0078t","text":"a"})") + "]"), no},
        {with_history(R"([["user",[]]])"), no},
        {replace_first(kRecord, "\"messages\": []", "\"messag\\u0065s\": []"), no},
        // Texts the full reader refuses.
        {with_history(R"([{"role":"user","role":"user","content":[]}])"), no},
        {with_history(R"([{"role":"user"}])"), no},
        {with_history(R"([{"content":[]}])"), no},
        {with_history(R"([{"role":1,"content":[]}])"), no},
        {with_history("[" + message_with(R"({"type":"text"})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"text","text":"a","text":"b"})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"tool_use","id":"i","name":"n"})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"tool_result","tool_use_id":"i","content":"x","is_error":1})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"tool_result","tool_use_id":"i","content":"x","is_error":true,"is_error":true})") + "]"),
         no},
        {with_history("[" + message_with(R"({"type":"shell","text":"a"})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"text","text":"\x"})") + "]"), no},
        {with_history("[" + message_with(R"({"type":"text","text":"\ud800"})") + "]"), no},
        {with_history("[" + message_with("{\"type\":\"text\",\"text\":\"a\tb\"}") + "]"), no},
        {with_history("[" + message_with("{\"type\":\"text\",\"text\":\"\xc3\x28\"}") + "]"), no},
        {with_input(nested(123)), no},
        {with_input("1.5e999"), no},
        {with_history("[" + message_with(text_block) + ",]"), no},
        {with_history("[" + message_with(text_block)), no},
        {replace_first(kRecord, "\"state\": \"Active\",", "\"state\": \"Active\", \"messages\": [],"), no},
        {replace_first(kRecord, "  \"tool_names\": [\"read\"],\n", ""), no},
        {replace_first(kRecord, "\"state\": \"Active\"", "\"state\": \"Resting\""), no},
        {kRecord + " x", no},
        {pretty.substr(0, pretty.size() / 2), no},
        {pretty.substr(0, pretty.size() - 2), no},
        {"\xef\xbb\xbf" + pretty, no},
        {"[]", no},
        {"", no},
    };
    for (const auto& c : cases) {
        // The trace is capped because some of the texts are whole serialised records.
        SCOPED_TRACE(c.text.substr(0, 2000));
        auto quick = read_written_session(c.text);
        auto whole = json::read<SessionData>(c.text);
        if (c.quick != either) {
            EXPECT_EQ(quick.has_value(), c.quick == yes);
        }
        // Nothing is asked of the full reader when the quick one declines, as it may accept or
        // refuse such a text. A quick success on a text that the full reader refuses is a failure.
        if (quick) {
            ASSERT_TRUE(whole) << whole.error().message();
            expect_same(*quick, *whole);
        }
    }
    // Compares with the messages the text was written from, so a mistake shared by both readers
    // would show here although the loop above could not see it.
    auto back = read_written_session(pretty);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messages, varied_messages());
}

// A history of megabytes is read in parts on several threads where there are cores: the parts join
// into the history as written, and a layout that misleads the guess of where parts begin (blocks
// indented as the messages are) is read alike or left to the full reader, never read otherwise.
TEST(WrittenSession, LongHistoriesReadInPartsAsWritten) {
    const std::vector<Message> history = long_history(4000);
    const std::string pretty = json::write_pretty(record_with(history));
    // Keeps the input above 3 MiB (3145728 bytes), so that shrinking the generated history fails
    // here instead of silently testing a short one.
    ASSERT_GT(pretty.size(), std::size_t{3} << 20);
    auto quick = read_written_session(pretty);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->messages, history);
    auto whole = json::read<SessionData>(pretty);
    ASSERT_TRUE(whole);
    expect_same(*quick, *whole);

    // Every block on a line of its own at the messages' indentation.
    std::string misleading = pretty;
    // Moves a block that follows another block from eight spaces to four, where messages begin.
    // Only whitespace changes, so the text still means the same as pretty. The 11 replaced
    // characters are the comma, the newline, eight spaces and the brace.
    for (std::size_t at = misleading.find(",\n        {"); at != std::string::npos;
         at = misleading.find(",\n        {", at + 1)) {
        misleading.replace(at, 11, ",\n    {");
    }
    // The second text has a stray closing brace a third of the way in, wherever that falls among
    // the tokens or strings.
    for (const std::string& text : {misleading, pretty.substr(0, pretty.size() / 3) + "}" + pretty.substr(pretty.size() / 3)}) {
        auto misread = read_written_session(text);
        auto full = json::read<SessionData>(text);
        // Declining is a valid outcome for both texts, so only a returned session is compared.
        if (misread) {
            ASSERT_TRUE(full);
            expect_same(*misread, *full);
        }
    }
}

}  // namespace
