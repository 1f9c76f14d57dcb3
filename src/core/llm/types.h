// core/llm — the provider-neutral conversation model and what one model call returns.
// Owns: Message and its ContentBlocks, tool definitions and calls, Attachment, TokenUsage,
//       LlmResponseMeta, LlmResponse, StreamEvent, and their JSON forms (field tables below).
// Not here: the client interface (client.h), provider wire formats (the provider clients).
// Uses: base/json, base/util (base64), nlohmann::json.
//
// Every type is a plain value: copies are deep, nothing is shared. JSON reading and writing goes
// through base/json, which takes the forms from the tables here:
//     Result<Message> m = json::read<Message>(text);                 // strict, exact error texts
//     std::string out = json::write(messages);                       // declared key order
//     nlohmann::json v = messages_to_value(messages);                // objects sorted by key
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"

namespace zelvor::core::llm {

// How an image's bytes are given: the system writes type "base64"; nothing here is checked.
struct ImageSource {
    std::string type;
    std::string media_type;
    std::string data;

    static constexpr auto fields = base::json::fields(base::json::required("type", &ImageSource::type),
                                                base::json::required("media_type", &ImageSource::media_type),
                                                base::json::required("data", &ImageSource::data));
    friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// The alternatives of ContentBlock and ToolResultContent; use them as ContentBlock::Text etc.
struct TextBlock {
    std::string text;

    static constexpr auto fields = base::json::fields(base::json::required("text", &TextBlock::text));
    friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ImageBlock {
    ImageSource source;

    static constexpr auto fields = base::json::fields(base::json::required("source", &ImageBlock::source));
    friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

struct ToolUseBlock {
    std::string id;     // the provider's identifier of the call
    std::string name;   // the tool name
    nlohmann::json input;  // the call's arguments, any JSON value (null included)

    static constexpr auto fields = base::json::fields(base::json::required("id", &ToolUseBlock::id),
                                                base::json::required("name", &ToolUseBlock::name),
                                                base::json::required("input", &ToolUseBlock::input));
    friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

// One part of a tool result's list form: {"type": "text", ...} or {"type": "image", ...}.
struct ToolResultContent : std::variant<TextBlock, ImageBlock> {
    using variant::variant;
    using Text = TextBlock;
    using Image = ImageBlock;

    static constexpr auto variants = base::json::tagged("type", "text", "image");
    friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

// A tool result's content: a plain string, or a list of parts (possibly empty).
struct ToolResultContentField : std::variant<std::string, std::vector<ToolResultContent>> {
    using variant::variant;
    using Text = std::string;
    using Parts = std::vector<ToolResultContent>;

    static constexpr auto variants = base::json::untagged();
    friend bool operator==(const ToolResultContentField&, const ToolResultContentField&) = default;
};

struct ToolResultBlock {
    std::string tool_use_id;  // the `id` of the call answered
    ToolResultContentField content;
    std::optional<bool> is_error;  // always written; absent as null

    static constexpr auto fields =
        base::json::fields(base::json::required("tool_use_id", &ToolResultBlock::tool_use_id),
                     base::json::required("content", &ToolResultBlock::content),
                     base::json::optional("is_error", &ToolResultBlock::is_error).write_null());
    friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

// A block of the model's extended thinking, kept so it can be handed back to the provider that made
// it: the text and the provider's signature over it, both unchanged.
struct ThinkingBlock {
    std::string thinking;
    std::string signature;

    static constexpr auto fields = base::json::fields(base::json::required("thinking", &ThinkingBlock::thinking),
                                                      base::json::required("signature", &ThinkingBlock::signature));
    friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

// Thinking the provider returned encrypted; only that provider can read `data`.
struct RedactedThinkingBlock {
    std::string data;

    static constexpr auto fields = base::json::fields(base::json::required("data", &RedactedThinkingBlock::data));
    friend bool operator==(const RedactedThinkingBlock&, const RedactedThinkingBlock&) = default;
};

// {"type": "text" | "image" | "tool_use" | "tool_result", ...}; the tag is written first and may
// stand anywhere when read. Unknown keys are dropped.
//
// Assistant messages of a provider with extended thinking also hold "thinking" ({"type":
// "thinking", "thinking", "signature"}) and "redacted_thinking" ({"type": "redacted_thinking",
// "data"}) blocks, in the place the provider gave them. Only that provider's client sends them back;
// the others leave them out. They are read and written like the other kinds, but error texts name
// only the four general kinds (a history without thinking blocks reads and writes as it always did).
struct ContentBlock
    : std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock, RedactedThinkingBlock> {
    using variant::variant;
    using Text = TextBlock;
    using Image = ImageBlock;
    using ToolUse = ToolUseBlock;
    using ToolResult = ToolResultBlock;
    using Thinking = ThinkingBlock;
    using RedactedThinking = RedactedThinkingBlock;

    friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// An image supplied by a caller or returned by a tool: raw bytes and a media type.
struct Attachment {
    std::string data;  // raw bytes
    std::string media_type;

    // An image block holding the bytes in standard base64 with padding.
    ContentBlock to_content_block() const;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Message {
    std::string role;  // the system writes "user" and "assistant"; any text is read
    std::vector<ContentBlock> content;
    std::optional<std::string> reasoning_content;  // an empty text is present; absent writes no key

    static constexpr auto fields =
        base::json::fields(base::json::required("role", &Message::role), base::json::required("content", &Message::content),
                     base::json::optional("reasoning_content", &Message::reasoning_content));

    static Message user(std::string text);
    static Message tool_result(std::string tool_use_id, std::string content, bool is_error);
    // The content is a list even without images: the text part first, then one image per attachment.
    static Message tool_result_with_images(std::string tool_use_id, std::string content,
                                           const std::vector<Attachment>& images, bool is_error);
    // One image block per attachment, then the text block last (always, even when empty).
    static Message user_with_attachments(std::string text, const std::vector<Attachment>& attachments);

    // The text blocks joined with no separator; other blocks add nothing.
    std::string text() const;

    friend bool operator==(const Message&, const Message&) = default;
};

// The in-memory JSON form: the same keys and values as the text forms, objects sorted by key.
nlohmann::json message_to_value(const Message& message);
nlohmann::json messages_to_value(const std::vector<Message>& messages);

// A tool as described to the model. Written as {"name", "description", "parameters"} in that order.
struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json parameters;  // the JSON Schema of the arguments

    static constexpr auto fields = base::json::fields(base::json::required("name", &ToolDefinition::name),
                                                base::json::required("description", &ToolDefinition::description),
                                                base::json::required("parameters", &ToolDefinition::parameters));
    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// A call the model asked for; no JSON form.
struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json args;

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Token counts of one completion or a sum of them. All five keys are always written.
struct TokenUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::uint64_t> cache_read_tokens;
    std::optional<std::uint64_t> cache_write_tokens;

    static constexpr auto fields =
        base::json::fields(base::json::required("prompt_tokens", &TokenUsage::prompt_tokens),
                     base::json::required("completion_tokens", &TokenUsage::completion_tokens),
                     base::json::required("total_tokens", &TokenUsage::total_tokens),
                     base::json::optional("cache_read_tokens", &TokenUsage::cache_read_tokens).write_null(),
                     base::json::optional("cache_write_tokens", &TokenUsage::cache_write_tokens).write_null());
    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Metadata of one call; only the present fields are written ({} when none is).
struct LlmResponseMeta {
    std::optional<std::string> provider;
    std::optional<std::string> request_model;
    std::optional<std::string> request_url;
    std::optional<std::string> response_id;
    std::optional<std::string> response_model;
    std::optional<std::string> response_object;
    std::optional<std::uint64_t> first_token_ms;  // streamed calls only
    std::optional<std::uint64_t> duration_ms;

    static constexpr auto fields =
        base::json::fields(base::json::optional("provider", &LlmResponseMeta::provider),
                     base::json::optional("request_model", &LlmResponseMeta::request_model),
                     base::json::optional("request_url", &LlmResponseMeta::request_url),
                     base::json::optional("response_id", &LlmResponseMeta::response_id),
                     base::json::optional("response_model", &LlmResponseMeta::response_model),
                     base::json::optional("response_object", &LlmResponseMeta::response_object),
                     base::json::optional("first_token_ms", &LlmResponseMeta::first_token_ms),
                     base::json::optional("duration_ms", &LlmResponseMeta::duration_ms));
    friend bool operator==(const LlmResponseMeta&, const LlmResponseMeta&) = default;
};

// The outcome of one completion; no JSON form of its own.
struct LlmResponse {
    Message message;  // role "assistant"
    TokenUsage usage;
    std::optional<std::string> stop_reason;  // as the provider sent it
    std::optional<LlmResponseMeta> meta;

    std::string text() const;
    // One call per tool_use block, in content order.
    std::vector<ToolCall> tool_calls() const;

    friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// The alternatives of StreamEvent; use them as StreamEvent::TextDelta etc.
struct StreamTextDelta {
    std::string text;  // new text only
};
struct StreamReasoningDelta {
    std::string text;
};
struct StreamToolUseStart {
    std::string id;
    std::string name;
};
// A piece of the argument JSON text of the call of the latest ToolUseStart.
struct StreamToolUseInputDelta {
    std::string text;
};
// The complete response of the call; the last event of a well-formed stream.
struct StreamDone {
    LlmResponse response;
};
// The stream broke off after it had started: the provider reported an error inside it, or reading the
// body failed. The last event of such a stream (no Done follows); `message` is the provider's or the
// transport's own text, with the client's key taken out.
struct StreamFailed {
    std::string message;
};

// One item of a streamed completion; no JSON form.
struct StreamEvent
    : std::variant<StreamTextDelta, StreamReasoningDelta, StreamToolUseStart, StreamToolUseInputDelta, StreamDone,
                   StreamFailed> {
    using variant::variant;
    using TextDelta = StreamTextDelta;
    using ReasoningDelta = StreamReasoningDelta;
    using ToolUseStart = StreamToolUseStart;
    using ToolUseInputDelta = StreamToolUseInputDelta;
    using Done = StreamDone;
    using Failed = StreamFailed;
};

}  // namespace zelvor::core::llm

namespace zelvor::base::json {

class ValueRef;
class ReadContext;
class Writer;
template <class T>
struct Codec;

// ContentBlock's JSON form (types.cc): the four general kinds as one tagged union, the thinking kinds
// beside it.
template <>
struct Codec<core::llm::ContentBlock> {
    static bool read(ValueRef value, core::llm::ContentBlock& out, ReadContext& c);
    static void write(Writer& w, const core::llm::ContentBlock& block);
};

}  // namespace zelvor::base::json
