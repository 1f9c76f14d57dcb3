// core/llm — StreamDecoder: what every provider's event-stream reader shares.
// Owns: StreamOrigin (what a response's meta reports besides what the provider tells), the decoder
//       interface the shared stream task feeds (provider_client.h), the event framing in front of
//       each provider's data handling (feed), what every decoder keeps for the final response's meta, and
//       finishing a response (its meta and usage record), streamed or whole.
// Not here: a provider's events (anthropic_client.h, openai_stream.h), framing rules (base/http/sse.h).
// Uses: base/http/sse.h, types.h, base/util, core/telemetry.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/util/clock.h"
#include "base/http/sse.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

// Whole milliseconds since `start`, as the response meta counts them.
inline std::uint64_t whole_millis_since(base::util::Instant start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(start.elapsed()).count());
}

// Copied from the client and the call when a stream starts.
struct StreamOrigin {
    std::string provider;
    std::string request_model;
    std::string request_url;
    base::util::Instant start = base::util::Instant::now();  // first_token_ms and duration_ms count from here
    std::string key;  // the client's key, taken out of the provider's error messages
};

// A response's meta as far as the provider tells it.
LlmResponseMeta provider_meta(std::optional<std::string> response_id, std::optional<std::string> response_model,
                              std::optional<std::string> response_object);

// Completes `response` (its meta holding what the provider told, if anything): the meta gets the
// origin's provider, model and URL, `first_token_ms` and the duration so far, and the usage and stop
// reason are recorded.
void finish_response(LlmResponse& response, const StreamOrigin& origin, std::optional<std::uint64_t> first_token_ms);

// Bytes of a streamed body in, StreamEvents out. No I/O of its own, so a body can be fed from anywhere
// (the stream task, tests, benchmarks). Chunks may be split anywhere, a UTF-8 character included;
// events may be framed as base/http/sse.h allows. Not thread-safe; one per stream.
class StreamDecoder {
public:
    virtual ~StreamDecoder() = default;

    // Takes the next chunk of the body and appends the events it completes to `out`, in order.
    virtual void push(std::string_view bytes, std::vector<StreamEvent>& out) = 0;

    // The body has ended cleanly (not after a transport error): the provider's end-of-body handling.
    virtual void finish(std::vector<StreamEvent>& out) = 0;

    // The provider marked the end of its answer and Done was produced.
    bool done() const { return done_; }
    // The provider reported an error in the stream: a Failed event was produced, and no Done will be.
    bool failed() const { return failed_; }
    // Nothing further is read.
    bool ended() const { return done_ || failed_; }

protected:
    explicit StreamDecoder(StreamOrigin origin) : origin_(std::move(origin)) {}

    // Frames `bytes` and hands each data field of each complete event to `handle`, in order, until the
    // decoder has ended. A template, so a provider's handling is called directly, event by event.
    template <class Handle>
    void feed(std::string_view bytes, Handle&& handle) {
        if (ended()) return;
        sse_.push(bytes);
        while (!ended()) {
            std::optional<std::string_view> event = sse_.next_event();
            if (!event) break;
            base::http::for_each_sse_data(*event, [&](std::string_view data) {
                if (!ended()) handle(data);
            });
        }
    }

    // The first token's time is the first call's.
    void mark_first_token();
    // finish_response with what the stream told.
    void finish_response(LlmResponse& response) const;

    StreamOrigin origin_;
    base::http::SseParser sse_;
    std::optional<std::string> response_id_;
    std::optional<std::string> response_model_;
    std::optional<std::string> response_object_;
    std::optional<std::uint64_t> first_token_ms_;
    bool done_ = false;
    bool failed_ = false;
};

}  // namespace zelvor::core::llm
