// Stream-parsing throughput of the Anthropic client: an event-stream body of small text deltas
// (50 MB by default) from memory, in network-sized pieces, three ways:
//   framing only    the shared SSE framing alone, the reference;
//   stream parser   AnthropicStreamParser: framing, event reading and the final response;
//   whole path      complete_streaming over an in-memory transport: the reading task, the channel
//                   and a consumer on the runtime.
//
//     bench_anthropic_stream [megabytes] [piece_bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/llm/anthropic_client.h"
#include "base/http/sse.h"
#include "stream_bench.h"

namespace {

using zelvor::base::Result;
using zelvor::core::llm::AnthropicClient;
using zelvor::core::llm::AnthropicStreamParser;
using zelvor::core::llm::HttpBodyStream;
using zelvor::core::llm::HttpClient;
using zelvor::core::llm::HttpHeaders;
using zelvor::core::llm::HttpResponse;
using zelvor::core::llm::JsonText;
using zelvor::core::llm::Message;
using zelvor::core::llm::StreamEvent;
using zelvor::core::llm::StreamingHttpResponse;
using zelvor::core::llm::StreamReceiver;
namespace rt = zelvor::rt;

// The generated stream together with the totals it must yield. Framing is compared with events,
// the two parsing passes with deltas and answer_bytes, so the counters have to change in step with
// text.
struct Body {
    std::string text;
    std::size_t deltas = 0;
    // Size of the answer after JSON decoding, not of the bytes as they stand in text.
    std::size_t answer_bytes = 0;
    std::size_t events = 0;  // every framed event, deltas included
};

// Data goes in verbatim and must be a single line: the blank line appended here ends the event,
// and a line break inside data would need a "data: " prefix of its own.
void add_event(Body& body, std::string_view type, std::string_view data) {
    body.text += "event: ";
    body.text += type;
    body.text += "\ndata: ";
    body.text += data;
    body.text += "\n\n";
    ++body.events;
}

// Deltas of a few characters each, as models stream them, inside one text block.
Body make_body(std::size_t target_bytes) {
    // These are pasted unescaped into a JSON string, so each must already be valid inside one; a
    // bare quote would break the event. The "\\n" entry is a backslash and an n, two bytes here
    // that JSON decodes to one newline.
    static const char* const kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy",
                                         " dog", ",", " and", " \u00e9t\u00e9", " \u2713", "\\n", " `code`"};
    Body body;
    // The slack covers the last delta, which may run past the target, and the three closing
    // events.
    body.text.reserve(target_bytes + 1024);
    add_event(body, "message_start",
              R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
              R"("model":"bench-model","content":[],"stop_reason":null,"stop_sequence":null,)"
              R"("usage":{"input_tokens":12,"output_tokens":1}}})");
    add_event(body, "content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    std::size_t i = 0;
    std::string data;
    while (body.text.size() < target_bytes) {
        std::string_view word = kWords[i++ % std::size(kWords)];
        data = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
        data += word;
        data += R"("}})";
        add_event(body, "content_block_delta", data);
        ++body.deltas;
        body.answer_bytes += word == "\\n" ? 1 : word.size();
    }
    add_event(body, "content_block_stop", R"({"type":"content_block_stop","index":0})");
    add_event(body, "message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":99}})");
    add_event(body, "message_stop", R"({"type":"message_stop"})");
    return body;
}

// Answers one streamed request with the body from memory, cut into pieces beforehand.
class MemoryHttpClient final : public HttpClient {
public:
    // Piece must be above zero or the loop never advances. Cuts ignore event and character
    // boundaries, and the last piece may be short: 10 bytes in pieces of 4 give 4, 4 and 2.
    MemoryHttpClient(std::string_view body, std::size_t piece) {
        for (std::size_t at = 0; at < body.size(); at += piece) pieces_.emplace_back(std::string(body.substr(at, piece)));
    }

    rt::Task<Result<HttpResponse>> post(const std::string&, HttpHeaders, const JsonText&,
                                        rt::CancellationToken) override {
        co_return zelvor::base::Error("not used");
    }

    rt::Task<Result<StreamingHttpResponse>> post_streaming(const std::string&, HttpHeaders, const JsonText&,
                                                           rt::CancellationToken) override {
        StreamingHttpResponse response;
        response.status = 200;
        // Moved rather than copied, so the timed run does not pay for duplicating the body. This
        // uses the pieces up, so each further request would need a new client.
        response.body_stream = HttpBodyStream::from_items(std::move(pieces_));
        co_return response;
    }

private:
    std::vector<Result<std::string>> pieces_;
};

struct Consumed {
    std::size_t text_events = 0;
    std::size_t done_events = 0;
    std::size_t answer_bytes = 0;
};

// Other event kinds are ignored. The answer size is assigned from the final response, not summed
// over deltas, so the check covers the text the parser assembled.
void count(const StreamEvent& e, Consumed& out) {
    if (std::holds_alternative<StreamEvent::TextDelta>(e)) {
        ++out.text_events;
    } else if (const auto* done = std::get_if<StreamEvent::Done>(&e)) {
        ++out.done_events;
        out.answer_bytes = done->response.text().size();
    }
}

// Takes the shared pointer by value so the client stays alive while the coroutine is suspended.
// The loop ends when recv gives no event; a failure to start is returned as the inner Result.
rt::Task<Result<Consumed>> stream_whole(std::shared_ptr<AnthropicClient> client) {
    const std::vector<Message> messages = {Message::user("bench")};
    const zelvor::core::llm::ToolList tools;
    auto starting = client->complete_streaming(messages, std::nullopt, tools, rt::CancellationToken());
    Result<StreamReceiver> receiver = co_await std::move(starting);
    if (!receiver) co_return std::move(receiver).error();
    Consumed out;
    while (std::optional<StreamEvent> event = co_await receiver->recv()) count(*event, out);
    co_return out;
}

bool check(const char* what, const Consumed& got, const Body& body) {
    if (got.text_events == body.deltas && got.done_events == 1 && got.answer_bytes == body.answer_bytes) return true;
    std::fprintf(stderr, "%s: unexpected result: %zu deltas of %zu, %zu done, %zu answer bytes of %zu\n", what,
                 got.text_events, body.deltas, got.done_events, got.answer_bytes, body.answer_bytes);
    return false;
}

void report(const char* what, double mb, std::size_t events, double seconds) {
    std::printf("%-15s %8.1f MB/s  %10.0f events/s  (%.3f s)\n", what, mb / seconds,
                static_cast<double>(events) / seconds, seconds);
}

}  // namespace

// All three passes read the same text at the same piece size, and each is checked before any
// figure is printed. Exit status is 2 for unusable arguments and 1 for a failed or mismatched
// pass.
int main(int argc, char** argv) {
    const std::optional<StreamBenchArgs> args = read_stream_bench_args(argc, argv, "bench_anthropic_stream");
    if (!args) return 2;
    const std::size_t piece = args->piece;
    const Body body = make_body(args->megabytes * 1000 * 1000);
    const std::string_view text = body.text;
    // Taken from the real size, which overshoots the requested one slightly, and in decimal
    // megabytes like the target above.
    const double mb = static_cast<double>(text.size()) / 1e6;

    // Reference: event framing alone.
    auto start = std::chrono::steady_clock::now();
    const std::size_t framed = count_framed_events(text, piece);
    const double framing_s = seconds_since(start);
    if (framed != body.events) {
        std::fprintf(stderr, "framing: %zu events of %zu\n", framed, body.events);
        return 1;
    }

    // The stream parser alone.
    start = std::chrono::steady_clock::now();
    AnthropicStreamParser parser({"anthropic", "bench-model", "http://127.0.0.1/v1/messages"});
    std::vector<StreamEvent> events;
    Consumed parsed;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        parser.push(text.substr(at, piece), events);
        // Counting stays inside the timed loop because the whole path also counts while its clock
        // runs, which keeps their ratio comparable.
        for (const StreamEvent& e : events) count(e, parsed);
        // Without this, events already counted could be counted again with the next piece;
        // clearing also keeps the vector's storage for reuse.
        events.clear();
    }
    const double parse_s = seconds_since(start);
    if (!check("stream parser", parsed, body)) return 1;

    // The whole streamed path on the runtime (the body's pieces are copied before the clock starts).
    auto client = std::make_shared<AnthropicClient>("bench-key", "bench-model");
    client->http_client = std::make_shared<MemoryHttpClient>(text, piece);
    // Called before the clock starts, so that set-up done on first use is not charged to the whole
    // path.
    rt::runtime();
    start = std::chrono::steady_clock::now();
    // The outer Result tells whether the task ran, the inner one whether streaming succeeded. Both
    // must hold before the double dereference below.
    Result<Result<Consumed>> whole = rt::block_on(stream_whole(client));
    const double whole_s = seconds_since(start);
    if (!whole || !*whole) {
        std::fprintf(stderr, "whole path failed: %s\n", (!whole ? whole.error() : whole->error()).chain().c_str());
        return 1;
    }
    if (!check("whole path", **whole, body)) return 1;

    std::printf("body: %.1f MB, %zu text deltas (%zu events), pieces of %zu bytes\n", mb, body.deltas, body.events,
                piece);
    report("stream parser:", mb, parsed.text_events, parse_s);
    report("whole path:", mb, (**whole).text_events, whole_s);
    // This rate counts every framed event, the two above only text deltas. The body has five other
    // events, so 1,000 deltas would be 1,005 here.
    report("framing only:", mb, framed, framing_s);
    // Both ratios are of times, so higher is slower: 0.3 s of parsing over 0.1 s of framing prints
    // 3.00x.
    std::printf("stream parser / framing only: %.2fx the time; whole path / stream parser: %.2fx\n",
                parse_s / framing_s, whole_s / parse_s);
    return 0;
}
