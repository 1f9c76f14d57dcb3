/*
 * Translates between the program's message model and the Anthropic messages format, in both
 * directions. A request goes through one head writer, which feeds either a JSON tree or compact
 * text; the text route splices in kept texts for messages, system prompt and tools. A whole answer
 * is read into the wire structs, its blocks converted and then moved into an LlmResponse. A
 * streamed answer goes payload by payload into the parser, which emits events as they come and
 * gathers the same blocks in its own members until "message_stop" hands them over with Done. Both
 * writers depend on members being written in name order, with "tools" last.
 */
#include "core/llm/anthropic_client.h"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "core/llm/stream_task.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kAnthropicLog = "zelvor_code_core::llm::anthropic";
constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr ProviderTraits kAnthropicTraits{"Anthropic", kAnthropicLog};

// ---- wire format --------------------------------------------------------------------------------
// Members not listed are ignored; a missing required member or a wrong type makes the value unusable.
namespace wire {

// The two cache counts are optional so that an absent count stays distinct from a reported 0, both
// in the debug rendering and in the usage handed to the caller.
struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;

    static constexpr std::string_view json_name = "AnthropicUsage";
    static constexpr auto fields =
        json::fields(json::required("input_tokens", &Usage::input_tokens),
                     json::required("output_tokens", &Usage::output_tokens),
                     json::optional("cache_read_input_tokens", &Usage::cache_read_input_tokens),
                     json::optional("cache_creation_input_tokens", &Usage::cache_creation_input_tokens));
};

struct TextContent {
    std::string text;
    static constexpr auto fields = json::fields(json::required("text", &TextContent::text));
};

// The input stays raw JSON because its shape is set by the tool's own schema, not by this client.
struct ToolUseContent {
    std::string id;
    std::string name;
    nlohmann::json input;
    static constexpr auto fields = json::fields(json::required("id", &ToolUseContent::id),
                                                json::required("name", &ToolUseContent::name),
                                                json::required("input", &ToolUseContent::input));
};

// Extended thinking: the text with the provider's signature over it (a stream starts the block with
// empty or absent values and sends both as deltas), or the encrypted form.
struct ThinkingContent {
    std::optional<std::string> thinking;
    std::optional<std::string> signature;
    static constexpr auto fields = json::fields(json::optional("thinking", &ThinkingContent::thinking),
                                                json::optional("signature", &ThinkingContent::signature));
};

struct RedactedThinkingContent {
    std::string data;
    static constexpr auto fields = json::fields(json::required("data", &RedactedThinkingContent::data));
};

// The tag names stand in the same order as the variant's alternatives, so "tool_use" selects
// ToolUseContent. A new kind needs a place in both lists, a name in the check in convert_content
// and a handler in its visit. This is the wire form, distinct from the message model's
// ContentBlock.
struct ContentBlock : std::variant<TextContent, ToolUseContent, ThinkingContent, RedactedThinkingContent> {
    using variant::variant;
    static constexpr std::string_view json_name = "AnthropicContentBlock";
    static constexpr auto variants = json::tagged("type", "text", "tool_use", "thinking", "redacted_thinking");
};

// The whole answer. "content" is read block by block (see parse_response), so that block kinds this
// client does not use (thinking blocks, for one) can be passed over instead of failing the answer.
struct Response {
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::optional<std::string> type;
    std::vector<nlohmann::json> content;
    std::string stop_reason;
    Usage usage;

    static constexpr std::string_view json_name = "AnthropicResponse";
    static constexpr auto fields = json::fields(
        json::optional("id", &Response::id), json::optional("model", &Response::model),
        json::optional("type", &Response::type), json::required("content", &Response::content),
        json::required("stop_reason", &Response::stop_reason), json::required("usage", &Response::usage));
};

// The answer's frame at the start of a stream. The parser takes the input count from here, since
// the later "message_delta" event is read for its output count alone.
struct MessageStart {
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::optional<std::string> type;
    Usage usage;
    static constexpr auto fields =
        json::fields(json::optional("id", &MessageStart::id), json::optional("model", &MessageStart::model),
                     json::optional("type", &MessageStart::type), json::required("usage", &MessageStart::usage));
};

struct TextDelta {
    std::string text;
    static constexpr auto fields = json::fields(json::required("text", &TextDelta::text));
};

// A fragment of JSON text, usually not valid on its own: pieces such as {"pa and th":1} make sense
// once joined, so parsing waits until the block stops.
struct InputJsonDelta {
    std::string partial_json;
    static constexpr auto fields = json::fields(json::required("partial_json", &InputJsonDelta::partial_json));
};

struct ThinkingDelta {
    std::string thinking;
    static constexpr auto fields = json::fields(json::required("thinking", &ThinkingDelta::thinking));
};

struct SignatureDelta {
    std::string signature;
    static constexpr auto fields = json::fields(json::required("signature", &SignatureDelta::signature));
};

// Tags pair with the alternatives by position. An event whose delta has some other tag does not
// read as a StreamEvent, and handle_data drops it without disturbing the open block.
struct Delta : std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> {
    using variant::variant;
    static constexpr std::string_view json_name = "AnthropicDelta";
    static constexpr auto variants =
        json::tagged("type", "text_delta", "input_json_delta", "thinking_delta", "signature_delta");
};

struct MessageDeltaData {
    std::string stop_reason;
    static constexpr auto fields = json::fields(json::required("stop_reason", &MessageDeltaData::stop_reason));
};

struct OutputUsage {
    std::uint64_t output_tokens = 0;
    static constexpr auto fields = json::fields(json::required("output_tokens", &OutputUsage::output_tokens));
};

struct ErrorBody {
    std::string type;
    std::string message;
    static constexpr auto fields =
        json::fields(json::required("type", &ErrorBody::type), json::required("message", &ErrorBody::message));
};

struct MessageStartEvent {
    MessageStart message;
    static constexpr auto fields = json::fields(json::required("message", &MessageStartEvent::message));
};

struct ContentBlockStartEvent {
    // Required for the event to be read, but not used to route anything: the parser applies deltas
    // and stops to whatever block is open, which relies on the provider sending blocks one after
    // another.
    std::uint64_t index = 0;
    ContentBlock content_block;
    static constexpr auto fields = json::fields(json::required("index", &ContentBlockStartEvent::index),
                                                json::required("content_block", &ContentBlockStartEvent::content_block));
};

struct ContentBlockDeltaEvent {
    std::uint64_t index = 0;
    Delta delta;
    static constexpr auto fields = json::fields(json::required("index", &ContentBlockDeltaEvent::index),
                                                json::required("delta", &ContentBlockDeltaEvent::delta));
};

struct ContentBlockStopEvent {
    std::uint64_t index = 0;
    static constexpr auto fields = json::fields(json::required("index", &ContentBlockStopEvent::index));
};

struct MessageDeltaEvent {
    MessageDeltaData delta;
    OutputUsage usage;
    static constexpr auto fields = json::fields(json::required("delta", &MessageDeltaEvent::delta),
                                                json::required("usage", &MessageDeltaEvent::usage));
};

// Events without members of interest (an empty table, spelled out: json::fields() of nothing warns).
struct MessageStopEvent {
    static constexpr json::Fields<> fields{};
};

struct PingEvent {
    static constexpr json::Fields<> fields{};
};

struct ErrorEvent {
    ErrorBody error;
    static constexpr auto fields = json::fields(json::required("error", &ErrorEvent::error));
};

// The provider's event, told apart by "type"; tags and alternatives must keep the same order.
// handle_data turns it into the StreamEvent of the enclosing namespace that callers see, and one
// wire event may yield none, one or two of those.
struct StreamEvent : std::variant<MessageStartEvent, ContentBlockStartEvent, ContentBlockDeltaEvent, ContentBlockStopEvent,
                                  MessageDeltaEvent, MessageStopEvent, PingEvent, ErrorEvent> {
    using variant::variant;
    static constexpr std::string_view json_name = "AnthropicStreamEvent";
    static constexpr auto variants =
        json::tagged("type", "message_start", "content_block_start", "content_block_delta", "content_block_stop",
                     "message_delta", "message_stop", "ping", "error");
};

}  // namespace wire

// Joins several lambdas into one callable for std::visit by inheriting their call operators. An
// alternative without a matching lambda is a compile error, so adding one to a variant points at
// the visits that must handle it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// {"type": "ephemeral"}: the provider may cache the request up to here.
void write_ephemeral_cache(base::json::Writer& w) {
    // Adds a member to the object that is already open, so the caller must have begun one. Callers
    // do this before their other members because "cache_control" sorts ahead of "description" and
    // "text".
    w.key("cache_control");
    w.begin_object();
    w.key("type");
    w.string("ephemeral");
    w.end_object();
}

// Writes the array alone, without the "tools" key. Of three tools only the one at index 2 carries
// the cache mark, as a mark covers everything before it. An empty list gives [], though both
// request builders leave the member out in that case.
void write_anthropic_tools(base::json::Writer& w, const std::vector<ToolDefinition>& tools) {
    w.begin_array();
    for (std::size_t i = 0; i < tools.size(); ++i) {
        w.begin_object();
        // The tool list is the stable prefix of every request: cache up to its end.
        if (i + 1 == tools.size()) write_ephemeral_cache(w);
        w.key("description");
        w.string(tools[i].description);
        w.key("input_schema");
        w.value(tools[i].parameters);
        w.key("name");
        w.string(tools[i].name);
        w.end_object();
    }
    w.end_array();
}

// The "tools" member's text, made once per tool list (ToolList::text).
std::string anthropic_tools_text(const std::vector<ToolDefinition>& tools) {
    // Has the plain signature ToolList::text is given as a function pointer. The result is a
    // complete JSON array that request_text can append as it stands.
    std::string out;
    base::json::TextWriter w(out);
    write_anthropic_tools(w, tools);
    return out;
}

// The request body up to "tools", which sorts last: the object is left open for it. Each object's
// members in name order.
// Given the text writer itself, the system prompt and the messages sent before are written from the
// client's kept texts.
void write_anthropic_head(base::json::Writer& w, const AnthropicClient& client, const std::vector<Message>& messages,
                          const std::optional<std::string>& system, bool streaming,
                          base::json::TextWriter* text = nullptr) {
    // Member order here is by hand: max_tokens, messages, model, stream, system, temperature,
    // thinking. A new member must go in its alphabetical place, and one that sorts after "tools"
    // could not be written here at all. The caller has to close the object.
    w.begin_object();
    w.key("max_tokens");
    w.unsigned_integer(client.max_tokens);
    w.key("messages");
    // Without a text writer the messages are converted afresh and the client's kept texts are
    // neither read nor trimmed. Both branches must describe the same messages, or build_request
    // and request_text would disagree.
    if (text == nullptr) {
        w.value(messages_to_value(messages));
    } else {
        w.begin_array();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            text->raw_items(*client.message_texts->text(i, messages[i], [&message = messages[i]] {
                // Renders one message into a string of its own, so that the text can be kept under
                // its index and spliced in as a single array item. Writing straight to the request
                // would leave nothing separate to keep.
                std::string item;
                base::json::TextWriter alone(item);
                alone.value(message_to_value(message));
                return item;
            }));
        }
        w.end_array();
        // What lies past this conversation's end belongs to one that is over or was cut short.
        client.message_texts->keep_first(messages.size());
    }
    w.key("model");
    w.string(client.model);
    // Left out rather than written as false, which is why build_request yields a body with no
    // "stream" member.
    if (streaming) {
        w.key("stream");
        w.boolean(true);
    }
    // The prompt goes out as an array with one text block instead of a plain string, because the
    // cache mark needs an object to sit on. The test is for presence: an empty but present prompt
    // still writes a block.
    if (system) {
        w.key("system");
        w.begin_array();
        w.begin_object();
        write_ephemeral_cache(w);
        w.key("text");
        if (text != nullptr) {
            // Inserted without escaping, so the kept text must already be a quoted and escaped
            // JSON string, equal to what the other branch writes.
            text->raw_items(*client.system_texts->text(*system));
        } else {
            w.string(*system);
        }
        w.key("type");
        w.string("text");
        w.end_object();
        w.end_array();
    }
    // Extended thinking accepts no other temperature; otherwise it is widened from 32 bits as
    // configured, so 0.7 goes out as 0.699999988079071.
    if (client.thinking_budget) {
        // A configured client.temperature is passed over in this branch. The budget counts as set
        // when it is present, even if its value is 0.
        w.key("temperature");
        w.number(1.0);
        w.key("thinking");
        w.begin_object();
        w.key("budget_tokens");
        w.unsigned_integer(*client.thinking_budget);
        w.key("type");
        w.string("enabled");
        w.end_object();
    } else if (client.temperature) {
        w.key("temperature");
        w.number(static_cast<double>(*client.temperature));
    }
}

// The answer's debug rendering: every field as read.
std::string render_response(const wire::Response& r) {
    // Absent optional values show as null, so a missing cache count does not look like 0. The
    // content is the raw JSON, including blocks of kinds that convert_content passes over.
    nlohmann::json usage = nlohmann::json::object();
    usage["input_tokens"] = r.usage.input_tokens;
    usage["output_tokens"] = r.usage.output_tokens;
    usage["cache_read_input_tokens"] = r.usage.cache_read_input_tokens ? nlohmann::json(*r.usage.cache_read_input_tokens) : nullptr;
    usage["cache_creation_input_tokens"] =
        r.usage.cache_creation_input_tokens ? nlohmann::json(*r.usage.cache_creation_input_tokens) : nullptr;
    nlohmann::json out = nlohmann::json::object();
    out["id"] = r.id ? nlohmann::json(*r.id) : nullptr;
    out["model"] = r.model ? nlohmann::json(*r.model) : nullptr;
    out["type"] = r.type ? nlohmann::json(*r.type) : nullptr;
    out["content"] = r.content;
    out["stop_reason"] = r.stop_reason;
    out["usage"] = std::move(usage);
    return base::json::dump(out);
}

// The answer's content blocks as message blocks, in order: text, tool-use and (with a thinking budget)
// thinking and redacted-thinking blocks, which must go back to the provider unchanged with the rest
// of the turn. Blocks of other kinds are passed over.
Result<std::vector<ContentBlock>> convert_content(const std::vector<nlohmann::json>& content) {
    std::vector<ContentBlock> out;
    out.reserve(content.size());
    for (const nlohmann::json& block : content) {
        // Looks for the tag by hand, before the typed reader, because the kind must be known to
        // decide whether the block is read at all.
        auto tag = block.is_object() ? block.find("type") : block.end();
        if (!block.is_object() || tag == block.end() || !tag->is_string()) {
            // Not a block at all: read it as one for the exact reason.
            Result<wire::ContentBlock> refused = base::json::from_value<wire::ContentBlock>(block);
            if (!refused) return std::move(refused).error();
            // Reached only if the reader accepts what the check above refused; such a block still
            // fails the answer.
            return Error("invalid content block");
        }
        const std::string& kind = tag->get_ref<const std::string&>();
        // Must come before the typed read, which has no alternative for other tags and would fail
        // the whole answer. A known kind gets no such leniency: a "tool_use" without "id" is an
        // error. So text, an unknown kind and tool_use give two blocks, in that order.
        if (kind != "text" && kind != "tool_use" && kind != "thinking" && kind != "redacted_thinking") continue;
        Result<wire::ContentBlock> read = base::json::from_value<wire::ContentBlock>(block);
        if (!read) return std::move(read).error();
        // Visits through the std::variant base that the wire type derives from. The value read is
        // local to this iteration, so the handlers may move its strings and JSON out.
        std::visit(Overloaded{
                       [&](wire::TextContent& text) { out.emplace_back(ContentBlock::Text{std::move(text.text)}); },
                       [&](wire::ToolUseContent& use) {
                           out.emplace_back(
                               ContentBlock::ToolUse{std::move(use.id), std::move(use.name), std::move(use.input)});
                       },
                       [&](wire::ThinkingContent& thinking) {
                           // Absent members become empty strings, since the message model's block
                           // holds plain strings.
                           out.emplace_back(ContentBlock::Thinking{std::move(thinking.thinking).value_or(""),
                                                                   std::move(thinking.signature).value_or("")});
                       },
                       [&](wire::RedactedThinkingContent& redacted) {
                           out.emplace_back(ContentBlock::RedactedThinking{std::move(redacted.data)});
                       },
                   },
                   static_cast<std::variant<wire::TextContent, wire::ToolUseContent, wire::ThinkingContent,
                                            wire::RedactedThinkingContent>&>(*read));
    }
    return out;
}

// Keeps the raw answer beside its converted blocks, since read_answer takes usage, stop reason and
// ids from the one and the message content from the other.
struct ParsedResponse {
    wire::Response wire;
    std::vector<ContentBlock> blocks;
};

// Reads in two stages, the frame and then its blocks, and gives failures of either the same
// context. Conversion copies out of the raw content, which therefore stays whole for the debug
// rendering.
Result<ParsedResponse> parse_response(std::string_view text) {
    Result<wire::Response> read = base::json::read<wire::Response>(text);
    if (!read) return std::move(read).error().context("Failed to parse Anthropic response");
    Result<std::vector<ContentBlock>> blocks = convert_content(read->content);
    if (!blocks) return std::move(blocks).error().context("Failed to parse Anthropic response");
    return ParsedResponse{std::move(*read), std::move(*blocks)};
}

// True for empty text as well. The four characters are JSON's own whitespace, so blank tool input
// holds no value to parse.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// ---- AnthropicClient ----------------------------------------------------------------------------

AnthropicClient::AnthropicClient(std::string key, std::string model_id)
    : ProviderClient(kAnthropicTraits, "anthropic", std::move(key), std::move(model_id), kDefaultBaseUrl) {}

AnthropicClient& AnthropicClient::with_base_url(std::string_view url) & {
    base_url = normalize_base_url(url);
    return *this;
}

// The form for temporaries: it hands the client on as an rvalue, so a chained construction can end
// in a move instead of a copy.
AnthropicClient&& AnthropicClient::with_base_url(std::string_view url) && {
    base_url = normalize_base_url(url);
    return std::move(*this);
}

// The path brings its own leading slash and version, so base_url must end in neither;
// with_base_url normalizes for that reason.
std::string AnthropicClient::request_url() const { return fmt::format("{}{}", base_url, kMessagesPath); }

HttpHeaders AnthropicClient::request_headers() const {
    return HttpHeaders{{"x-api-key", api_key},
                       {"anthropic-version", std::string(kApiVersion)},
                       {"anthropic-beta", std::string(kBetaFeatures)}};
}

// Builds the body as a tree, leaving out "tools" when the list is empty. The final conversion from
// ordered_json to nlohmann::json gives objects that sort their keys, nested ones included.
nlohmann::json AnthropicClient::build_request(const std::vector<Message>& messages,
                                              const std::optional<std::string>& system, const ToolList& tools) const {
    nlohmann::ordered_json value;
    base::json::TreeWriter w(value);
    write_anthropic_head(w, *this, messages, system, false);
    if (!tools.empty()) {
        w.key("tools");
        write_anthropic_tools(w, tools);
    }
    w.end_object();
    return nlohmann::json(std::move(value));
}

std::string AnthropicClient::request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                          const ToolList& tools, bool streaming) const {
    // The tools' kept text is known before the rest is written: room for it and for the head
    // is made at once, not grown copy by copy (a request is some tens of kilobytes).
    const std::shared_ptr<const std::string> listed = tools.empty() ? nullptr : tools.text(&anthropic_tools_text);
    std::string out;
    // Without tools only the head room is reserved. It is a first estimate: a longer conversation
    // makes the string grow as usual.
    out.reserve((listed ? listed->size() : 0) + kRequestHeadRoom);
    base::json::TextWriter w(out);
    // The writer is passed twice, once as the general interface and once as itself; the second is
    // what switches the head to the kept texts.
    write_anthropic_head(w, *this, messages, system, streaming, &w);
    if (!listed) {
        w.end_object();
        return out;
    }
    // The fixed text around the list is 9 characters for the key with its comma and colon plus 1
    // for the closing brace, so 16 covers it and the appends below need no further allocation.
    out.reserve(out.size() + listed->size() + 16);
    // The list's kept text closes the document ("max_tokens" always comes before it).
    out += R"(,"tools":)";
    out += *listed;
    // Closes by hand the object the writer still holds open, because the list was appended behind
    // the writer's back. The writer must not be used after that.
    out += '}';
    return out;
}

Result<LlmResponse> AnthropicClient::read_answer(std::string_view body) const {
    Result<ParsedResponse> parsed = parse_response(body);
    if (!parsed) return std::move(parsed).error();
    wire::Response& answer = parsed->wire;
    // The check spares building the rendering when debug output is off. It has to stay ahead of
    // the moves below, which would leave the stop reason and ids empty or unspecified in the log.
    if (base::log::enabled(base::log::Level::debug)) {
        base::log::debug(kAnthropicLog, "Anthropic response: {}", render_response(answer));
    }

    LlmResponse response;
    response.message.role = "assistant";
    response.message.content = std::move(parsed->blocks);
    response.usage.prompt_tokens = answer.usage.input_tokens;
    response.usage.completion_tokens = answer.usage.output_tokens;
    // Cache counts stay out of the total: 100 input, 20 output and 500 cache-read tokens give 120,
    // with the 500 reported separately.
    response.usage.total_tokens = answer.usage.input_tokens + answer.usage.output_tokens;
    response.usage.cache_read_tokens = answer.usage.cache_read_input_tokens;
    response.usage.cache_write_tokens = answer.usage.cache_creation_input_tokens;
    response.stop_reason = std::move(answer.stop_reason);
    response.meta = provider_meta(std::move(answer.id), std::move(answer.model), std::move(answer.type));
    return response;
}

// A new parser for each call, as its members hold the state of a single answer.
std::unique_ptr<StreamDecoder> AnthropicClient::stream_decoder(StreamOrigin origin) const {
    return std::make_unique<AnthropicStreamParser>(std::move(origin));
}

// ---- AnthropicStreamParser ----------------------------------------------------------------------

AnthropicStreamParser::AnthropicStreamParser(StreamOrigin origin) : StreamDecoder(std::move(origin)) {
    response_object_ = "message";  // what the provider's messages are, until message_start says
}

// Called when a thinking or tool block starts and at "message_stop", not when a text block stops.
// Two text blocks in a row, "A" and "B", therefore end up as one block "AB". Empty text adds no
// block.
void AnthropicStreamParser::flush_text() {
    if (text_.empty()) return;
    blocks_.emplace_back(ContentBlock::Text{std::move(text_)});
    // A moved-from string has an unspecified value, and the emptiness test above relies on this
    // one being empty.
    text_.clear();
}

// An empty tool_id_ means no call is open, which makes this a no-op when a text block stops. Blank
// input becomes {}, for tools called without arguments. Input that does not parse still yields a
// tool-use block, carrying the reason and the raw text, so the call keeps its place in the
// message.
void AnthropicStreamParser::close_tool_call() {
    if (tool_id_.empty()) return;
    nlohmann::json input = nlohmann::json::object();
    if (!is_blank(tool_input_)) {
        Result<nlohmann::json> parsed = base::json::parse(tool_input_);
        if (parsed) {
            input = std::move(*parsed);
        } else {
            const std::string& reason = parsed.error().message();
            base::log::warn(kAnthropicLog, "Failed to parse tool input JSON for tool '{}': {}", tool_name_, reason);
            input = nlohmann::json::object();
            input["__parse_error"] = fmt::format("Malformed tool arguments: {}. Raw input: {}", reason, tool_input_);
        }
    }
    blocks_.emplace_back(ContentBlock::ToolUse{std::move(tool_id_), std::move(tool_name_), std::move(input)});
    // Clearing the id marks the call as closed; otherwise a later stop of a text block could
    // append a second tool-use block.
    tool_id_.clear();
    tool_name_.clear();
    tool_input_.clear();
}

// One chunk may complete several payloads or none, so out may gain several events or stay as it
// was. They are appended in stream order.
void AnthropicStreamParser::push(std::string_view bytes, std::vector<StreamEvent>& out) {
    feed(bytes, [&](std::string_view data) { handle_data(data, out); });
}

void AnthropicStreamParser::handle_data(std::string_view data, std::vector<StreamEvent>& out) {
    if (data == "[DONE]") return;  // not this provider's marker: its stream ends at "message_stop"
    Result<wire::StreamEvent> parsed = base::json::read<wire::StreamEvent>(data);
    if (!parsed) return;  // not an event this client knows: skipped
    std::visit(
        Overloaded{
            [&](wire::MessageStartEvent& e) {
                response_id_ = std::move(e.message.id);
                response_model_ = std::move(e.message.model);
                response_object_ = std::move(e.message.type);
                // Must be in place before "message_delta" arrives, which adds its output count to
                // this one for the total.
                usage_.prompt_tokens = e.message.usage.input_tokens;
            },
            [&](wire::ContentBlockStartEvent& e) {
                if (auto* thinking = std::get_if<wire::ThinkingContent>(&e.content_block)) {
                    // Text gathered so far comes before this block in the answer, so it has to
                    // enter blocks_ first. The redacted and tool branches flush for the same
                    // reason.
                    flush_text();
                    thinking_ = ContentBlock::Thinking{std::move(thinking->thinking).value_or(""),
                                                       std::move(thinking->signature).value_or("")};
                    return;
                }
                if (auto* redacted = std::get_if<wire::RedactedThinkingContent>(&e.content_block)) {
                    flush_text();
                    // Arrives whole, yet waits in thinking_ until its stop event, so that both
                    // thinking forms are added at one place.
                    thinking_ = ContentBlock::RedactedThinking{std::move(redacted->data)};
                    return;
                }
                auto* use = std::get_if<wire::ToolUseContent>(&e.content_block);
                if (use == nullptr) return;  // a text block's initial text is not used
                flush_text();
                tool_id_ = std::move(use->id);
                tool_name_ = std::move(use->name);
                tool_input_.clear();
                // A start event may carry {} as a mere placeholder. Keeping it would spoil the
                // input, because deltas are appended: {} followed by {"a":1} does not parse. An
                // input with content is kept as text and reported as a first delta, after the
                // ToolUseStart.
                if (!use->input.is_null() && !(use->input.is_object() && use->input.empty())) {
                    tool_input_ = base::json::dump(use->input);
                }
                out.emplace_back(StreamEvent::ToolUseStart{tool_id_, tool_name_});
                if (!tool_input_.empty()) {
                    mark_first_token();
                    out.emplace_back(StreamEvent::ToolUseInputDelta{tool_input_});
                }
            },
            [&](wire::ContentBlockDeltaEvent& e) {
                // Thinking is kept on the message to be sent back; it is not streamed to the caller.
                if (auto* thinking = std::get_if<wire::ThinkingDelta>(&e.delta)) {
                    // Without an open thinking block, or with a redacted one open, the delta is
                    // dropped. The return below comes before mark_first_token, so thinking is not
                    // taken for the first token of output.
                    if (thinking_) {
                        if (auto* open = std::get_if<ContentBlock::Thinking>(&*thinking_)) open->thinking += thinking->thinking;
                    }
                    return;
                }
                if (auto* signature = std::get_if<wire::SignatureDelta>(&e.delta)) {
                    if (thinking_) {
                        // Appended rather than assigned, so a signature sent in pieces arrives
                        // complete.
                        if (auto* open = std::get_if<ContentBlock::Thinking>(&*thinking_)) open->signature += signature->signature;
                    }
                    return;
                }
                mark_first_token();
                if (auto* text = std::get_if<wire::TextDelta>(&e.delta)) {
                    // The copy for the final message is taken first, because the next line moves
                    // the string into the event.
                    text_ += text->text;
                    out.emplace_back(StreamEvent::TextDelta{std::move(text->text)});
                } else {
                    // The other three alternatives were dealt with above, so this get cannot meet
                    // a different one.
                    auto& json_delta = std::get<wire::InputJsonDelta>(e.delta);
                    tool_input_ += json_delta.partial_json;
                    out.emplace_back(StreamEvent::ToolUseInputDelta{std::move(json_delta.partial_json)});
                }
            },
            [&](wire::ContentBlockStopEvent&) {
                // The state tells what is being closed: a thinking block if one is open, otherwise
                // a tool call if there is one. For a text block nothing happens here and its text
                // waits for the next flush.
                if (thinking_) {
                    blocks_.push_back(std::move(*thinking_));
                    // An optional still counts as set after its value is moved out; without the
                    // reset the next stop would add an emptied block and leave its tool call open.
                    thinking_.reset();
                    return;
                }
                close_tool_call();
            },
            [&](wire::MessageDeltaEvent& e) {
                stop_reason_ = std::move(e.delta.stop_reason);
                // Replaces the count instead of adding to it. With 100 prompt tokens and
                // successive counts of 5 and 20, the total ends at 120, not 125.
                usage_.completion_tokens = e.usage.output_tokens;
                usage_.total_tokens = usage_.prompt_tokens + e.usage.output_tokens;
            },
            [&](wire::MessageStopEvent&) {
                // The last text block has no following block to flush it, so this must come before
                // blocks_ is moved into the response.
                flush_text();
                LlmResponse response;
                response.message.role = "assistant";
                response.message.content = std::move(blocks_);
                blocks_.clear();
                thinking_.reset();  // a thinking block never closed is not part of the answer
                response.usage = usage_;
                response.stop_reason = stop_reason_;
                finish_response(response);
                out.emplace_back(StreamEvent::Done{std::move(response)});
                done_ = true;
            },
            [&](wire::PingEvent&) {},
            [&](wire::ErrorEvent& e) {
                // The answer will not be completed: the stream ends here, without Done.
                StreamEvent failed = stream_failed(fmt::format("{}: {}", e.error.type, e.error.message), origin_.key);
                // Reads the message from the finished event, so it has to run before the event is
                // moved into out.
                base::log::warn(kAnthropicLog, "Provider reported a stream error: {}",
                                std::get<StreamEvent::Failed>(failed).message);
                failed_ = true;
                out.push_back(std::move(failed));
            },
        },
        static_cast<std::variant<wire::MessageStartEvent, wire::ContentBlockStartEvent, wire::ContentBlockDeltaEvent,
                                 wire::ContentBlockStopEvent, wire::MessageDeltaEvent, wire::MessageStopEvent,
                                 wire::PingEvent, wire::ErrorEvent>&>(*parsed));
}

}  // namespace zelvor::core::llm
