// core/llm — structured output: one JSON value conforming to a caller's JSON Schema, obtained from
// an LlmClient.
// Owns: the conversation for each StructuredMode, pulling JSON out of an answer (tool-call
//       arguments or free text, fenced or not), partial objects of a growing answer, repair requests,
//       and the blocking and streaming generation loops.
// Not here: the schema check itself (schema_check.h), the generate_object tool.
// Uses: client.h, types.h, schema_check.h, base/json, base/util.
//
// Blocking generation validates every answer and, while repairs remain, appends the answer and a
// repair request to the conversation and asks again. Streaming generation reports partial objects as
// the answer arrives and never repairs. Every operation is usable on its own.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/fields.h"
#include "base/rt/task.h"
#include "core/llm/client.h"
#include "core/llm/types.h"

namespace zelvor::core::llm::structured {

// Only `tool` and `prompt` change what is sent; the others send the prompt alone, the caller's
// system prompt unchanged and no tools, and read the answer's text. `auto_` is written "auto".
enum class StructuredMode { auto_, strict, json, tool, prompt };

constexpr auto json_enum(StructuredMode) {
    return base::json::enum_names<StructuredMode>("auto", "strict", "json", "tool", "prompt");
}

struct StructuredRequest {
    std::string prompt;
    std::string schema_name;  // suffix of the tool name in tool mode; already sanitised by the caller
    std::optional<std::string> system;
    std::optional<std::string> schema_description;  // the tool description in tool mode
    nlohmann::json schema;
    StructuredMode mode = StructuredMode::auto_;
    std::uint8_t max_repair_attempts = 0;  // repair requests allowed after the first answer
};

struct StructuredResult {
    TokenUsage usage;        // blocking: summed over every answer, cache counts absent
    std::string raw_output;  // of the answer that succeeded
    nlohmann::json object;   // the validated value
    StructuredMode mode_used = StructuredMode::auto_;
    std::uint8_t repair_rounds = 0;  // always 0 when streaming
};

// Receives each new partial object and, last, the validated object. Called from the generation's
// task, never concurrently with itself; it must not block for long.
using PartialCallback = std::function<void(const nlohmann::json&)>;

// Exactly one user message: the prompt, in prompt mode followed by the schema and instructions.
std::vector<Message> build_initial_messages(const StructuredRequest& request, StructuredMode mode);
std::string build_system_prompt(const StructuredRequest& request, StructuredMode mode);
// One "emit_{schema_name}" definition in tool mode, none otherwise.
std::vector<ToolDefinition> build_tools(const StructuredRequest& request, StructuredMode mode);

// The text that should hold the JSON: in tool mode the first tool call's input as compact JSON
// (the message text when there is no call), otherwise the message text.
std::string extract_raw_output(const Message& message, StructuredMode mode);
// An object or array from the whole text, a fenced block or the first balanced {..} / [..]; else
// fails with "No valid JSON object found in LLM output".
base::Result<nlohmann::json> extract_json_value(std::string_view text);
// The first `open` outside a double-quoted string through its matching `close`; nothing when the
// text ends first.
std::optional<std::string_view> find_balanced(std::string_view text, char open, char close);
// The object or array that a prefix of a JSON text stands for, its open strings and containers
// closed; nothing when that does not parse or nothing is open. Never fails.
std::optional<nlohmann::json> try_parse_partial_json(std::string_view text);

// The repair request for an answer that failed validation; long outputs are cut at 2000 bytes.
std::string build_repair_message(std::string_view raw_output, const std::vector<std::string>& errors);
// Appends a copy of `assistant` and then the repair request: a failed tool result for its first
// tool call ("unknown" without one) in tool mode, a user message otherwise.
void append_repair_context(std::vector<Message>& messages, const Message& assistant, std::string repair_text,
                           StructuredMode mode);

// The client is called at most 1 + max_repair_attempts times.
rt::Task<base::Result<StructuredResult>> generate_blocking(std::shared_ptr<LlmClient> client,
                                                           StructuredRequest request);
// Streams one answer, reporting partial objects through `on_partial`; the result always comes from
// the final response of the stream.
rt::Task<base::Result<StructuredResult>> generate_streaming(std::shared_ptr<LlmClient> client,
                                                            StructuredRequest request, PartialCallback on_partial);

}  // namespace zelvor::core::llm::structured
