/*
 * Completes a provider's answer: usage goes to telemetry, and provider, model, URL and times go
 * into the response's meta. A streamed answer enters through the member finish_response, which
 * builds the meta from the fields gathered during the stream and then calls the free function for
 * the rest.
 */
#include "core/llm/stream_decoder.h"

#include "core/telemetry/telemetry.h"

namespace zelvor::core::llm {

LlmResponseMeta provider_meta(std::optional<std::string> response_id, std::optional<std::string> response_model,
                              std::optional<std::string> response_object) {
    LlmResponseMeta meta;
    meta.response_id = std::move(response_id);
    meta.response_model = std::move(response_model);
    meta.response_object = std::move(response_object);
    return meta;
}

void finish_response(LlmResponse& response, const StreamOrigin& origin, std::optional<std::uint64_t> first_token_ms) {
    telemetry::record_llm_usage(
        response.usage.prompt_tokens, response.usage.completion_tokens, response.usage.total_tokens,
        response.stop_reason ? std::optional<std::string_view>(*response.stop_reason) : std::nullopt);
    // Fills an existing meta in place, so the provider's fields set beforehand survive; an absent
    // one is created first.
    LlmResponseMeta& meta = response.meta ? *response.meta : response.meta.emplace();
    meta.provider = origin.provider;
    meta.request_model = origin.request_model;
    meta.request_url = origin.request_url;
    meta.first_token_ms = first_token_ms;
    meta.duration_ms = whole_millis_since(origin.start);
}

void StreamDecoder::mark_first_token() {
    if (!first_token_ms_) first_token_ms_ = whole_millis_since(origin_.start);
}

void StreamDecoder::finish_response(LlmResponse& response) const {
    response.meta = provider_meta(response_id_, response_model_, response_object_);
    // The llm:: is needed: unqualified, the name would find this member, which hides the free
    // function.
    llm::finish_response(response, origin_, first_token_ms_);
}

}  // namespace zelvor::core::llm
