// core/llm — the answer formats of OpenAI-compatible chat-completions servers, whole and streamed.
// Owns: the records a whole answer and a stream chunk are read into, and the mapping of their usage
//       onto TokenUsage.
// Not here: requests (openai_client.h), the stream state machine (openai_stream.h).
// Uses: base/json field tables, types.h.
//
// Reading rules shared by every record: members not listed are ignored; an optional member that is
// absent or null counts as absent; a required one that is missing, a member given twice or a value
// of the wrong type fails the whole document.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/json/fields.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

struct OpenAiFunction {
    std::string name;
    std::string arguments;  // JSON text; an object in its place fails the answer

    static constexpr std::string_view json_name = "OpenAiFunction";
    static constexpr auto fields = base::json::fields(base::json::required("name", &OpenAiFunction::name),
                                                      base::json::required("arguments", &OpenAiFunction::arguments));
};

struct OpenAiToolCall {
    std::string id;
    OpenAiFunction function;

    static constexpr std::string_view json_name = "OpenAiToolCall";
    static constexpr auto fields = base::json::fields(base::json::required("id", &OpenAiToolCall::id),
                                                      base::json::required("function", &OpenAiToolCall::function));
};

// The answer message; its "role" is ignored (it is always the assistant's).
struct OpenAiMessage {
    std::optional<std::string> reasoning_content;
    std::optional<std::string> content;  // a list of parts is not accepted
    std::optional<std::vector<OpenAiToolCall>> tool_calls;

    static constexpr std::string_view json_name = "OpenAiMessage";
    static constexpr auto fields =
        base::json::fields(base::json::optional("reasoning_content", &OpenAiMessage::reasoning_content),
                           base::json::optional("content", &OpenAiMessage::content),
                           base::json::optional("tool_calls", &OpenAiMessage::tool_calls));
};

struct OpenAiPromptTokensDetails {
    std::optional<std::uint64_t> cached_tokens;

    static constexpr std::string_view json_name = "OpenAiPromptTokensDetails";
    static constexpr auto fields =
        base::json::fields(base::json::optional("cached_tokens", &OpenAiPromptTokensDetails::cached_tokens));
};

// Counts default to 0 when absent (or null).
struct OpenAiUsage {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> total_characters;
    std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;

    static constexpr std::string_view json_name = "OpenAiUsage";
    static constexpr auto fields =
        base::json::fields(base::json::optional("prompt_tokens", &OpenAiUsage::prompt_tokens),
                           base::json::optional("completion_tokens", &OpenAiUsage::completion_tokens),
                           base::json::optional("total_tokens", &OpenAiUsage::total_tokens),
                           base::json::optional("total_characters", &OpenAiUsage::total_characters),
                           base::json::optional("prompt_tokens_details", &OpenAiUsage::prompt_tokens_details));
};

struct OpenAiChoice {
    OpenAiMessage message;
    std::optional<std::string> finish_reason;

    static constexpr std::string_view json_name = "OpenAiChoice";
    static constexpr auto fields = base::json::fields(base::json::required("message", &OpenAiChoice::message),
                                                      base::json::optional("finish_reason", &OpenAiChoice::finish_reason));
};

// A whole (non-streamed) answer.
struct OpenAiResponse {
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::optional<std::string> object;
    std::vector<OpenAiChoice> choices;  // may be empty; only the first is used
    OpenAiUsage usage;                  // required, and null is refused

    static constexpr std::string_view json_name = "OpenAiResponse";
    static constexpr auto fields = base::json::fields(base::json::optional("id", &OpenAiResponse::id),
                                                      base::json::optional("model", &OpenAiResponse::model),
                                                      base::json::optional("object", &OpenAiResponse::object),
                                                      base::json::required("choices", &OpenAiResponse::choices),
                                                      base::json::required("usage", &OpenAiResponse::usage));
};

struct OpenAiFunctionDelta {
    std::optional<std::string> name;
    std::optional<std::string> arguments;

    static constexpr std::string_view json_name = "OpenAiFunctionDelta";
    static constexpr auto fields = base::json::fields(base::json::optional("name", &OpenAiFunctionDelta::name),
                                                      base::json::optional("arguments", &OpenAiFunctionDelta::arguments));
};

// Some compatible servers leave "index" out; the delta's position in its list stands in for it.
struct OpenAiToolCallDelta {
    std::optional<std::uint64_t> index;
    std::optional<std::string> id;
    std::optional<OpenAiFunctionDelta> function;

    static constexpr std::string_view json_name = "OpenAiToolCallDelta";
    static constexpr auto fields = base::json::fields(base::json::optional("index", &OpenAiToolCallDelta::index),
                                                      base::json::optional("id", &OpenAiToolCallDelta::id),
                                                      base::json::optional("function", &OpenAiToolCallDelta::function));
};

struct OpenAiDelta {
    std::optional<std::string> reasoning_content;
    std::optional<std::string> content;
    std::optional<std::vector<OpenAiToolCallDelta>> tool_calls;

    static constexpr std::string_view json_name = "OpenAiDelta";
    static constexpr auto fields =
        base::json::fields(base::json::optional("reasoning_content", &OpenAiDelta::reasoning_content),
                           base::json::optional("content", &OpenAiDelta::content),
                           base::json::optional("tool_calls", &OpenAiDelta::tool_calls));
};

// When "message" is present the choice is in whole-message form and "delta" is ignored. Only the
// choice with "index" 0 (or none) is read; others belong to further answers asked for with "n".
struct OpenAiStreamChoice {
    std::optional<std::uint64_t> index;
    std::optional<OpenAiMessage> message;
    std::optional<OpenAiDelta> delta;
    std::optional<std::string> finish_reason;

    static constexpr std::string_view json_name = "OpenAiStreamChoice";
    static constexpr auto fields =
        base::json::fields(base::json::optional("index", &OpenAiStreamChoice::index),
                           base::json::optional("message", &OpenAiStreamChoice::message),
                           base::json::optional("delta", &OpenAiStreamChoice::delta),
                           base::json::optional("finish_reason", &OpenAiStreamChoice::finish_reason));
};

// The data of one "data: " line of a streamed answer.
struct OpenAiStreamChunk {
    std::optional<std::string> id;
    std::optional<std::string> object;
    std::optional<std::string> model;
    std::vector<OpenAiStreamChoice> choices;  // may be empty; only the one with index 0 is used
    std::optional<OpenAiUsage> usage;

    static constexpr std::string_view json_name = "OpenAiStreamChunk";
    static constexpr auto fields = base::json::fields(base::json::optional("id", &OpenAiStreamChunk::id),
                                                      base::json::optional("object", &OpenAiStreamChunk::object),
                                                      base::json::optional("model", &OpenAiStreamChunk::model),
                                                      base::json::required("choices", &OpenAiStreamChunk::choices),
                                                      base::json::optional("usage", &OpenAiStreamChunk::usage));
};

// Counts as given; the total is "total_tokens" unless that is 0, then "total_characters", else 0;
// the cache-read count comes from "prompt_tokens_details"."cached_tokens"; no cache-write count.
TokenUsage to_token_usage(const OpenAiUsage& usage);

// Strict reading of the two documents (errors as base/json gives them, with line and column).
base::Result<OpenAiResponse> read_openai_response(std::string_view text);
base::Result<OpenAiStreamChunk> read_openai_stream_chunk(std::string_view text);

}  // namespace zelvor::core::llm
