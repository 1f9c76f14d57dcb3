/*
 * Tests how a streamed answer becomes events and a final response, first in the parser alone and
 * then over a real connection. The parser cases turn event objects into body text, reframe it, cut
 * it in many places and expect the same events each time. The client tests script a fake provider
 * to split characters, break off, report an error or hold the connection open, and check what the
 * receiver yields. Where the client should hang up, they also wait for the provider to see the
 * disconnect.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/util/base64.h"
#include "base_http/fake_provider_process.h"
#include "base_http/scoped_env.h"
#include "core/llm/anthropic_client.h"
#include "core_llm_anthropic/anthropic_test_support.h"
#include "support/sse_framings.h"

namespace zelvor::core::llm {
namespace {

using base::Result;
using testing::FakeProviderProcess;
using testing::ScopedEnv;
using namespace anthropic_test;

// A body item: an event object (framed by sse()) or, as a JSON string, text put in verbatim with
// its "\n" line ends following the case's framing.
std::string body_of(const std::vector<json>& items, bool crlf) {
    std::string out;
    for (const json& item : items) {
        if (!item.is_string()) {
            // Objects are framed by the helper, while strings bypass it, which lets a case contain
            // lines that sse() would not produce, such as comments, invalid JSON or an event
            // without its closing blank line.
            out += sse(item, crlf);
            continue;
        }
        for (char ch : item.get<std::string>()) {
            // The carriage return goes in front of each newline, so "data: x\n\n" becomes "data:
            // x\r\n\r\n".
            if (ch == '\n' && crlf) out += '\r';
            out += ch;
        }
    }
    return out;
}

// What one run of the parser gave: the events in their short text form, and the response if a Done
// event came.
struct Parsed {
    std::vector<std::string> events;
    std::optional<LlmResponse> done;
};

// Feeds the parser `pieces` in order.
Parsed parse_pieces(const std::vector<std::string_view>& pieces) {
    AnthropicStreamParser parser({"anthropic", "claude-test", "http://host/v1/messages"});
    std::vector<StreamEvent> out;
    // One output list serves all pushes, so events add up in order no matter which piece completed
    // them.
    for (std::string_view piece : pieces) parser.push(piece, out);
    Parsed parsed;
    for (const StreamEvent& e : out) {
        parsed.events.push_back(describe(e));
        if (const auto* done = std::get_if<StreamEvent::Done>(&e)) parsed.done = done->response;
    }
    // The parser's own flag must agree with the events: it is set after Done, and stays unset when
    // the stream breaks off or ends in an error event.
    EXPECT_EQ(parser.done(), parsed.done.has_value());
    return parsed;
}

// Feeds the parser `piece` bytes at a time.
Parsed parse(const std::string& body, std::size_t piece) {
    std::vector<std::string_view> pieces;
    // The last piece is shorter when the size does not divide evenly: 5 bytes in pieces of 2 give
    // 2, 2 and 1. The size must be above zero for a body that is not empty, or the loop would not
    // advance. The views point into the body, which outlives the parse.
    for (std::size_t i = 0; i < body.size(); i += piece) pieces.push_back(std::string_view(body).substr(i, piece));
    return parse_pieces(pieces);
}

// The part of the final response that depends on the stream's content; the role is checked
// separately because it is the same in each case.
struct Expected {
    std::vector<ContentBlock> content;
    TokenUsage usage;
    std::optional<std::string> stop_reason;
};

// Takes the reason from the JSON parser itself, so the expected text follows its wording. The
// input must be invalid JSON, as there is no error to read otherwise.
std::string parse_error_of(const std::string& text) { return base::json::parse(text).error().message(); }

// Runs each case through several framings and cuts. The result may depend only on the content of
// the stream, so one expectation per case serves for them all.
TEST(AnthropicStreamParser, EventsAndTheFinalResponseHoweverTheBodyIsSplitOrFramed) {
    struct Case {
        std::string name;
        std::vector<json> items;
        // Written the way describe() prints them: "text:", "start:" with id and name, "args:",
        // "done" or "failed:". Thinking has no entry here; it shows only in the final content.
        std::vector<std::string> events;
        std::optional<Expected> done;  // nullopt: the stream ends without Done
    };
    // Cut off after the colon, so it can never parse, however the pieces arrive.
    const std::string malformed = R"({"a":)";
    // Input tokens come from message_start and output tokens from message_delta, so 10 and 5 give
    // a total of 15. Text counts even if its block was never opened or closed, but a thinking or
    // tool block enters the message only once closed. Input given in a tool's start is written
    // with sorted keys, hence "a" before "b". Arguments of only white space become an empty
    // object, while broken ones keep the raw text under __parse_error so the call is not lost.
    const Case cases[] = {
        {"text deltas: two events, one joined block",
         {message_start(10), text_start(0), text_delta(0, "H\u00e9"), text_delta(0, "llo \u4e16\u754c"), block_stop(0),
          message_delta("end_turn", 5), message_stop()},
         {"text:H\u00e9", "text:llo \u4e16\u754c", "done"},
         Expected{{ContentBlock::Text{"H\u00e9llo \u4e16\u754c"}}, {10, 5, 15, std::nullopt, std::nullopt}, "end_turn"}},
        {"tool arguments in chunks, a character among them",
         {message_start(3), tool_start(0, "tu_1", "read"), json_delta(0, R"({"pa)"), json_delta(0, "th\":\"\u00e9\"}"),
          block_stop(0), message_delta("tool_use", 4), message_stop()},
         {"start:tu_1 read", R"(args:{"pa)", "args:th\":\"\u00e9\"}", "done"},
         Expected{{ContentBlock::ToolUse{"tu_1", "read", json{{"path", "\u00e9"}}}}, {3, 4, 7, std::nullopt, std::nullopt},
                  "tool_use"}},
        {"a start carrying its input sends it as the first piece",
         {tool_start(0, "tu_2", "ls", json{{"b", 1}, {"a", "x"}}), block_stop(0), message_stop()},
         {"start:tu_2 ls", R"(args:{"a":"x","b":1})", "done"},
         Expected{{ContentBlock::ToolUse{"tu_2", "ls", json{{"a", "x"}, {"b", 1}}}}, {}, std::nullopt}},
        {"malformed arguments become __parse_error; no arguments become {}",
         {tool_start(0, "tu_3", "bad"), json_delta(0, malformed), block_stop(0), tool_start(1, "tu_4", "none"),
          json_delta(1, " \n"), block_stop(1), message_stop()},
         {"start:tu_3 bad", "args:" + malformed, "start:tu_4 none", "args: \n", "done"},
         Expected{{ContentBlock::ToolUse{"tu_3", "bad",
                                         json{{"__parse_error", "Malformed tool arguments: " + parse_error_of(malformed) +
                                                                    ". Raw input: " + malformed}}},
                   ContentBlock::ToolUse{"tu_4", "none", json::object()}},
                  {},
                  std::nullopt}},
        {"text, tool, text: blocks in stream order, consecutive text joined",
         {text_start(0), text_delta(0, "A"), block_stop(0), text_start(1), text_delta(1, "a"), block_stop(1),
          tool_start(2, "tu_5", "ls"), json_delta(2, "{}"), block_stop(2), text_start(3), text_delta(3, "B"),
          block_stop(3), message_stop()},
         {"text:A", "text:a", "start:tu_5 ls", "args:{}", "text:B", "done"},
         Expected{{ContentBlock::Text{"Aa"}, ContentBlock::ToolUse{"tu_5", "ls", json::object()}, ContentBlock::Text{"B"}},
                  {},
                  std::nullopt}},
        {"recorded traffic with thinking: thinking and redacted thinking kept, signatures included, in place",
         {json("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01T\",\"type\":\"message\","
               "\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
               "\"usage\":{\"input_tokens\":412,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":3}}}\n\n"),
          json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}},
          json("event: ping\ndata: {\"type\": \"ping\"}\n\n"),
          json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "The user wants "}}}},
          json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "the file."}}}},
          json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "EqQBCkgIARABGAIiQL+sig=="}}}},
          block_stop(0),
          json{{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "redacted_thinking"}, {"data", "EmwKAhgBEgy3va3pzix/LafPsn4a"}}}},
          block_stop(1), text_start(2), text_delta(2, "Reading it."), block_stop(2), tool_start(3, "toolu_01", "read"),
          json_delta(3, ""), json_delta(3, R"({"file_path": "a.txt"})"), block_stop(3),
          json("event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
               "\"usage\":{\"output_tokens\":96}}\n\n"),
          message_stop()},
         {"text:Reading it.", "start:toolu_01 read", "args:", R"(args:{"file_path": "a.txt"})", "done"},
         Expected{{ContentBlock::Thinking{"The user wants the file.", "EqQBCkgIARABGAIiQL+sig=="},
                   ContentBlock::RedactedThinking{"EmwKAhgBEgy3va3pzix/LafPsn4a"}, ContentBlock::Text{"Reading it."},
                   ContentBlock::ToolUse{"toolu_01", "read", json{{"file_path", "a.txt"}}}},
                  {412, 96, 508, std::nullopt, std::nullopt},
                  "tool_use"}},
        {"a thinking block never closed is not in the message; text after it keeps its place",
         {text_start(0), text_delta(0, "a"),
          json{{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}},
          json{{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}},
          message_stop()},
         {"text:a", "done"},
         Expected{{ContentBlock::Text{"a"}}, {}, std::nullopt}},
        {"nothing after message_stop is read",
         {text_delta(0, "ok"), message_stop(), text_delta(0, "late"), message_stop()},
         {"text:ok", "done"},
         Expected{{ContentBlock::Text{"ok"}}, {}, std::nullopt}},
        {"lines that are no usable event are skipped",
         {json("data: [DONE]\n\n"),
          json("data: {not json\n\n"), json(": a comment\nid: 7\n\n"), json{{"type", "mystery"}},
          json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "no block open"}}}},
          json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "citations_delta"}, {"citation", {}}}}},
          json{{"type", "content_block_delta"}, {"index", -1}, {"delta", {{"type", "text_delta"}, {"text", "bad index"}}}},
          json{{"type", "message_delta"}, {"delta", {{"stop_reason", nullptr}}}, {"usage", {{"output_tokens", 9}}}},
          json{{"type", "ping"}}, text_delta(0, "ok"), message_stop()},
         {"text:ok", "done"},
         Expected{{ContentBlock::Text{"ok"}}, {}, std::nullopt}},
        {"a tool call not closed before message_stop is not in the message",
         {tool_start(0, "tu_6", "ls"), json_delta(0, "{}"), message_stop()},
         {"start:tu_6 ls", "args:{}", "done"},
         Expected{{}, {}, std::nullopt}},
        {"an error event ends the stream: Failed with the provider's type and message, nothing after it",
         {message_start(1), text_delta(0, "par"), json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
          text_delta(0, "late"), message_stop()},
         {"text:par", "failed:overloaded_error: Overloaded"},
         std::nullopt},
        {"the last event without its blank line is never read",
         {text_delta(0, "ok"), json(std::string("event: message_stop\ndata: {\"type\":\"message_stop\"}\n"))},
         {"text:ok"},
         std::nullopt},
    };
    // An ASSERT inside a lambda leaves only the lambda, so the loops below go on after a failure
    // and have to check for it themselves. The assertion on has_value also guards the dereferences
    // that follow: past it, both sides have a response or neither has.
    const auto check = [](const Case& c, const Parsed& parsed) {
        EXPECT_EQ(parsed.events, c.events);
        ASSERT_EQ(parsed.done.has_value(), c.done.has_value());
        if (!c.done) return;
        EXPECT_EQ(parsed.done->message.role, "assistant");
        EXPECT_EQ(parsed.done->message.content, c.done->content);
        EXPECT_EQ(parsed.done->usage, c.done->usage);
        EXPECT_EQ(parsed.done->stop_reason, c.done->stop_reason);
    };
    for (const Case& c : cases) {
        for (const auto& [framing, body] : zelvor::testing::sse_framings(body_of(c.items, false))) {
            // The two extremes: the whole body in one push, and a push for each byte, which splits
            // line ends, field names and multi-byte characters alike.
            for (std::size_t piece : {body.size(), std::size_t{1}}) {
                SCOPED_TRACE(c.name + ", " + framing + (piece == 1 ? ", one byte at a time" : ", whole"));
                check(c, parse(body, piece));
            }
            // Cut in two at every byte.
            for (std::size_t cut = 0; cut <= body.size(); ++cut) {
                SCOPED_TRACE(c.name + ", " + framing + ", cut at " + std::to_string(cut));
                const std::string_view whole(body);
                // The first and last cut leave one side empty, so a push of no bytes must change
                // nothing. A body of 3 bytes is parsed 4 times, with cuts at 0, 1, 2 and 3.
                check(c, parse_pieces({whole.substr(0, cut), whole.substr(cut)}));
                // Stops at the first failing cut; a broken case would otherwise report itself
                // again for nearly every byte of the body.
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Fixture for streams over a real connection to the fake provider. It keeps the default retry
// settings, since the scripts here all answer with status 200.
class AnthropicStreamTest : public FakeProviderSuite {
protected:
    std::shared_ptr<AnthropicClient> client() {
        auto c = std::make_shared<AnthropicClient>("sk-test", "claude-test");
        c->with_base_url(provider().url(""));
        // Differs from the "anthropic" that the client reports by default, so the metadata check
        // below can tell that this field is really used.
        c->provider = "claude";
        return c;
    }
    Result<StreamReceiver> start(rt::CancellationToken cancel = {}) {
        // Returns once the head has arrived; the body is read through the receiver. The client is
        // a temporary released at the end of this statement, so reading the stream must not depend
        // on the test still holding it.
        return call(client()->complete_streaming({Message::user("hi")}, std::nullopt, {}, std::move(cancel)));
    }
};

// Adds the status and content type to a script whose fields say how the body is sent: whole, in
// chunks, with delays, cut off or left hanging.
json streamed(json fields) {
    fields["status"] = 200;
    fields["headers"] = json::array({json::array({"Content-Type", "text/event-stream"})});
    return fields;
}

// Text and arguments whose characters straddle the pieces the server sends.
TEST_F(AnthropicStreamTest, CharactersSplitBetweenNetworkChunksArriveWhole) {
    const std::string body = body_of({message_start(4), text_start(0), text_delta(0, "caf\u00e9 \u4e16"), block_stop(0),
                                      tool_start(1, "tu_1", "write"), json_delta(1, "{\"p\":\"\u00e9\u00e9\"}"), block_stop(1),
                                      message_delta("tool_use", 6), message_stop()},
                                     false);
    // Cut inside every multi-byte character.
    json pieces = json::array();
    std::size_t from = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut before one always falls
        // inside a character. The two bytes of é, C3 A9, are split before A9; the three bytes of
        // U+4E16, E4 B8 96, end up in three pieces.
        if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) {
            // A piece that ends in the middle of a character is not valid UTF-8 and could not be
            // written as a JSON string, so the pieces travel to the provider in base64.
            pieces.push_back(base::util::base64_encode(body.substr(from, i - from)));
            from = i;
        }
    }
    pieces.push_back(base::util::base64_encode(body.substr(from)));
    // The pause between pieces makes it likely that they reach the client in separate reads
    // instead of being merged on the way. The second script gets its splits from the provider
    // writing single bytes.
    const json scripts[] = {
        streamed({{"chunks_base64", pieces}, {"delay_ms", 20}}),
        streamed({{"body", body}, {"chunk_size", 1}}),
    };
    for (const json& script : scripts) {
        SCOPED_TRACE(script.contains("chunk_size") ? "one byte per write" : "cut inside each character");
        provider().reset();
        provider().enqueue(script);
        Result<StreamReceiver> receiver = start();
        ASSERT_TRUE(receiver) << receiver.error().chain();
        std::vector<StreamEvent> events = run(drain(std::move(*receiver)));
        // The number of events follows the deltas in the body, not the number of network pieces:
        // one text event and one argument event, each with its characters intact.
        EXPECT_EQ(describe_all(events), (std::vector<std::string>{"text:caf\u00e9 \u4e16", "start:tu_1 write",
                                                                  "args:{\"p\":\"\u00e9\u00e9\"}", "done"}));
        const LlmResponse* response = final_response(events);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->message.content,
                  (std::vector<ContentBlock>{ContentBlock::Text{"caf\u00e9 \u4e16"},
                                             ContentBlock::ToolUse{"tu_1", "write", json{{"p", "\u00e9\u00e9"}}}}));
        EXPECT_EQ(response->usage, (TokenUsage{4, 6, 10, std::nullopt, std::nullopt}));
        ASSERT_TRUE(response->meta);
        const LlmResponseMeta& meta = *response->meta;
        // The first three fields describe the request and the next three come from message_start,
        // so a mix-up between the requested and the served model would show here.
        EXPECT_EQ(meta.provider, "claude");
        EXPECT_EQ(meta.request_model, "claude-test");
        EXPECT_EQ(meta.request_url, provider().url("/v1/messages"));
        EXPECT_EQ(meta.response_id, "msg_1");
        EXPECT_EQ(meta.response_model, "claude-served");
        EXPECT_EQ(meta.response_object, "message");
        // Both times must be set before they are compared. Their values vary, but the first token
        // cannot come later than the end.
        ASSERT_TRUE(meta.first_token_ms && meta.duration_ms);
        EXPECT_LE(*meta.first_token_ms, *meta.duration_ms);
    }
}

TEST_F(AnthropicStreamTest, ABodyCutShortEndsWithoutDoneAndLogsTheStreamError) {
    const std::string head = body_of({message_start(1), text_start(0), text_delta(0, "partial")}, false);
    const std::string body = head + body_of({block_stop(0), message_stop()}, false);
    // Five bytes past the head lie inside the block_stop event, so the text delta has arrived in
    // full and the next event has not. Chunked encoding lets the client notice the loss: the
    // closing chunk is missing, whereas without any length a closed connection could pass for a
    // normal end.
    provider().enqueue(streamed({{"body", body}, {"cut_after", head.size() + 5}, {"chunked", true}}));
    base::log::CaptureSink logs;
    Result<StreamReceiver> receiver = start();
    ASSERT_TRUE(receiver) << receiver.error().chain();
    std::vector<StreamEvent> events = run(drain(std::move(*receiver)));
    // The text that did arrive is delivered, then a failure follows, and no Done is made up from
    // the partial answer.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(describe(events[0]), "text:partial");
    EXPECT_TRUE(describe(events[1]).starts_with("failed:")) << describe(events[1]);
    EXPECT_NE(describe(events[1]).find("transfer closed"), std::string::npos) << describe(events[1]);
    std::vector<std::string> errors;
    for (const base::log::Event& e : logs.events()) {
        if (e.level == base::log::Level::error && e.target == "zelvor_code_core::llm::anthropic") errors.push_back(e.message);
    }
    // Exactly one entry, so the failure is not logged again at another level of the call.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Stream error: ")) << errors[0];
}

// The provider's error event over the wire ends the stream with its text; the client's key, should the
// provider echo it, does not pass on. The connection is left open: the stream ends anyway.
TEST_F(AnthropicStreamTest, AnErrorEventEndsTheStreamWithTheProvidersMessage) {
    // The message contains the key that the fixture's client() uses. The two must stay the same,
    // or there would be nothing to replace and the expected "[REDACTED]" would not appear.
    json error = {{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "key sk-test is disabled"}}}};
    provider().enqueue(streamed({{"body", body_of({message_start(1), text_start(0), text_delta(0, "par"), error}, false)},
                                 {"hang", true}}));
    Result<StreamReceiver> receiver = start();
    ASSERT_TRUE(receiver) << receiver.error().chain();
    // The provider never closes this connection, so a client waiting for the end of the body would
    // block for good. The time limit turns that into a failed test.
    auto events = run(rt::with_timeout(std::chrono::seconds(30), drain(std::move(*receiver))));
    ASSERT_TRUE(events) << events.error().chain();
    EXPECT_EQ(describe_all(*events),
              (std::vector<std::string>{"text:par", "failed:authentication_error: key [REDACTED] is disabled"}));
}

// Nobody can receive any more: reading stops and the connection closes instead of draining the body.
TEST_F(AnthropicStreamTest, DroppingTheReceiverStopsReadingAndClosesTheConnection) {
    std::vector<json> items = {message_start(1), text_start(0)};
    // Numbered words, so the event received first can be recognised as the start of the stream. At
    // 100 ms apart, 300 of them take about thirty seconds.
    for (int i = 0; i < 300; ++i) items.push_back(text_delta(0, "w" + std::to_string(i)));
    json chunks = json::array();
    for (const json& item : items) chunks.push_back(sse(item));
    // Thirty seconds of pieces, then a connection that stays open.
    provider().enqueue(streamed({{"chunks", chunks}, {"delay_ms", 100}, {"hang", true}}));
    {
        // The receiver lives in an inner block so that it is destroyed before the disconnect is
        // checked.
        Result<StreamReceiver> receiver = start();
        ASSERT_TRUE(receiver) << receiver.error().chain();
        // Waiting for one event proves that the stream was being read when the receiver went away,
        // and not still being set up.
        std::optional<StreamEvent> first = run(receiver->recv());
        ASSERT_TRUE(first);
        EXPECT_EQ(describe(*first), "text:w0");
    }
    EXPECT_TRUE(provider().wait_for_disconnect(0));
}

TEST_F(AnthropicStreamTest, MessageStopClosesAConnectionTheServerKeepsOpen) {
    // No block start, block stop or message_delta is sent: message_stop alone is enough to
    // complete the answer.
    json chunks = json::array({sse(message_start(2)), sse(text_delta(0, "hi")), sse(message_stop())});
    provider().enqueue(streamed({{"chunks", chunks}, {"hang", true}}));
    Result<StreamReceiver> receiver = start();
    ASSERT_TRUE(receiver) << receiver.error().chain();
    // The receiver stays held: the channel ends after Done because the answer is complete.
    std::vector<StreamEvent> events = run(drain(std::move(*receiver)));
    EXPECT_EQ(describe_all(events), (std::vector<std::string>{"text:hi", "done"}));
    // The provider holds its side open, so the disconnect it sees can only come from the client.
    EXPECT_TRUE(provider().wait_for_disconnect(0));
}

TEST_F(AnthropicStreamTest, CancellingAfterTheHeadClosesTheStreamAndTheConnection) {
    // There is no message_stop and the connection hangs, so nothing but the token can end this
    // stream.
    provider().enqueue(streamed({{"body", body_of({message_start(1), text_delta(0, "first")}, false)}, {"hang", true}}));
    rt::CancellationToken token;
    // The call gets a copy of the token, and cancelling the one kept here must reach it.
    Result<StreamReceiver> receiver = start(token);
    ASSERT_TRUE(receiver) << receiver.error().chain();
    // Receiving an event first makes sure the head is past. Before that point cancelling gives an
    // error Result; from here on it closes the channel, and recv() returns nothing, with no
    // failure event.
    std::optional<StreamEvent> first = run(receiver->recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(describe(*first), "text:first");
    token.cancel();
    EXPECT_FALSE(run(receiver->recv()));  // closed, without Done
    EXPECT_TRUE(provider().wait_for_disconnect(0));
}

}  // namespace
}  // namespace zelvor::core::llm
