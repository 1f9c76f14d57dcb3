/*
 * Feeds streamed chat completion bodies to the parser and checks the events and log messages that
 * come out. Small builders put together the body text, which is then reframed, cut into pieces and
 * pushed in order, with one finish call after the last piece. Events are rendered to strings so
 * that whole runs can be compared with a table. The rule that tells incremental from cumulative
 * text is tested by itself first, and the metadata of the final event and the warning for
 * unreadable input at the end.
 */
#include "core/llm/openai_stream.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/llm/openai_client.h"
#include "core_llm_openai/stream_events.h"
#include "support/sse_framings.h"

namespace zelvor::core::llm {
namespace {

using testing::render_all;
using testing::usage_text;

// ---- merge_stream_text --------------------------------------------------------------------------

struct MergeCase {
    std::string_view name;
    std::vector<std::string_view> incoming;
    // One entry for each incoming piece, nullopt where the piece added nothing. Joined together
    // the entries give the final text.
    std::vector<std::optional<std::string>> added;
    std::string_view text;
};

// A piece that is longer than the text so far and starts with it marks the stream as cumulative,
// and only its new end is added: "Hell" after "He" adds "ll". Until then an equal piece is an
// increment, so "ha" twice gives "haha", but once the stream is cumulative a second "Hello" adds
// nothing. A piece that does not extend the text is appended whole, as "o" after "Hello" gives
// "Helloo". After "a" and "b" the stream is incremental for good, so a later "ab" is appended too.
const std::vector<MergeCase>& merge_cases() {
    static const std::vector<MergeCase> cases = {
        {"incremental", {"Hel", "lo"}, {"Hel", "lo"}, "Hello"},
        {"cumulative, a repeat adds nothing", {"He", "Hell", "Hello", "Hello"}, {"He", "ll", "o", std::nullopt}, "Hello"},
        {"an increment equal to the tail is kept", {"ha", "a"}, {"ha", "a"}, "haa"},
        {"two equal increments", {"ha", "ha"}, {"ha", "ha"}, "haha"},
        {"empty chunks add nothing", {"", "x", ""}, {std::nullopt, "x", std::nullopt}, "x"},
        {"cumulative until a chunk does not extend", {"He", "Hello", "o"}, {"He", "llo", "o"}, "Helloo"},
        {"incremental for good once decided", {"a", "b", "ab", "abc"}, {"a", "b", "ab", "abc"}, "abababc"},
    };
    return cases;
}

TEST(MergeStreamText, NeverLosesAnIncrementAndStillReadsCumulativeText) {
    for (const MergeCase& c : merge_cases()) {
        SCOPED_TRACE(c.name);
        std::string text;
        // The text and the mode carry over from piece to piece within a case and must start afresh
        // for the next one, since an earlier decision changes how the same piece is read.
        StreamTextMode mode = StreamTextMode::undecided;
        std::vector<std::optional<std::string>> added;
        // The call does two things: it extends the text in place and returns just the part it
        // added. Both are checked, since a wrong increment could still leave a correct total.
        for (std::string_view piece : c.incoming) added.push_back(merge_stream_text(text, piece, mode));
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(text, c.text);
    }
}

// ---- the stream parser --------------------------------------------------------------------------

std::string event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// Both arguments are pasted in as raw JSON, so extra has to begin with its own comma. The fixed id
// and model reappear in the metadata test further down and must be changed together with it.
std::string chunk_with(std::string_view choices, std::string_view extra = "") {
    return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":0,"model":"served-model","choices":)" +
           std::string(choices) + std::string(extra) + "}";
}

// finish is raw JSON as well: a reason has to bring its own quotes, as in "stop" with them, while
// the default is the bare null of a chunk that does not end the answer.
std::string delta(std::string_view d, std::string_view finish = "null") {
    return event(chunk_with(R"([{"index":0,"delta":)" + std::string(d) + R"(,"finish_reason":)" + std::string(finish) + "}]"));
}

// The text goes between the quotes without escaping, so it must not hold quotes, backslashes or
// line breaks.
std::string content(std::string_view text) { return delta(R"({"content":")" + std::string(text) + R"("})"); }

// Takes one call object or several separated by commas; the case about deltas without an index
// passes two in one chunk.
std::string tool_delta(std::string_view call) { return delta(R"({"tool_calls":[)" + std::string(call) + "]}"); }

// Usage arrives in a chunk whose choices list is empty, so it adds no text and no finish reason.
std::string usage_event(std::string_view usage) { return event(chunk_with("[]", R"(,"usage":)" + std::string(usage))); }

// The end marker is not JSON. The parser needs this exact data: with an extra space after it, one
// case below expects it not to count as the marker.
const std::string kDone = event("[DONE]");
// An empty delta that only carries the finish reason. It gives no event of its own and shows up as
// the stop value of the done event.
const std::string kStop = delta("{}", R"("stop")");

// Writes the done event as render_all shows it, for an answer of one text block. A stop of "-"
// means that no finish reason was seen, which is allowed as long as the done marker came.
std::string done_text(std::string_view text, std::string_view usage, std::string_view stop) {
    return R"(done:{"role":"assistant","content":[{"type":"text","text":")" + std::string(text) + R"("}]} )" +
           std::string(usage) + " stop=" + std::string(stop);
}

// The three warnings tell apart how a body without the marker ended. This one still comes with a
// done event; the next two come without one.
constexpr std::string_view kFinalizing = "OpenAI-compatible stream ended without [DONE]; finalizing buffered response";
constexpr std::string_view kNothing = "OpenAI-compatible stream ended without any parseable events";
// Text already passed on can't be taken back, so a body that was cut off keeps its text events and
// lacks only the done event.
constexpr std::string_view kIncomplete =
    "OpenAI-compatible stream ended without [DONE] or a finish reason; treating it as incomplete";

struct StreamCase {
    std::string name;
    std::string body;
    std::vector<std::string> events;
    std::string_view warning;  // the start of the one warn event expected, or empty
    std::string_view error = "";  // the one error event expected, or empty
};

// An error ends the stream with a failed event in place of done, and content or a done marker
// after it is ignored. It is logged as an error, with no warning about the missing marker. A null
// error member does not count as one. Chunks that can't be read, among them one with a duplicate
// member, are skipped without a warning.
std::vector<StreamCase> stream_cases() {
    // Expected usage when the body reports none. Where the body does report it, the total is not
    // always total_tokens: the case with 0 total tokens and 42 characters expects 42.
    const std::string u0 = usage_text(0, 0, 0);
    // A tool call starts when its name arrives, even before its id, hence "start:/ls" with nothing
    // before the slash. Argument pieces are passed on as they come, an empty one included, and
    // parsed only for the done event: {"path": and "a.txt"} are no JSON alone but make one object
    // together. Start events follow arrival, while the done event lists calls by index, so b at
    // index 1 arrives first and is listed after a. Without an index, the position in the chunk's
    // list takes its place.
    return {
        {"incremental text, usage, done",
         delta(R"({"role":"assistant","content":""})") + content("Hel") + content("lo \u2713") + kStop +
             usage_event(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})") + kDone,
         {"text:Hel", "text:lo \u2713", done_text("Hello \u2713", usage_text(1, 2, 3), "stop")},
         ""},
        {"cumulative text", content("He") + content("Hell") + content("Hello") + content("Hello") + kDone,
         {"text:He", "text:ll", "text:o", done_text("Hello", u0, "-")},
         ""},
        {"increment equal to the tail", content("ha") + content("a") + kDone,
         {"text:ha", "text:a", done_text("haa", u0, "-")},
         ""},
        {"other lines and a padded done marker are skipped",
         ": keep-alive\n\nevent: message\nid: 1\n" + content("a") + "data:" + chunk_with("[]") + "\n\n" + kStop +
             "data: [DONE] \n\n",
         {"text:a", done_text("a", u0, "stop")},
         kFinalizing},
        // A body that ends after a finish reason is whole even without the marker; one that ends with
        // neither was cut off, and its text is no answer.
        {"no done marker after a finish reason", content("Hel") + content("lo") + kStop,
         {"text:Hel", "text:lo", done_text("Hello", u0, "stop")},
         kFinalizing},
        {"cut off: neither done marker nor finish reason", content("Hel") + content("lo"), {"text:Hel", "text:lo"},
         kIncomplete},
        {"cut off in the middle of a tool call",
         tool_delta(R"({"index":0,"id":"call_1","type":"function","function":{"name":"write","arguments":"{\"pa"}})"),
         {"start:call_1/write", R"(input:{"pa)"},
         kIncomplete},
        {"empty body", "", {}, kNothing},
        {"comments only", ": ping\n\n: ping\n\n", {}, kNothing},
        {"unterminated data line is not read", content("x").substr(0, content("x").size() - 2), {}, kNothing},
        {"a whole answer instead of a stream",
         R"({"id":"chatcmpl-9","object":"chat.completion","model":"m","choices":[{"index":0,"message":)"
         R"({"role":"assistant","content":"Hi","reasoning_content":"think","tool_calls":[{"id":"c1","type":"function",)"
         R"("function":{"name":"ls","arguments":"{\"dir\":\".\"}"}}]},"finish_reason":"tool_calls"}],)"
         R"("usage":{"prompt_tokens":4,"completion_tokens":5,"total_tokens":9}})"
         "\n",
         {"reasoning:think", "text:Hi",
          R"(done:{"role":"assistant","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"c1","name":"ls","input":{"dir":"."}}],"reasoning_content":"think"} )" +
              usage_text(4, 5, 9) + " stop=tool_calls"},
         kFinalizing},
        {"tool call in pieces",
         tool_delta(R"({"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}})") +
             tool_delta(R"({"index":0,"function":{"arguments":"{\"path\":"}})") +
             tool_delta(R"({"index":0,"function":{"arguments":"\"a.txt\"}"}})") + delta("{}", R"("tool_calls")") + kDone,
         {"start:call_1/read", "input:", R"(input:{"path":)", R"(input:"a.txt"})",
          R"(done:{"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"read","input":{"path":"a.txt"}}]} )" +
              u0 + " stop=tool_calls"},
         ""},
        {"interleaved calls end in index order after the text",
         content("ok") + tool_delta(R"({"index":1,"id":"b","function":{"name":"two","arguments":"{}"}})") +
             tool_delta(R"({"index":0,"id":"a","function":{"name":"one","arguments":"[1]"}})") + kDone,
         {"text:ok", "start:b/two", "input:{}", "start:a/one", "input:[1]",
          R"(done:{"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"a","name":"one","input":[1]},{"type":"tool_use","id":"b","name":"two","input":{}}]} )" +
              u0 + " stop=-"},
         ""},
        {"name before id, arguments without a name, malformed arguments",
         tool_delta(R"({"index":0,"function":{"name":"ls"}})") + tool_delta(R"({"index":0,"id":"c9","function":{"arguments":""}})") +
             tool_delta(R"({"index":1,"id":"c10","function":{"arguments":"{\"a\":"}})") + kDone,
         {"start:/ls", "input:", R"(input:{"a":)",
          R"(done:{"role":"assistant","content":[{"type":"tool_use","id":"c9","name":"ls","input":{}},{"type":"tool_use","id":"c10","name":"","input":)" +
              base::json::dump(OpenAiClient::parse_tool_arguments("", R"({"a":)")) + "}]} " + u0 + " stop=-"},
         "Failed to parse tool arguments JSON for tool '': "},
        {"usage with characters and cached tokens",
         content("x") +
             usage_event(R"({"prompt_tokens":7,"completion_tokens":1,"total_tokens":0,"total_characters":42,"prompt_tokens_details":{"cached_tokens":5}})") +
             kDone,
         {"text:x", done_text("x", usage_text(7, 1, 42, "5"), "-")},
         ""},
        {"whole-message form wins over the delta and adds no text after deltas",
         content("ab") +
             event(chunk_with(R"([{"index":0,"message":{"content":"zzz","tool_calls":[{"id":"t","function":{"name":"n","arguments":"{}"}}]},"delta":{"content":"q"}}])")) +
             kDone,
         {"text:ab",
          R"(done:{"role":"assistant","content":[{"type":"text","text":"ab"},{"type":"tool_use","id":"t","name":"n","input":{}}]} )" +
              u0 + " stop=-"},
         ""},
        {"reasoning deltas; nothing after the done marker is read",
         delta(R"({"reasoning_content":"hm"})") + content("A") + kDone + content("B") + kDone,
         {"reasoning:hm", "text:A", R"(done:{"role":"assistant","content":[{"type":"text","text":"A"}],"reasoning_content":"hm"} )" + u0 + " stop=-"},
         ""},
        {"only the choice with index 0 counts, unreadable chunks are skipped",
         event(chunk_with(R"([{"index":1,"delta":{"content":"2"}},{"index":0,"delta":{"content":"1"}}])")) +
             event(chunk_with(R"([{"index":1,"delta":{"content":"x"},"finish_reason":"length"}])")) +
             event(chunk_with(R"([{"delta":{"content":"+"},"finish_reason":"stop"}])")) +
             event(R"({"choices":[{"delta":{"content":"dup","content":"dup"}}]})") + event(R"({"id":"no choices"})") +
             event("not json") + event(R"({"error":null,"choices":"x"})") + kDone,
         {"text:1", "text:+", done_text("1+", u0, "stop")},
         ""},
        {"recorded traffic: text, a tool call, usage",
         event(R"({"id":"chatcmpl-B1","object":"chat.completion.chunk","created":1730000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})") +
             event(R"({"id":"chatcmpl-B1","object":"chat.completion.chunk","created":1730000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":"Let me look."},"logprobs":null,"finish_reason":null}],"usage":null})") +
             event(R"({"id":"chatcmpl-B1","object":"chat.completion.chunk","created":1730000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_Qx","type":"function","function":{"name":"read","arguments":""}}]},"logprobs":null,"finish_reason":null}],"usage":null})") +
             event(R"({"id":"chatcmpl-B1","object":"chat.completion.chunk","created":1730000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"file_path\":\"a\"}"}}]},"logprobs":null,"finish_reason":null}],"usage":null})") +
             event(R"({"id":"chatcmpl-B1","object":"chat.completion.chunk","created":1730000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"}],"usage":null})") +
             event(R"({"id":"chatcmpl-B1","object":"chat.completion.chunk","created":1730000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[],"usage":{"prompt_tokens":52,"completion_tokens":19,"total_tokens":71,"prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}}})") +
             kDone,
         {"text:Let me look.", "start:call_Qx/read", "input:", R"(input:{"file_path":"a"})",
          R"(done:{"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"call_Qx","name":"read","input":{"file_path":"a"}}]} )" +
              usage_text(52, 19, 71, "0") + " stop=tool_calls"},
         ""},
        {"tool-call deltas without index take their place in the list",
         tool_delta(R"({"id":"call_a","type":"function","function":{"name":"read","arguments":""}},)"
                    R"({"id":"call_b","type":"function","function":{"name":"ls","arguments":"{}"}})") +
             tool_delta(R"({"function":{"arguments":"{\"path\":\"a\"}"}})") + delta("{}", R"("tool_calls")") + kDone,
         {"start:call_a/read", "input:", "start:call_b/ls", "input:{}", R"(input:{"path":"a"})",
          R"(done:{"role":"assistant","content":[{"type":"tool_use","id":"call_a","name":"read","input":{"path":"a"}},{"type":"tool_use","id":"call_b","name":"ls","input":{}}]} )" +
              u0 + " stop=tool_calls"},
         ""},
        {"an error object fails the stream",
         content("Hel") +
             event(R"({"error":{"message":"The server had an error while processing your request.","type":"server_error","param":null,"code":null}})") +
             content("lo") + kDone,
         {"text:Hel", "failed:The server had an error while processing your request."},
         "",
         "Stream error: The server had an error while processing your request."},
        {"an error given as a string fails the stream", content("a") + event(R"({"error":"upstream timed out"})"),
         {"text:a", "failed:upstream timed out"},
         "",
         "Stream error: upstream timed out"},
        {"an error beside the choices of a chunk fails the stream",
         content("a") +
             event(R"({"id":"gen-1","object":"chat.completion.chunk","created":0,"model":"m","error":{"code":502,"message":"Upstream provider went away"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})") +
             kDone,
         {"text:a", "failed:Upstream provider went away"},
         "",
         "Stream error: Upstream provider went away"},
        {"an error object as the whole unframed body", R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})",
         {"failed:Incorrect API key provided"},
         "",
         "Stream error: Incorrect API key provided"},
    };
}

// Warnings and errors are kept apart because a case states its expectation for each; events of
// other levels are dropped.
struct Parsed {
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
};

// Feeds `pieces` in order, then ends the body.
Parsed parse_pieces(const std::vector<std::string_view>& pieces) {
    // Has to exist before the first push, as the parser may log while it reads.
    base::log::CaptureSink sink;
    OpenAiStreamParser parser(StreamOrigin{"openai", "gpt-x", "http://h/v1/chat/completions",
                                                  base::util::Instant::now()});
    std::vector<StreamEvent> events;
    for (std::string_view piece : pieces) parser.push(piece, events);
    // Called once, after the last piece. An empty body never reaches push, so its warning can come
    // only from here. After a done marker this call must add nothing: those cases expect a single
    // done event and no warning about the ending.
    parser.finish(events);
    Parsed out{render_all(events), {}, {}};
    // Read after finish, or the warnings about how the body ended would be missed.
    for (const base::log::Event& e : sink.events()) {
        if (e.level == base::log::Level::warn) out.warnings.push_back(e.message);
        if (e.level == base::log::Level::error) out.errors.push_back(e.message);
    }
    return out;
}

// Feeds `body` in pieces of `piece` bytes (0: whole), then ends it.
Parsed parse(const std::string& body, std::size_t piece) {
    std::vector<std::string_view> pieces;
    // Turns 0 into a step longer than the body, which gives one piece. It also keeps the step
    // above zero, without which the loop would never advance. An empty body gives no pieces at
    // all.
    if (piece == 0) piece = body.size() + 1;
    // substr shortens the last piece to what is left: 10 bytes in steps of 7 give pieces of 7 and
    // 3.
    for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back(std::string_view(body).substr(at, piece));
    return parse_pieces(pieces);
}

// An empty expectation means that nothing of that level may be logged, not that it is ignored.
// Warnings are matched by their start because some continue with details of the failure; errors
// must match in full.
void expect_case(const StreamCase& c, const Parsed& got) {
    EXPECT_EQ(got.events, c.events);
    if (c.warning.empty()) {
        // front() is evaluated only when the check fails, and then the list has at least one
        // entry.
        EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
    } else {
        // Guards the index below. A failed assert leaves only this function, so the caller goes on
        // with its next combination.
        ASSERT_EQ(got.warnings.size(), 1u);
        EXPECT_TRUE(got.warnings[0].starts_with(c.warning)) << got.warnings[0];
    }
    if (c.error.empty()) {
        EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    } else {
        EXPECT_EQ(got.errors, std::vector<std::string>{std::string(c.error)});
    }
}

// Gives the body in several framings, each with a label for the trace. The expected events are the
// same for all of them.
std::vector<std::pair<std::string, std::string>> framings(const std::string& body) {
    return zelvor::testing::sse_framings(body);
}

// Runs each case whole, byte by byte and in steps of 7. Single bytes split every line ending and
// also the check mark in the first case, which takes three bytes in UTF-8, so the parser has to
// hold back unfinished input between pushes.
TEST(OpenAiStreamParser, TurnsBodiesIntoEventsHoweverTheyAreSplitOrFramed) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        for (const auto& [framing, body] : framings(c.body)) {
            for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
                SCOPED_TRACE(::testing::Message() << "piece " << piece << " " << framing);
                expect_case(c, parse(body, piece));
            }
        }
    }
}

// Fixed steps miss some positions, so this tries every single cut. The work grows with the square
// of the body length, since each position parses the whole body again; long bodies in the table
// make this test slow.
TEST(OpenAiStreamParser, SameEventsWhereverTheBodyIsCutInTwo) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        for (const auto& [framing, body] : framings(c.body)) {
            // Both ends are included, so the first or the second piece is empty once and an empty
            // push must change nothing.
            for (std::size_t cut = 0; cut <= body.size(); ++cut) {
                SCOPED_TRACE(::testing::Message() << "cut " << cut << " " << framing);
                const std::string_view whole(body);
                expect_case(c, parse_pieces({whole.substr(0, cut), whole.substr(cut)}));
                if (::testing::Test::HasFailure()) return;  // one broken cut says enough
            }
        }
    }
}

TEST(OpenAiStreamParser, DoneCarriesTheCallsMeta) {
    // The provider, model and URL given here come back unchanged in the metadata, whatever the
    // chunks say about the model.
    OpenAiStreamParser parser(StreamOrigin{"acme", "gpt-x", "http://h/p", base::util::Instant::now()});
    std::vector<StreamEvent> events;
    // The second chunk names another id and model to show that it does not replace the values of
    // the first.
    parser.push(delta(R"({"content":""})") + event(R"({"id":"later","model":"other","choices":[]})") + kDone, events);
    // Just the done event is expected: an empty content string gives no text event, though it does
    // set the first token time checked below.
    ASSERT_EQ(events.size(), 1u);
    const LlmResponseMeta& meta = *std::get<StreamEvent::Done>(events[0]).response.meta;
    EXPECT_EQ(meta.provider, "acme");
    EXPECT_EQ(meta.request_model, "gpt-x");
    EXPECT_EQ(meta.request_url, "http://h/p");
    EXPECT_EQ(meta.response_id, "chatcmpl-1");  // the first one seen wins
    EXPECT_EQ(meta.response_model, "served-model");
    EXPECT_EQ(meta.response_object, "chat.completion.chunk");
    EXPECT_TRUE(meta.first_token_ms.has_value());  // an empty content string counts
    EXPECT_TRUE(meta.duration_ms.has_value());

    // Without content, reasoning or a tool name no first token is recorded.
    OpenAiStreamParser quiet(StreamOrigin{"acme", "gpt-x", "http://h/p", base::util::Instant::now()});
    // The parser appends to the list it is given, so the done event of the first parser has to go
    // before the count below.
    events.clear();
    // Usage alone is enough for a done event when the marker follows, but it is not output from
    // the model and so sets no first token time.
    quiet.push(usage_event(R"({})") + kDone, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(std::get<StreamEvent::Done>(events[0]).response.meta->first_token_ms.has_value());
}

// The rest of the input goes into the warning as a field, trimmed and limited to 400 characters.
TEST(OpenAiStreamParser, NothingParseableWarnsWithTheStartOfTheRest) {
    base::log::CaptureSink sink;
    OpenAiStreamParser parser(StreamOrigin{"openai", "gpt-x", "u", base::util::Instant::now()});
    std::vector<StreamEvent> events;
    // Two spaces, 500 letters and a line end. The spaces go before the cut is made, which leaves
    // exactly 400 letters; cutting first and trimming afterwards would leave 398.
    parser.push("  " + std::string(500, 'x') + "\n", events);
    parser.finish(events);
    EXPECT_TRUE(events.empty());
    std::vector<base::log::Event> logged = sink.events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, kNothing);
    // field() returns a pointer that is null when the name is absent, so it is checked before the
    // next line dereferences it.
    ASSERT_NE(logged[0].field("trailing"), nullptr);
    EXPECT_EQ(std::get<std::string>(*logged[0].field("trailing")), std::string(400, 'x'));
    EXPECT_EQ(std::get<std::string>(*logged[0].field("provider")), "openai");
    EXPECT_EQ(std::get<std::string>(*logged[0].field("model")), "gpt-x");
}

}  // namespace
}  // namespace zelvor::core::llm
