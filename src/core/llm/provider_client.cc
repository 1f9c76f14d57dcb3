/*
 * Sends a request to a provider and gives back either a whole answer or a receiver of stream
 * events. Both calls freeze what they send in an Exchange, then run attempts under with_retry,
 * where an attempt sorts the reply into success, retryable or fatal. For a stream the retry
 * reaches only as far as the response head: after that a detached task feeds the body to the
 * decoder and puts its events into a channel, so a later failure arrives as an event and not as a
 * new attempt.
 */
#include "core/llm/provider_client.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/util/clock.h"
#include "core/llm/stream_task.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;

bool provider_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The status travels as a payload beside the text, so code further up can test it without parsing
// the message.
Error provider_api_error(const ProviderTraits& traits, const std::string& url, std::uint16_t status,
                         const std::string& body) {
    return Error::with_payload(AnsweredStatus{status}, fmt::format("{} API error at {} ({}): {}", traits.api_name, url,
                                                                    render_status(status), body));
}

Error request_cancelled() { return Error("HTTP request cancelled", base::ErrorKind::cancelled); }

// "HTTP request failed: {message}", keeping what caused the transport error (the connection or TLS
// failure) as the cause so the chain still tells why.
Error request_failed(const Error& error) {
    std::string message = fmt::format("HTTP request failed: {}", error.message());
    // The new error is built on the cause, as the old message is already part of the new one.
    // Without a cause, the kind is carried over by hand.
    if (std::optional<Error> cause = error.cause()) return cause->context(std::move(message));
    return Error(std::move(message), error.kind());
}

// What every attempt of one call sends, made once when the call starts.
struct Exchange {
    // Taken before the request text is built and shared by the attempts, so time measured from it
    // includes failed attempts and the waits between them.
    base::util::Instant start;
    JsonText body;
    std::string url;
    HttpHeaders headers;
    // Held for the whole call, so the client's transport outlives every attempt.
    std::shared_ptr<HttpClient> http;
    RetryConfig retry;
    ProviderTraits traits;
};

// Retry settings and traits are copied, so changing the client's fields during a call does not
// alter the attempts still to come.
Exchange open_exchange(const ProviderClient& client, const ProviderTraits& traits, const std::vector<Message>& messages,
                       const std::optional<std::string>& system, const ToolList& tools, bool streaming) {
    const base::util::Instant start = base::util::Instant::now();
    return Exchange{start,
                    JsonText(client.request_text(messages, system, tools, streaming)),
                    client.request_url(),
                    client.request_headers(),
                    client.http_client,
                    client.retry_config,
                    traits};
}

// One whole request. The exchange is borrowed from the caller, who awaits the retry loop.
rt::Task<AttemptOutcome<std::string>> whole_attempt(const Exchange& call) {
    using Outcome = AttemptOutcome<std::string>;
    // A token nothing fires: `complete` is abandoned only by dropping it.
    rt::CancellationToken never;
    auto sending = call.http->post(call.url, call.headers, call.body, never);
    Result<HttpResponse> response = co_await std::move(sending);
    if (!response) {
        // A transport error ends the call as fatal; only a reply with a retryable status leads to
        // another attempt.
        Error error = std::move(response).error();
        if (call.traits.print_transport_errors) fmt::print(stderr, "[DEBUG] HTTP error: {}\n", error.chain());
        co_return Outcome::fatal(std::move(error));
    }
    const std::uint16_t status = normalize_status(response->status);
    // Success is tested before the retry list, so a 200 is accepted even if the configuration
    // names it as retryable.
    if (provider_success(status)) co_return Outcome::success(std::move(response->body));
    if (is_retryable_status(call.retry, status)) {
        co_return Outcome::retryable(status, std::move(response->body), parse_retry_after(response->retry_after));
    }
    co_return Outcome::fatal(provider_api_error(call.traits, call.url, status, response->body));
}

// One streamed request, raced against the caller's token until the response head is in.
rt::Task<AttemptOutcome<StreamingHttpResponse>> streaming_attempt(const Exchange& call,
                                                                  const rt::CancellationToken& cancel) {
    using Outcome = AttemptOutcome<StreamingHttpResponse>;
    // Tested at the start of each attempt, so a token that fired earlier, for instance during a
    // retry wait, sends no further request.
    if (cancel.is_cancelled()) co_return Outcome::fatal(request_cancelled());
    auto sending = call.http->post_streaming(call.url, call.headers, call.body, cancel);
    std::optional<Result<StreamingHttpResponse>> raced = co_await rt::unless_cancelled(std::move(sending), cancel);
    // An empty outer optional means the token won the race; the Result inside it is the
    // transport's own outcome.
    if (!raced) co_return Outcome::fatal(request_cancelled());
    Result<StreamingHttpResponse> response = std::move(*raced);
    if (!response) co_return Outcome::fatal(request_failed(response.error()));
    const std::uint16_t status = normalize_status(response->status);
    // The body stream is handed on unread here, while the branches below take their text from
    // error_body.
    if (provider_success(status)) co_return Outcome::success(std::move(*response));
    if (is_retryable_status(call.retry, status)) {
        std::optional<std::chrono::nanoseconds> delay = parse_retry_after(response->retry_after);
        co_return Outcome::retryable(status, std::move(response->error_body), delay);
    }
    co_return Outcome::fatal(provider_api_error(call.traits, call.url, status, response->error_body));
}

// The detached reader of one streamed answer; it owns everything it touches. Returning drops the
// body unread, which stops the transfer and closes the connection, so a server that keeps the
// connection open after the answer does not hold it. A transport error before the end is a failed
// stream, never a truncated answer finalised. `key` is taken out of failure messages.
rt::Task<void> read_stream(std::unique_ptr<StreamDecoder> decoder, HttpBodyStream body, StreamSender sender,
                           rt::CancellationToken cancel, std::string key, std::string_view log_target) {
    std::vector<StreamEvent> events;
    for (;;) {
        auto reading = next_unless_cancelled(body, cancel);
        // Read from the outside in: no outer value means cancelled, no inner value means the body
        // ended cleanly, an error is a transport failure, and otherwise the string is the next
        // piece of the body.
        std::optional<std::optional<Result<std::string>>> item = co_await std::move(reading);
        if (!item) co_return;  // the caller gave up
        // Assumed true, since a clean end and a transport error both finish the stream; only the
        // branch that pushes bytes can set it back to false.
        bool ended = true;
        if (!*item) {
            // This may add no event at all, in which case the task returns without having sent a
            // Done.
            decoder->finish(events);
        } else if (!**item) {
            std::string message = (**item).error().message();
            base::log::error(log_target, "Stream error: {}", message);
            events.push_back(StreamEvent::Failed{std::move(message)});
        } else {
            decoder->push(***item, events);
            // Acted on only after the loop below has delivered the batch. A piece holding the last
            // text and "[DONE]" thus still yields its TextDelta and Done before the task returns.
            ended = decoder->ended();
        }
        for (StreamEvent& event : events) {
            // Failures reported by the decoder and those pushed above both pass through here, so
            // the key is handled in one place.
            if (auto* failed = std::get_if<StreamEvent::Failed>(&event)) event = stream_failed(std::move(failed->message), key);
            auto delivering = deliver(sender, std::move(event), cancel);
            // A false result drops the remaining events of the batch together with the unread
            // body.
            if (!co_await std::move(delivering)) co_return;
        }
        // The events were moved from, and the decoder appends to this vector, so keeping them
        // would deliver emptied events again.
        events.clear();
        if (ended) co_return;
    }
}

}  // namespace

// The transport starts as the default client. A call takes its own share of http_client when it
// opens its exchange, so replacing it affects later calls only.
ProviderClient::ProviderClient(ProviderTraits traits, std::string provider_name, std::string key,
                               std::string model_id, std::string_view url)
    : provider(std::move(provider_name)),
      api_key(std::move(key)),
      model(std::move(model_id)),
      base_url(url),
      http_client(default_http_client()),
      traits_(traits) {}

// The tool list is copied into the coroutine's own parameter, but `messages` stays borrowed: it
// must be alive when the coroutine body starts, which reads it while opening the exchange.
rt::Task<Result<LlmResponse>> ProviderClient::complete(const std::vector<Message>& messages,
                                                       std::optional<std::string> system, const ToolList& tools) {
    return complete_call(messages, std::move(system), tools);
}

rt::Task<Result<StreamReceiver>> ProviderClient::complete_streaming(const std::vector<Message>& messages,
                                                                    std::optional<std::string> system,
                                                                    const ToolList& tools, rt::CancellationToken cancel) {
    return streaming_call(messages, std::move(system), tools, std::move(cancel));
}

rt::Task<Result<LlmResponse>> ProviderClient::complete_call(const std::vector<Message>& messages,
                                                            std::optional<std::string> system, ToolList tools) {
    const Exchange call = open_exchange(*this, traits_, messages, system, tools, false);
    // The attempts borrow `call` from this frame, so it has to stay here until with_retry has been
    // awaited.
    auto attempt = [&call] { return whole_attempt(call); };
    auto sending = with_retry(call.retry, attempt);
    Result<std::string> text = co_await std::move(sending);
    if (!text) co_return without_key(std::move(text).error(), api_key);

    // Parsing comes after the retry loop, so a 2xx reply with an unreadable body fails the call
    // without being requested again.
    Result<LlmResponse> read = read_answer(*text);
    if (!read) co_return std::move(read).error();
    finish_response(*read, StreamOrigin{provider, model, call.url, call.start, {}}, std::nullopt);
    co_return std::move(*read);
}

rt::Task<Result<StreamReceiver>> ProviderClient::streaming_call(const std::vector<Message>& messages,
                                                                std::optional<std::string> system, ToolList tools,
                                                                rt::CancellationToken cancel) {
    const Exchange call = open_exchange(*this, traits_, messages, system, tools, true);
    auto attempt = [&call, &cancel] { return streaming_attempt(call, cancel); };
    // The waits between attempts watch the same token, so a cancelled call does not sit out a long
    // delay.
    RetrySleep wait = [cancel](std::chrono::nanoseconds delay) { return sleep_unless_cancelled(delay, cancel); };
    auto sending = with_retry(call.retry, attempt, std::move(wait));
    Result<StreamingHttpResponse> response = co_await std::move(sending);
    if (!response) co_return without_key(std::move(response).error(), api_key);

    std::unique_ptr<StreamDecoder> decoder = stream_decoder(StreamOrigin{provider, model, call.url, call.start, api_key});
    auto [sender, receiver] = make_stream_channel();
    // The reader outlives this frame, so decoder, body, sender and token are moved into it and the
    // key is copied. The token can be given away only now, as the attempts above borrowed it. The
    // log target is passed as a view, so its text must outlast the task.
    rt::spawn_detached(read_stream(std::move(decoder), std::move(response->body_stream), std::move(sender),
                                   std::move(cancel), api_key, traits_.log_target));
    co_return std::move(receiver);
}

}  // namespace zelvor::core::llm
