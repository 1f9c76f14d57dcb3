/*
 * Checks how SseParser cuts a byte stream into events and how for_each_sse_data pulls the data
 * lines out of them. One table of bodies serves two tests: one feeds each body in pieces of equal
 * size through frame, the other cuts it in two at every offset, and both must give the same data
 * and remainder. Both keep one order: push, take events until next_event gives none, call finish
 * after the last push, drain again, then read the remainder. Two more tests cover UTF-8 repair and
 * the text of an event as it is handed out.
 */
#include "core/llm/sse.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::core::llm {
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
            // The data comes as a view, so it is copied into a string that outlives the event.
            for_each_sse_data(*event, [&](std::string_view data) { out.data.emplace_back(data); });
        }
    };
    // Zero cannot stay as the step, or the loop would never advance. size() + 1 takes the whole
    // body in one pass and is above zero even for an empty body, which pushes nothing.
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

// The remainder is the text after the last complete event, with line ends already turned into LF.
// In "unterminated rest after cr", the first CR ends the data line, CR LF is the blank line that
// closes event a, and the rest "data: b\r" is left as "data: b\n".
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
        // Both ends are included, so an empty first push and an empty second push are covered. In
        // the "crlf" case a cut at 8 parts the first CR from its LF, and the drain between the
        // pushes lets the parser act on the CR alone.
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
    // "data: 2" has no blank line after it yet, so it stays buffered until the next push brings
    // one.
    EXPECT_FALSE(sse.next_event());
    sse.push("\n\n");
    auto second = sse.next_event();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "data: 2");
    EXPECT_EQ(sse.remainder(), "");
}

}  // namespace
}  // namespace zelvor::core::llm
