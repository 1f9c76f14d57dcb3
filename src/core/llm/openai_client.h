// core/llm — OpenAiClient: the provider client for servers speaking the OpenAI chat-completions protocol.
// Owns: the client's own settings, the request URL, headers and body, the conversion of the
//       conversation and tool definitions into chat messages and tool entries, reading a whole
//       answer, parsing of the tool arguments a server returns.
// Not here: the call itself and the task that reads the event stream (provider_client.h), the
//           stream state machine (openai_stream.h), the answer records (openai_wire.h), event
//           framing (base/http/sse.h), HTTP (http.h), retries (retry.h), choosing a client (the factory).
// Uses: provider_client.h, types.h, http.h, message_text_cache.h, base/log.
//
// Error texts: "OpenAI API error at {url} ({status}): {body}" for a status that is neither 2xx nor
// retryable; the retry summary of retry.h after the last retryable one; "Failed to parse OpenAI
// response" (the JSON error as cause) and "No choices" for an unusable 2xx answer (complete only).
// A transport error fails complete unchanged, after "[DEBUG] HTTP error: {chain}" on standard error;
// complete_streaming gives "HTTP request failed: {}" for it and "HTTP request cancelled" when the
// caller's token fires first (also during a wait between attempts).
//
// A stream stops reading, and its connection closes, once its receiver is gone (noticed at the next
// event) or once the caller's token fires: nobody can take its events any more.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/llm/http.h"
#include "core/llm/message_text_cache.h"
#include "core/llm/provider_client.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

// The endpoint used when no base URL is configured.
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kOpenAiChatCompletionsPath = "/v1/chat/completions";

// Open for ZhipuClient, which is this client at another address.
class OpenAiClient : public ProviderClient {
public:
    // Settings besides the common ones (provider "openai"; the key is sent as "Authorization: Bearer
    // {}" unchanged, even when empty). Set them before the client is shared.
    std::string chat_completions_path{kOpenAiChatCompletionsPath};
    std::optional<std::uint64_t> max_tokens;
    std::map<std::string, std::string> headers;  // extra request headers
    // The wire text of messages sent, for the next request (copies of the client share it).
    std::shared_ptr<MessageTextCache> message_texts = std::make_shared<MessageTextCache>();
    // The wire text of the system prompt last sent, likewise.
    std::shared_ptr<StringTextCache> system_texts = std::make_shared<StringTextCache>();

    // A client for `model` with `api_key` and a new default HTTP client. Nothing is checked.
    OpenAiClient(std::string api_key, std::string model);

    // The base URL after normalize_base_url (trailing "/" and "/v1" removed).
    OpenAiClient with_base_url(std::string_view url) &&;
    // The path as given when it begins with "/", else with "/" put in front ("" gives "/").
    OpenAiClient with_chat_completions_path(std::string_view path) &&;

    // base_url immediately followed by chat_completions_path.
    std::string request_url() const override;

    // ("Authorization", "Bearer {api_key}") unless `headers` names Authorization in any letter case,
    // then every entry of `headers`.
    HttpHeaders request_headers() const override;

    // The request body; objects keep their members sorted by name. Streaming adds "stream": true and
    // "stream_options": {"include_usage": true}.
    nlohmann::json build_request_body(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                      const ToolList& tools, bool streaming) const;
    // The same document as compact text, written straight out (what the requests send); the tools'
    // part is made once per tool list and kept with it.
    std::string request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                             const ToolList& tools, bool streaming) const override;

    // The argument text of a returned tool call as a JSON value of any type; blank text gives {}.
    // Text that is not one JSON document gives {"__parse_error": "Malformed tool arguments: {error}.
    // Raw input: {text}"} and a warn event "Failed to parse tool arguments JSON for tool '{}': {}".
    static nlohmann::json parse_tool_arguments(std::string_view tool_name, std::string_view arguments);

private:
    base::Result<LlmResponse> read_answer(std::string_view body) const override;
    std::unique_ptr<StreamDecoder> stream_decoder(StreamOrigin origin) const override;
};

// The chat messages of a conversation, in order. A message whose only block is text sends it as a
// string; other messages send a list of parts (text, image_url with a data URL, function). Each tool
// result becomes a tool message of its own, in block order, ahead of whatever else its message
// holds; assistant messages carry "reasoning_content" (empty when absent) and their tool uses as
// "tool_calls".
std::vector<nlohmann::json> convert_messages(const std::vector<Message>& messages);

// One {"function": {"description", "name", "parameters"}, "type": "function"} entry per definition.
std::vector<nlohmann::json> convert_tools(const std::vector<ToolDefinition>& tools);

}  // namespace zelvor::core::llm
