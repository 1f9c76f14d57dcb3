#include "base/http/sse.h"

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::base::http {
namespace {

struct Framed {
    std::vector<std::string> data;  // every data line, in order
    std::string remainder;
};

// Feeds `body` in pieces of `piece` bytes (0: whole) and collects the data lines.
Framed frame(std::string_view body, std::size_t piece) {
    SseParser sse;
    Framed out;
    auto drain = [&] {
        while (auto event = sse.next_event()) {
            for_each_sse_data(*event, [&](std::string_view data) { out.data.emplace_back(data); });
        }
    };
    if (piece == 0) piece = body.size() + 1;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        sse.push(body.substr(at, piece));
        drain();
    }
    sse.finish();
    drain();
    out.remainder = std::string(sse.remainder());
    return out;
}

struct FramingCase {
    std::string_view name;
    std::string_view body;
    std::vector<std::string> data;
    std::string_view remainder;
};

const FramingCase kFramingCases[] = {
    {"lf", "data: a\n\ndata: b\n\n", {"a", "b"}, ""},
    {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}, ""},
    {"lone cr", "data: a\r\rdata: b\r\r", {"a", "b"}, ""},
    {"mixed line ends", "data: a\r\n\ndata: b\n\r\ndata: c\r\n\rdata: d\r\n\n", {"a", "b", "c", "d"}, ""},
    {"crlf inside an event", "id: 1\r\ndata: a\rdata: b\n\n", {"a", "b"}, ""},
    {"no blank after the colon", "data:{\"a\":1}\n\ndata:[DONE]\n\n", {"{\"a\":1}", "[DONE]"}, ""},
    {"only one blank dropped", "data:  a \n\n", {" a "}, ""},
    {"bare data field", "data\n\n", {""}, ""},
    {"other fields ignored", ": comment\nevent: x\nid: 7\nretry: 5\ndatum: no\nDATA: up\ndata: kept\n\n", {"kept"}, ""},
    {"blank lines in a row", "\n\n\r\ndata: a\n\n\n\ndata: b\r\r\r", {"a", "b"}, ""},
    {"empty data", "data: \n\n", {""}, ""},
    {"byte-order mark at the start", "\xEF\xBB\xBF" "data: a\n\n", {"a"}, ""},
    {"byte-order mark later is text", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {"a"}, ""},
    {"unterminated rest", "data: a\n\ndata: b\n", {"a"}, "data: b\n"},
    {"unterminated rest after cr", "data: a\r\r\ndata: b\r", {"a"}, "data: b\n"},
    {"single line end is no separator", "data: a\ndata: b", {}, "data: a\ndata: b"},
    {"done marker kept as data", "data: [DONE]\r\n\r\n", {"[DONE]"}, ""},
    {"blank line of crlf after lf lines", "data: x\r\n\r\ndata: y\n\r\n", {"x", "y"}, ""},
    {"comment only events", ": ping\n\n:\n\ndata: a\n\n", {"a"}, ""},
    {"colon inside the value", "data: {\"a\":\"b: c\"}\n\n", {"{\"a\":\"b: c\"}"}, ""},
    {"several data lines", "event: message\ndata: a\ndata:\ndata: b\nid: 3\n\n", {"a", "", "b"}, ""},
    {"retry and id without data", "retry: 1000\nid: 4\n\ndata: a\n\n", {"a"}, ""},
    {"byte-order mark then crlf", "\xEF\xBB\xBF\r\ndata: a\r\n\r\n", {"a"}, ""},
};

TEST(SseParser, SplitsEventsOnBlankLinesOfAnyLineEnd) {
    for (const FramingCase& c : kFramingCases) {
        SCOPED_TRACE(c.name);
        // However the body is cut into pieces, the same data comes out.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            SCOPED_TRACE(piece);
            Framed got = frame(c.body, piece);
            EXPECT_EQ(got.data, c.data);
            EXPECT_EQ(got.remainder, c.remainder);
        }
    }
}

TEST(SseParser, SameDataWhereverTheBodyIsCutInTwo) {
    for (const FramingCase& c : kFramingCases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            SCOPED_TRACE(cut);
            SseParser sse;
            std::vector<std::string> data;
            auto drain = [&] {
                while (auto event = sse.next_event()) {
                    for_each_sse_data(*event, [&](std::string_view d) { data.emplace_back(d); });
                }
            };
            sse.push(c.body.substr(0, cut));
            drain();
            sse.push(c.body.substr(cut));
            drain();
            sse.finish();
            drain();
            EXPECT_EQ(data, c.data);
            EXPECT_EQ(sse.remainder(), c.remainder);
        }
    }
}

TEST(SseParser, KeepsACharacterSplitBetweenPiecesAndReplacesInvalidBytes) {
    const std::string body = "data: h\xC3\xA9llo \xE2\x9C\x93\n\ndata: bad \xFF!\n\n";
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
        Framed got = frame(body, piece);
        ASSERT_EQ(got.data.size(), 2u);
        EXPECT_EQ(got.data[0], "h\xC3\xA9llo \xE2\x9C\x93");
        EXPECT_EQ(got.data[1], "bad \xEF\xBF\xBD!");
    }
    // A character cut off by the end of the body becomes one replacement character.
    EXPECT_EQ(frame("data: x\xE2\x9C", 1).remainder, "data: x\xEF\xBF\xBD");
}

TEST(SseParser, EventViewHoldsWholeEventWithoutItsLastLineEnd) {
    SseParser sse;
    sse.push("event: a\r\ndata: 1\r\n\r\ndata: 2");
    auto first = sse.next_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "event: a\ndata: 1");  // line ends handed out as LF
    EXPECT_FALSE(sse.next_event());
    sse.push("\n\n");
    auto second = sse.next_event();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "data: 2");
    EXPECT_EQ(sse.remainder(), "");
}

// Every line of an event read as a field, in the event-stream format's terms.
TEST(SseField, ReadsEveryFormOfALine) {
    struct Case {
        std::string_view line;
        std::optional<std::pair<std::string_view, std::string_view>> field;
    };
    const Case cases[] = {
        {"data: x", std::pair{"data", "x"}},
        {"data:x", std::pair{"data", "x"}},
        {"data:  x ", std::pair{"data", " x "}},  // only one blank after the colon is dropped
        {"data", std::pair{"data", ""}},          // a field without a colon has an empty value
        {"data:", std::pair{"data", ""}},
        {"event: endpoint", std::pair{"event", "endpoint"}},
        {"id:7", std::pair{"id", "7"}},
        {"retry: 3000", std::pair{"retry", "3000"}},
        {"a:b:c", std::pair{"a", "b:c"}},  // the first colon ends the name
        {"Data: x", std::pair{"Data", "x"}},
        {": keep-alive", std::nullopt},
        {":", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<SseField> got = sse_field(c.line);
        ASSERT_EQ(got.has_value(), c.field.has_value());
        if (!got) continue;
        EXPECT_EQ(got->name, c.field->first);
        EXPECT_EQ(got->value, c.field->second);
    }
    std::vector<std::string> names;
    for_each_sse_field("event: e\r\n: c\nid\ndata: x\r", [&](const SseField& f) { names.emplace_back(f.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"event", "id", "data"}));
}

// Streams shaped like those of real servers, framed byte by byte and whole: the same events either way.
TEST(SseParser, FramesServerStreamsAlikeHoweverCut) {
    const std::string_view bodies[] = {
        // A provider's stream: comments as keep-alives, named events, CRLF line ends.
        ": OPENROUTER PROCESSING\r\n\r\nevent: message_start\r\ndata: {\"type\":\"message_start\"}\r\n\r\n"
        "event: ping\r\ndata: {}\r\n\r\ndata: [DONE]\r\n\r\n",
        // An MCP server's: the endpoint event, then a reply, written with CRLF after LF lines.
        "event: endpoint\r\ndata: /messages/?session_id=abc\r\n\r\nevent: message\r\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\r\n\r\n",
        // Lone CRs, a byte-order mark, a retry and an id, data over two lines.
        "\xEF\xBB\xBFretry: 10\rid: 1\rdata: {\"a\":\rdata: 1}\r\r",
    };
    for (std::string_view body : bodies) {
        SCOPED_TRACE(body);
        std::vector<std::string> whole;
        {
            SseParser sse;
            sse.push(body);
            while (auto event = sse.next_event()) whole.emplace_back(*event);
        }
        ASSERT_FALSE(whole.empty());
        for (const std::string& event : whole) EXPECT_EQ(event.find('\r'), std::string::npos);
        SseParser sse;
        std::vector<std::string> bytewise;
        for (char c : body) {
            sse.push(std::string_view(&c, 1));
            while (auto event = sse.next_event()) bytewise.emplace_back(*event);
        }
        EXPECT_EQ(bytewise, whole);
    }
}

TEST(SseParser, BoundsAnUnfinishedEventAndStartsAgainAfterReset) {
    std::vector<std::string> events;
    auto drain = [&](SseParser& sse) {
        while (auto event = sse.next_event()) events.emplace_back(*event);
    };
    // Complete events ahead of an oversized one are still handed out; then the stream is given up.
    SseParser sse(16);
    sse.push("data: a\n\n" + std::string(20, 'x'));
    drain(sse);
    EXPECT_EQ(events, (std::vector<std::string>{"data: a"}));
    EXPECT_TRUE(sse.too_large());
    EXPECT_EQ(sse.remainder(), "");
    sse.push("\n\ndata: b\n\n");
    drain(sse);
    EXPECT_EQ(events.size(), 1u);  // nothing more is taken
    // An event of just the limit, arriving in pieces, passes; a new stream starts clean.
    sse.reset();
    EXPECT_FALSE(sse.too_large());
    sse.push("\xEF\xBB\xBF" "data: 0123456");
    drain(sse);
    sse.push("789\n\n");
    drain(sse);
    EXPECT_FALSE(sse.too_large());
    EXPECT_EQ(events.back(), "data: 0123456789");
    // An event of one byte more is refused however it arrives: whole, in pieces, or cut just before
    // the blank line that ends it.
    for (const std::vector<std::string>& pieces :
         {std::vector<std::string>{"data: 01234567890\n\n"}, {"data: 0123", "4567890\n\n"},
          {"data: 01234567890\n", "\n"}, {"data: 01234567890\r", "\n\r\n"}}) {
        SseParser bounded(16);
        std::vector<std::string> got;
        for (const auto& piece : pieces) {
            bounded.push(piece);
            while (auto event = bounded.next_event()) got.emplace_back(*event);
        }
        EXPECT_TRUE(got.empty()) << pieces.size();
        EXPECT_TRUE(bounded.too_large()) << pieces.size();
    }
    // And one of just the limit passes when cut just before its blank line.
    SseParser edge(16);
    edge.push("data: 0123456789\n");
    EXPECT_FALSE(edge.next_event());
    EXPECT_FALSE(edge.too_large());
    edge.push("\n");
    EXPECT_EQ(edge.next_event(), "data: 0123456789");
    // Without a limit, a long event is held.
    SseParser unbounded;
    unbounded.push(std::string(1 << 20, 'y'));
    EXPECT_FALSE(unbounded.next_event());
    EXPECT_FALSE(unbounded.too_large());
    EXPECT_EQ(unbounded.remainder().size(), std::size_t{1} << 20);
}

// What the MCP transports' splitter was held to: separators split across pieces, a character split
// across pieces, blank lines written with carriage returns.
TEST(SseParser, SplitsTheMcpTable) {
    std::vector<std::string> events;
    SseParser sse;
    auto push = [&](std::string_view bytes) {
        sse.push(bytes);
        while (auto event = sse.next_event()) events.emplace_back(*event);
    };
    push("data: a\n");
    push("\ndata: \xC3");  // separator split; "\u00e9" split across pieces
    push("\xA9\n\ndata: x\r\n\r\n");
    EXPECT_EQ(events, (std::vector<std::string>{"data: a", "data: \xC3\xA9", "data: x"}));
    events.clear();
    push("data: x\r\n\r\ndata: y\n\r\n");
    EXPECT_EQ(events, (std::vector<std::string>{"data: x", "data: y"}));
}

}  // namespace
}  // namespace zelvor::base::http
