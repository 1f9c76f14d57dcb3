// core/llm — ProviderClient: the one call path every provider client goes through.
// Owns: the settings every provider client has, complete and complete_streaming around the
//       provider's own parts (time, request text, URL, headers, the retry loop, the attempts and
//       their status and error handling, the key taken out of errors, the response meta and usage
//       record, the detached task that reads a streamed body).
// Not here: what is a provider's own (its request text, headers and URL, reading its whole answer,
//           its stream decoder: anthropic_client.h, openai_client.h), sending (http.h), the retry
//           policy (retry.h), the stream task's pieces (stream_task.h), framing (base/http/sse.h).
// Uses: client.h, http.h, retry.h, stream_decoder.h, stream_task.h, base/log.
//
// Error texts: "{api} API error at {url} ({status}): {body}" for a status that is neither 2xx nor
// retryable (`api` is the provider's, e.g. "OpenAI"); the retry summary of retry.h after the last
// retryable one. Both carry the status as an AnsweredStatus (retry.h), so the agent loop can tell a
// server's answer from a request that got none. A server's Retry-After is honoured on both calls. A transport error fails complete unchanged (with "[DEBUG] HTTP error: {chain}" on
// standard error first where the provider asks for it); complete_streaming gives "HTTP request
// failed: {}" for it, keeping what caused it as the cause, and "HTTP request cancelled" when the
// caller's token fires first (also during a wait between attempts). A whole answer that does not
// fit fails with the provider's own text. Errors of the retry loop have the client's key taken out.
//
// The caller's token of a streamed call is watched until the response head and during the waits
// between attempts. Afterwards the reading task stops, dropping the body and so the connection, when
// the decoder has ended (the answer is complete or the provider failed it), when the body ends or
// breaks, and as soon as nobody can receive its events any more: when a send finds the receiver gone
// (noticed at the next event), or when the token fires. A transport error inside the body is logged
// ("Stream error: {}" at the provider's log target) and ends the stream with a Failed event.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/task.h"
#include "core/llm/client.h"
#include "core/llm/http.h"
#include "core/llm/retry.h"
#include "core/llm/stream_decoder.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

// Room a request body is given up front for what comes before the tools' text (the system prompt,
// the messages, the settings): a short conversation fits, a longer one grows as strings do.
inline constexpr std::size_t kRequestHeadRoom = 16 * 1024;

// What is a provider's own in the exchange besides its request, its answer and its stream.
struct ProviderTraits {
    std::string_view api_name;            // in "{api} API error at ..."
    std::string_view log_target;          // of the stream task's "Stream error: {}"
    bool print_transport_errors = false;  // complete: "[DEBUG] HTTP error: {chain}" on standard error
};

// Built once, then shared as std::shared_ptr<LlmClient> and never changed while shared.
class ProviderClient : public LlmClient {
public:
    // Settings, public so the factory can apply a configuration right after construction. Nothing is
    // checked: an empty key or model is sent as it is.
    std::string provider;  // reported in every response's meta
    std::string api_key;   // sent in the provider's headers; taken out of errors and failure messages
    std::string model;
    std::string base_url;
    std::optional<float> temperature;
    RetryConfig retry_config;
    std::shared_ptr<HttpClient> http_client;

    // Where, with which headers and with which body text the requests go.
    virtual std::string request_url() const = 0;
    virtual HttpHeaders request_headers() const = 0;
    virtual std::string request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                     const ToolList& tools, bool streaming) const = 0;

    rt::Task<base::Result<LlmResponse>> complete(const std::vector<Message>& messages, std::optional<std::string> system,
                                                 const ToolList& tools) final;

    rt::Task<base::Result<StreamReceiver>> complete_streaming(const std::vector<Message>& messages,
                                                              std::optional<std::string> system, const ToolList& tools,
                                                              rt::CancellationToken cancel) final;

protected:
    // A new default HTTP client and default retries.
    ProviderClient(ProviderTraits traits, std::string provider, std::string api_key, std::string model,
                   std::string_view base_url);

    // A 2xx whole answer read into the response: message, usage, stop reason and the meta's response
    // fields. The call path adds the rest of the meta and records the usage.
    virtual base::Result<LlmResponse> read_answer(std::string_view body) const = 0;

    // The reader of one streamed answer.
    virtual std::unique_ptr<StreamDecoder> stream_decoder(StreamOrigin origin) const = 0;

private:
    // The calls themselves. They hold their own copy of the tool list (a counted reference), so a
    // list made for the call (from a vector) may go before the call runs.
    rt::Task<base::Result<LlmResponse>> complete_call(const std::vector<Message>& messages,
                                                      std::optional<std::string> system, ToolList tools);
    rt::Task<base::Result<StreamReceiver>> streaming_call(const std::vector<Message>& messages,
                                                          std::optional<std::string> system, ToolList tools,
                                                          rt::CancellationToken cancel);

    ProviderTraits traits_;
};

}  // namespace zelvor::core::llm
