// Stream-parsing throughput of the OpenAI-compatible client: an event-stream body of small text
// deltas (50 MB by default) fed from memory through the client's stream parser in network-sized
// pieces, with event framing alone measured on the same body as the reference.
//
//     bench/openai_stream.sh [BUILD_DIR] [MEGABYTES] [PIECE_BYTES]
//     bench_openai_stream [megabytes] [piece_bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/llm/openai_stream.h"
#include "base/http/sse.h"
#include "stream_bench.h"

namespace {

using zelvor::core::llm::StreamOrigin;
using zelvor::core::llm::OpenAiStreamParser;
using zelvor::core::llm::StreamEvent;

// A generated stream together with the totals a correct parse of it must give. make_body fills the
// counts while it writes the text, and main compares them with what the parser and the framer
// report.
struct Body {
    std::string text;
    std::size_t deltas = 0;
    std::size_t answer_bytes = 0;
};

// Deltas of a few characters each, as models stream them, ended by usage and [DONE].
Body make_body(std::size_t target_bytes) {
    // The words are pasted into a JSON string as they stand, so each must already be valid there:
    // "\\n" is a backslash and an n, the JSON escape for a newline. The accented words and the
    // check mark take several bytes a character, so a piece can end inside one.
    static const char* const kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy",
                                         " dog", ",", " and", " \u00e9t\u00e9", " \u2713", "\\n", " `code`"};
    Body body;
    // The slack covers the last delta event, which may overshoot the target by under 200 bytes,
    // and the closing events of a little over 200, so the text is not reallocated.
    body.text.reserve(target_bytes + 512);
    std::size_t i = 0;
    while (body.text.size() < target_bytes) {
        std::string_view word = kWords[i++ % std::size(kWords)];
        body.text += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
                     R"("model":"bench-model","choices":[{"index":0,"delta":{"content":")";
        body.text += word;
        body.text += R"("},"finish_reason":null}]})"
                     "\n\n";
        ++body.deltas;
        body.answer_bytes += word == "\\n" ? 1 : word.size();
    }
    // Three closing events, which are the 3 added to the delta count in main's check of the framed
    // total.
    body.text += R"(data: {"id":"chatcmpl-bench","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                 "\n\n"
                 R"(data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
                 "\n\n"
                 "data: [DONE]\n\n";
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<StreamBenchArgs> args = read_stream_bench_args(argc, argv, "bench_openai_stream");
    if (!args) return 2;
    const std::size_t piece = args->piece;
    const Body body = make_body(args->megabytes * 1000 * 1000);
    const std::string_view text = body.text;
    const double mb = static_cast<double>(text.size()) / 1e6;

    // Reference: event framing alone.
    auto start = std::chrono::steady_clock::now();
    const std::size_t framed = count_framed_events(text, piece);
    const double framing_s = seconds_since(start);

    // The client's stream parser: framing, chunk reading, merging and the final response.
    start = std::chrono::steady_clock::now();
    OpenAiStreamParser parser(StreamOrigin{"openai", "bench-model", "http://127.0.0.1/v1/chat/completions",
                                                  zelvor::base::util::Instant::now()});
    std::vector<StreamEvent> events;
    std::size_t text_events = 0;
    std::size_t done_events = 0;
    std::size_t answer_bytes = 0;
    // The last piece may be shorter, as substr stops at the end: 10 bytes in pieces of 4 go in as
    // 4, 4 and 2.
    for (std::size_t at = 0; at < text.size(); at += piece) {
        parser.push(text.substr(at, piece), events);
        for (const StreamEvent& e : events) {
            if (std::holds_alternative<StreamEvent::TextDelta>(e)) {
                ++text_events;
            } else if (const auto* done = std::get_if<StreamEvent::Done>(&e)) {
                ++done_events;
                answer_bytes = done->response.text().size();
            }
        }
        // Emptied so that the next pass counts only new events; the vector keeps its capacity.
        events.clear();
    }
    // Inside the timed span, but events added here are not counted, so the one Done expected below
    // has to come out of a push.
    parser.finish(events);
    const double parse_s = seconds_since(start);

    // Speeds are printed only if both passes saw the whole body.
    if (text_events != body.deltas || done_events != 1 || answer_bytes != body.answer_bytes || framed != body.deltas + 3) {
        std::fprintf(stderr, "unexpected result: %zu deltas of %zu, %zu done, %zu answer bytes of %zu, %zu events framed\n",
                     text_events, body.deltas, done_events, answer_bytes, body.answer_bytes, framed);
        return 1;
    }
    std::printf("body: %.1f MB, %zu text deltas, pieces of %zu bytes\n", mb, body.deltas, piece);
    std::printf("stream parser: %8.1f MB/s  %10.0f events/s  (%.3f s)\n", mb / parse_s,
                static_cast<double>(text_events) / parse_s, parse_s);
    std::printf("framing only:  %8.1f MB/s  %10.0f events/s  (%.3f s)\n", mb / framing_s,
                static_cast<double>(framed) / framing_s, framing_s);
    // Both passes read the same bytes in the same pieces, so 2.00x means the parser ran at half
    // the framing speed.
    std::printf("stream parser / framing only: %.2fx the time\n", parse_s / framing_s);
    return 0;
}
