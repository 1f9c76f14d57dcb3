// core/llm — AnthropicClient: the LlmClient for the Anthropic messages endpoint, whole and streamed.
// Owns: the client's settings, the request (prompt caching on the system text and the last tool, an
//       optional thinking budget), the answer format and its mapping onto LlmResponse, and the
//       event-stream reader (AnthropicStreamParser) that turns a streamed body into StreamEvents.
// Not here: sending and retrying (http.h, retry.h), SSE framing (sse.h), the message model (types.h).
// Uses: client.h, http.h, retry.h, sse.h, base/json, base/log, core/telemetry.
//
// Error texts: "Anthropic API error at {} ({}): {}" (URL, status, body) for a status that is neither
// 2xx nor retryable; "Failed to parse Anthropic response" (parser error as cause) for a 2xx body that
// does not fit; the streaming set-up adds "HTTP request cancelled" and "HTTP request failed: {}".
//
// The caller's token of a streamed call is watched until the response head and during the waits
// between attempts. Afterwards the reading task stops, and closes the connection, at "message_stop"
// (the answer is complete) and as soon as nobody can receive its events any more: when a send finds
// the receiver gone (noticed at the next event), or when the token fires.
//
// With a thinking budget the answer holds thinking and redacted-thinking blocks. They are kept on
// the assistant message, signatures included, in the place the provider gave them, because the
// provider wants them back unchanged in the next request of the turn (after a tool call). They are
// not streamed as events.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/http/sse.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/task.h"
#include "base/util/clock.h"
#include "core/llm/client.h"
#include "core/llm/http.h"
#include "core/llm/retry.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

// Built once, then shared as std::shared_ptr<LlmClient> and never changed while shared. The settings
// are public so the factory can apply a configuration right after construction.
class AnthropicClient final : public LlmClient {
public:
    static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
    static constexpr std::string_view kApiVersion = "2023-06-01";
    static constexpr std::string_view kBetaFeatures = "prompt-caching-2024-07-31";
    static constexpr std::uint64_t kDefaultMaxTokens = 8192;

    // Provider "anthropic", the default base URL, 8192 output tokens, default retries, its own
    // HTTP client. Nothing is checked: an empty key or model is sent as it is.
    AnthropicClient(std::string api_key, std::string model);

    // The base URL through normalize_base_url ("https://proxy/v1/" -> "https://proxy").
    AnthropicClient& with_base_url(std::string_view base_url) &;
    AnthropicClient&& with_base_url(std::string_view base_url) &&;

    std::string provider = "anthropic";  // reported in every response's meta
    std::string api_key;                 // sent as "x-api-key"
    std::string model;
    std::string base_url{kDefaultBaseUrl};
    std::uint64_t max_tokens = kDefaultMaxTokens;
    std::optional<float> temperature;
    std::optional<std::uint64_t> thinking_budget;  // extended thinking with this budget; forces temperature 1.0
    RetryConfig retry_config;
    std::shared_ptr<HttpClient> http_client;

    // "{base_url}/v1/messages".
    std::string request_url() const;
    // x-api-key, anthropic-version, anthropic-beta, in this order.
    HttpHeaders request_headers() const;
    // The request body without "stream"; objects keep their keys sorted.
    nlohmann::json build_request(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                 const ToolList& tools) const;
    // The body as compact text, written straight out (what the requests send), with "stream": true
    // when `streaming`; the tools' part is made once per tool list and kept with it.
    std::string request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                             const ToolList& tools, bool streaming) const;

    rt::Task<base::Result<LlmResponse>> complete(const std::vector<Message>& messages, std::optional<std::string> system,
                                                 const ToolList& tools) override;

    rt::Task<base::Result<StreamReceiver>> complete_streaming(const std::vector<Message>& messages,
                                                              std::optional<std::string> system, const ToolList& tools,
                                                              rt::CancellationToken cancel) override;

private:
    // The calls themselves. They hold their own copy of the tool list (a counted reference), so a
    // list made for the call (from a vector) may go before the call runs.
    rt::Task<base::Result<LlmResponse>> complete_call(const std::vector<Message>& messages,
                                                      std::optional<std::string> system, ToolList tools);
    rt::Task<base::Result<StreamReceiver>> streaming_call(const std::vector<Message>& messages,
                                                          std::optional<std::string> system, ToolList tools,
                                                          rt::CancellationToken cancel);
};

// Reads the provider's event stream: bytes in, StreamEvents out. No I/O of its own, so a body can be
// fed from anywhere (the stream task, tests, benchmarks). Chunks may be split anywhere, a UTF-8
// character included; events may be framed as sse.h allows. A data line that is not a known event
// is skipped; malformed tool arguments become {"__parse_error": "..."}. Nothing after "message_stop"
// or after an "error" event is read.
class AnthropicStreamParser {
public:
    // What the final response's meta reports besides what the stream tells.
    struct Origin {
        std::string provider;
        std::string request_model;
        std::string request_url;
        base::util::Instant start = base::util::Instant::now();  // first_token_ms and duration_ms count from here
        std::string key;  // the client's key, taken out of the provider's error messages
    };

    explicit AnthropicStreamParser(Origin origin);

    // Takes the next chunk of the body and appends the events it completes to `out`, in order.
    void push(std::string_view bytes, std::vector<StreamEvent>& out);

    // True once a "message_stop" produced StreamEvent::Done.
    bool done() const { return done_; }
    // True once the provider's "error" event produced StreamEvent::Failed ("{type}: {message}").
    bool failed() const { return failed_; }
    // Nothing further is read.
    bool ended() const { return done_ || failed_; }

private:
    void handle_data(std::string_view data, std::vector<StreamEvent>& out);
    void mark_first_token();
    void flush_text();
    void close_tool_call();

    Origin origin_;
    base::http::SseParser sse_;
    std::vector<ContentBlock> blocks_;
    std::string text_;
    std::string tool_id_;
    std::string tool_name_;
    std::string tool_input_;
    std::optional<ContentBlock> thinking_;  // the open thinking or redacted-thinking block
    TokenUsage usage_;
    std::optional<std::string> stop_reason_;
    std::optional<std::string> response_id_;
    std::optional<std::string> response_model_;
    std::optional<std::string> response_object_{"message"};
    std::optional<std::uint64_t> first_token_ms_;
    bool done_ = false;
    bool failed_ = false;
};

}  // namespace zelvor::core::llm
