// core/llm — AnthropicClient: the provider client for the Anthropic messages endpoint, whole and streamed.
// Owns: the client's own settings, the request (prompt caching on the system text and the last tool,
//       an optional thinking budget), the answer format and its mapping onto LlmResponse, and the
//       event-stream reader (AnthropicStreamParser) that turns a streamed body into StreamEvents.
// Not here: the call itself, sending and retrying (provider_client.h, http.h, retry.h), framing
//           (stream_decoder.h, base/http/sse.h), the message model (types.h).
// Uses: provider_client.h, stream_decoder.h, stream_task.h, base/json, base/log.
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

#include "core/llm/http.h"
#include "core/llm/provider_client.h"
#include "core/llm/stream_decoder.h"
#include "core/llm/message_text_cache.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

// Built once, then shared as std::shared_ptr<LlmClient> and never changed while shared.
class AnthropicClient final : public ProviderClient {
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

    // Besides the common settings (provider, key sent as "x-api-key", model, base URL, temperature,
    // retries, HTTP client):
    std::uint64_t max_tokens = kDefaultMaxTokens;
    std::optional<std::uint64_t> thinking_budget;  // extended thinking with this budget; forces temperature 1.0
    // The wire texts of the messages and of the system prompt last sent, for the next request of the
    // conversation (copies of the client share them).
    std::shared_ptr<MessageTextCache> message_texts = std::make_shared<MessageTextCache>();
    std::shared_ptr<StringTextCache> system_texts = std::make_shared<StringTextCache>();

    // "{base_url}/v1/messages".
    std::string request_url() const override;
    // x-api-key, anthropic-version, anthropic-beta, in this order.
    HttpHeaders request_headers() const override;
    // The request body without "stream"; objects keep their keys sorted.
    nlohmann::json build_request(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                 const ToolList& tools) const;
    // The body as compact text, written straight out (what the requests send), with "stream": true
    // when `streaming`; the tools' part is made once per tool list and kept with it, the messages'
    // from the texts kept of the last request.
    std::string request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                             const ToolList& tools, bool streaming) const override;

private:
    base::Result<LlmResponse> read_answer(std::string_view body) const override;
    std::unique_ptr<StreamDecoder> stream_decoder(StreamOrigin origin) const override;
};

// Reads the provider's event stream (a StreamDecoder). A data line that is not a known event is
// skipped; malformed tool arguments become {"__parse_error": "..."}. Nothing after "message_stop" or
// after an "error" event is read. A body that ends before "message_stop" ends without Done.
class AnthropicStreamParser final : public StreamDecoder {
public:
    explicit AnthropicStreamParser(StreamOrigin origin);

    // done(): a "message_stop" produced StreamEvent::Done. failed(): the provider's "error" event
    // produced StreamEvent::Failed ("{type}: {message}").
    void push(std::string_view bytes, std::vector<StreamEvent>& out) override;
    // An answer without "message_stop" is no answer: nothing to add.
    void finish(std::vector<StreamEvent>&) override {}

private:
    void handle_data(std::string_view data, std::vector<StreamEvent>& out);
    void flush_text();
    void close_tool_call();

    std::vector<ContentBlock> blocks_;
    std::string text_;
    std::string tool_id_;
    std::string tool_name_;
    std::string tool_input_;
    std::optional<ContentBlock> thinking_;  // the open thinking or redacted-thinking block
    TokenUsage usage_;
    std::optional<std::string> stop_reason_;
};

}  // namespace zelvor::core::llm
