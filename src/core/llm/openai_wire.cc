/*
 * Fills the wire records from JSON text through their field tables, and flattens the optional
 * usage counts into a TokenUsage.
 */
#include "core/llm/openai_wire.h"

#include "base/json/json.h"

namespace zelvor::core::llm {

TokenUsage to_token_usage(const OpenAiUsage& usage) {
    TokenUsage out;
    out.prompt_tokens = usage.prompt_tokens.value_or(0);
    out.completion_tokens = usage.completion_tokens.value_or(0);
    out.total_tokens = usage.total_tokens.value_or(0);
    // Some servers count characters instead of tokens and leave the token total at 0.
    if (out.total_tokens == 0) out.total_tokens = usage.total_characters.value_or(0);
    // An absent "cached_tokens" is passed on as absent, not turned into 0; without the details
    // object the field keeps its own default.
    if (usage.prompt_tokens_details) out.cache_read_tokens = usage.prompt_tokens_details->cached_tokens;
    return out;
}

base::Result<OpenAiResponse> read_openai_response(std::string_view text) {
    return base::json::read<OpenAiResponse>(text);
}

base::Result<OpenAiStreamChunk> read_openai_stream_chunk(std::string_view text) {
    return base::json::read<OpenAiStreamChunk>(text);
}

}  // namespace zelvor::core::llm
