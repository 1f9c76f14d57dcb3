#include "core/llm/anthropic_client.h"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/spawn.h"
#include "base/rt/time.h"
#include "core/llm/stream_task.h"
#include "core/telemetry/telemetry.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kAnthropicLog = "zelvor_code_core::llm::anthropic";
constexpr std::string_view kMessagesPath = "/v1/messages";

// ---- wire format --------------------------------------------------------------------------------
// Members not listed are ignored; a missing required member or a wrong type makes the value unusable.
namespace wire {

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

struct StreamEvent : std::variant<MessageStartEvent, ContentBlockStartEvent, ContentBlockDeltaEvent, ContentBlockStopEvent,
                                  MessageDeltaEvent, MessageStopEvent, PingEvent, ErrorEvent> {
    using variant::variant;
    static constexpr std::string_view json_name = "AnthropicStreamEvent";
    static constexpr auto variants =
        json::tagged("type", "message_start", "content_block_start", "content_block_delta", "content_block_stop",
                     "message_delta", "message_stop", "ping", "error");
};

}  // namespace wire

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool anthropic_success(std::uint16_t status) { return status >= 200 && status <= 299; }

Error api_error(const std::string& url, std::uint16_t status, const std::string& body) {
    return Error(fmt::format("Anthropic API error at {} ({}): {}", url, render_status(status), body));
}

Error cancelled_error() { return Error("HTTP request cancelled", base::ErrorKind::cancelled); }

// {"type": "ephemeral"}: the provider may cache the request up to here.
void write_ephemeral_cache(base::json::Writer& w) {
    w.key("cache_control");
    w.begin_object();
    w.key("type");
    w.string("ephemeral");
    w.end_object();
}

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
    std::string out;
    base::json::TextWriter w(out);
    write_anthropic_tools(w, tools);
    return out;
}

// The request body up to "tools", which sorts last: the object is left open for it. Each object's
// members in name order.
void write_anthropic_head(base::json::Writer& w, const AnthropicClient& client, const std::vector<Message>& messages,
                          const std::optional<std::string>& system, bool streaming) {
    w.begin_object();
    w.key("max_tokens");
    w.unsigned_integer(client.max_tokens);
    w.key("messages");
    w.value(messages_to_value(messages));
    w.key("model");
    w.string(client.model);
    if (streaming) {
        w.key("stream");
        w.boolean(true);
    }
    if (system) {
        w.key("system");
        w.begin_array();
        w.begin_object();
        write_ephemeral_cache(w);
        w.key("text");
        w.string(*system);
        w.key("type");
        w.string("text");
        w.end_object();
        w.end_array();
    }
    // Extended thinking accepts no other temperature; otherwise it is widened from 32 bits as
    // configured, so 0.7 goes out as 0.699999988079071.
    if (client.thinking_budget) {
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
        auto tag = block.is_object() ? block.find("type") : block.end();
        if (!block.is_object() || tag == block.end() || !tag->is_string()) {
            // Not a block at all: read it as one for the exact reason.
            Result<wire::ContentBlock> refused = base::json::from_value<wire::ContentBlock>(block);
            if (!refused) return std::move(refused).error();
            return Error("invalid content block");
        }
        const std::string& kind = tag->get_ref<const std::string&>();
        if (kind != "text" && kind != "tool_use" && kind != "thinking" && kind != "redacted_thinking") continue;
        Result<wire::ContentBlock> read = base::json::from_value<wire::ContentBlock>(block);
        if (!read) return std::move(read).error();
        std::visit(Overloaded{
                       [&](wire::TextContent& text) { out.emplace_back(ContentBlock::Text{std::move(text.text)}); },
                       [&](wire::ToolUseContent& use) {
                           out.emplace_back(
                               ContentBlock::ToolUse{std::move(use.id), std::move(use.name), std::move(use.input)});
                       },
                       [&](wire::ThinkingContent& thinking) {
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

struct ParsedResponse {
    wire::Response wire;
    std::vector<ContentBlock> blocks;
};

Result<ParsedResponse> parse_response(std::string_view text) {
    Result<wire::Response> read = base::json::read<wire::Response>(text);
    if (!read) return std::move(read).error().context("Failed to parse Anthropic response");
    Result<std::vector<ContentBlock>> blocks = convert_content(read->content);
    if (!blocks) return std::move(blocks).error().context("Failed to parse Anthropic response");
    return ParsedResponse{std::move(*read), std::move(*blocks)};
}

// One attempt of `complete`. Everything is borrowed from the caller, who awaits the retry loop.
rt::Task<AttemptOutcome<std::string>> post_once(HttpClient& http, const RetryConfig& retry, const std::string& url,
                                                const HttpHeaders& headers, const JsonText& body) {
    using Outcome = AttemptOutcome<std::string>;
    // A token nothing fires: `complete` is abandoned only by dropping it.
    rt::CancellationToken never;
    auto sending = http.post(url, headers, body, never);
    Result<HttpResponse> response = co_await std::move(sending);
    if (!response) co_return Outcome::fatal(std::move(response).error());
    const std::uint16_t status = normalize_status(response->status);
    if (anthropic_success(status)) co_return Outcome::success(std::move(response->body));
    // No Retry-After here: a whole answer's headers are not handed back.
    if (is_retryable_status(retry, status)) co_return Outcome::retryable(status, std::move(response->body));
    co_return Outcome::fatal(api_error(url, status, response->body));
}

// One attempt of the streaming set-up, raced against the caller's token until the response head.
rt::Task<AttemptOutcome<StreamingHttpResponse>> post_streaming_once(HttpClient& http, const RetryConfig& retry,
                                                                    const std::string& url, const HttpHeaders& headers,
                                                                    const JsonText& body,
                                                                    const rt::CancellationToken& cancel) {
    using Outcome = AttemptOutcome<StreamingHttpResponse>;
    if (cancel.is_cancelled()) co_return Outcome::fatal(cancelled_error());
    auto sending = http.post_streaming(url, headers, body, cancel);
    std::optional<Result<StreamingHttpResponse>> raced = co_await rt::unless_cancelled(std::move(sending), cancel);
    if (!raced) co_return Outcome::fatal(cancelled_error());
    Result<StreamingHttpResponse>& response = *raced;
    if (!response) {
        const Error& cause = response.error();
        co_return Outcome::fatal(Error(fmt::format("HTTP request failed: {}", cause.message()), cause.kind()));
    }
    const std::uint16_t status = normalize_status(response->status);
    if (anthropic_success(status)) co_return Outcome::success(std::move(*response));
    if (is_retryable_status(retry, status)) {
        std::optional<std::string_view> retry_after;
        if (response->retry_after) retry_after = *response->retry_after;
        co_return Outcome::retryable(status, std::move(response->error_body), parse_retry_after(retry_after));
    }
    co_return Outcome::fatal(api_error(url, status, response->error_body));
}

// The detached reader of one streamed answer. It owns everything it touches and ends at
// "message_stop", when the body ends or fails, or as soon as nobody can receive its events. Returning
// drops the body unread, which stops the transfer and closes the connection, so a server that keeps
// the connection open after the answer does not hold it.
// A transport error, or an "error" event of the provider, ends the stream with a Failed event whose
// message has `key` taken out.
rt::Task<void> read_stream(AnthropicStreamParser parser, HttpBodyStream body, StreamSender sender,
                           rt::CancellationToken cancel, std::string key) {
    std::vector<StreamEvent> events;
    for (;;) {
        auto reading = next_unless_cancelled(body, cancel);
        std::optional<std::optional<Result<std::string>>> item = co_await std::move(reading);
        if (!item || !*item) co_return;  // the caller gave up, or the body ended
        Result<std::string>& chunk = **item;
        bool failed = !chunk;
        if (failed) {
            std::string message = chunk.error().message();
            base::log::error(kAnthropicLog, "Stream error: {}", message);
            events.push_back(StreamEvent::Failed{std::move(message)});
        } else {
            parser.push(*chunk, events);
        }
        for (StreamEvent& event : events) {
            if (auto* broke = std::get_if<StreamEvent::Failed>(&event)) event = stream_failed(std::move(broke->message), key);
            auto delivering = deliver(sender, std::move(event), cancel);
            if (!co_await std::move(delivering)) co_return;
        }
        events.clear();
        if (failed || parser.ended()) co_return;
    }
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// ---- AnthropicClient ----------------------------------------------------------------------------

AnthropicClient::AnthropicClient(std::string key, std::string model_id)
    : api_key(std::move(key)), model(std::move(model_id)), http_client(default_http_client()) {}

AnthropicClient& AnthropicClient::with_base_url(std::string_view url) & {
    base_url = normalize_base_url(url);
    return *this;
}

AnthropicClient&& AnthropicClient::with_base_url(std::string_view url) && {
    base_url = normalize_base_url(url);
    return std::move(*this);
}

std::string AnthropicClient::request_url() const { return fmt::format("{}{}", base_url, kMessagesPath); }

HttpHeaders AnthropicClient::request_headers() const {
    return HttpHeaders{{"x-api-key", api_key},
                       {"anthropic-version", std::string(kApiVersion)},
                       {"anthropic-beta", std::string(kBetaFeatures)}};
}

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
    std::string out;
    base::json::TextWriter w(out);
    write_anthropic_head(w, *this, messages, system, streaming);
    if (tools.empty()) {
        w.end_object();
        return out;
    }
    // The list's kept text closes the document ("max_tokens" always comes before it).
    out += R"(,"tools":)";
    out += *tools.text(&anthropic_tools_text);
    out += '}';
    return out;
}

rt::Task<Result<LlmResponse>> AnthropicClient::complete(const std::vector<Message>& messages,
                                                        std::optional<std::string> system, const ToolList& tools) {
    return complete_call(messages, std::move(system), tools);
}

rt::Task<Result<StreamReceiver>> AnthropicClient::complete_streaming(const std::vector<Message>& messages,
                                                                     std::optional<std::string> system,
                                                                     const ToolList& tools, rt::CancellationToken cancel) {
    return streaming_call(messages, std::move(system), tools, std::move(cancel));
}

rt::Task<Result<LlmResponse>> AnthropicClient::complete_call(const std::vector<Message>& messages,
                                                             std::optional<std::string> system, ToolList tools) {
    const base::util::Instant start = base::util::Instant::now();
    const JsonText body(request_text(messages, system, tools, false));
    const std::string url = request_url();
    const HttpHeaders headers = request_headers();
    // A counted copy: the transport stays alive for the whole call.
    const std::shared_ptr<HttpClient> http = http_client;

    const RetryConfig& retry = retry_config;
    auto attempt = [&http, &retry, &url, &headers, &body] { return post_once(*http, retry, url, headers, body); };
    auto retrying = with_retry(retry_config, attempt);
    Result<std::string> text = co_await std::move(retrying);
    if (!text) co_return without_key(std::move(text).error(), api_key);

    Result<ParsedResponse> parsed = parse_response(*text);
    if (!parsed) co_return std::move(parsed).error();
    wire::Response& answer = parsed->wire;
    if (base::log::enabled(base::log::Level::debug)) {
        base::log::debug(kAnthropicLog, "Anthropic response: {}", render_response(answer));
    }

    LlmResponse response;
    response.message.role = "assistant";
    response.message.content = std::move(parsed->blocks);
    response.usage.prompt_tokens = answer.usage.input_tokens;
    response.usage.completion_tokens = answer.usage.output_tokens;
    response.usage.total_tokens = answer.usage.input_tokens + answer.usage.output_tokens;
    response.usage.cache_read_tokens = answer.usage.cache_read_input_tokens;
    response.usage.cache_write_tokens = answer.usage.cache_creation_input_tokens;
    response.stop_reason = std::move(answer.stop_reason);
    LlmResponseMeta meta;
    meta.provider = provider;
    meta.request_model = model;
    meta.request_url = url;
    meta.response_id = std::move(answer.id);
    meta.response_model = std::move(answer.model);
    meta.response_object = std::move(answer.type);
    meta.duration_ms = whole_millis(start.elapsed());
    response.meta = std::move(meta);

    telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                                response.usage.total_tokens, response.stop_reason);
    co_return response;
}

rt::Task<Result<StreamReceiver>> AnthropicClient::streaming_call(const std::vector<Message>& messages,
                                                                 std::optional<std::string> system, ToolList tools,
                                                                 rt::CancellationToken cancel) {
    const base::util::Instant start = base::util::Instant::now();
    const JsonText body(request_text(messages, system, tools, true));
    const std::string url = request_url();
    const HttpHeaders headers = request_headers();
    const std::shared_ptr<HttpClient> http = http_client;
    const RetryConfig& retry = retry_config;

    auto attempt = [&http, &retry, &url, &headers, &body, &cancel] {
        return post_streaming_once(*http, retry, url, headers, body, cancel);
    };
    RetrySleep wait = [cancel](std::chrono::nanoseconds delay) { return sleep_unless_cancelled(delay, cancel); };
    auto retrying = with_retry(retry_config, attempt, std::move(wait));
    Result<StreamingHttpResponse> response = co_await std::move(retrying);
    if (!response) co_return without_key(std::move(response).error(), api_key);

    AnthropicStreamParser::Origin origin;
    origin.provider = provider;
    origin.request_model = model;
    origin.request_url = url;
    origin.start = start;
    origin.key = api_key;
    auto [sender, receiver] = make_stream_channel();
    rt::spawn_detached(read_stream(AnthropicStreamParser(std::move(origin)), std::move(response->body_stream),
                                   std::move(sender), std::move(cancel), api_key));
    co_return std::move(receiver);
}

// ---- AnthropicStreamParser ----------------------------------------------------------------------

AnthropicStreamParser::AnthropicStreamParser(Origin origin) : origin_(std::move(origin)) {}

void AnthropicStreamParser::push(std::string_view bytes, std::vector<StreamEvent>& out) {
    if (ended()) return;
    sse_.push(bytes);
    while (!ended()) {
        std::optional<std::string_view> event = sse_.next_event();
        if (!event) break;
        base::http::for_each_sse_data(*event, [&](std::string_view data) {
            if (ended() || data == "[DONE]") return;
            handle_data(data, out);
        });
    }
}

void AnthropicStreamParser::mark_first_token() {
    if (!first_token_ms_) first_token_ms_ = whole_millis(origin_.start.elapsed());
}

void AnthropicStreamParser::flush_text() {
    if (text_.empty()) return;
    blocks_.emplace_back(ContentBlock::Text{std::move(text_)});
    text_.clear();
}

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
    tool_id_.clear();
    tool_name_.clear();
    tool_input_.clear();
}

void AnthropicStreamParser::handle_data(std::string_view data, std::vector<StreamEvent>& out) {
    Result<wire::StreamEvent> parsed = base::json::read<wire::StreamEvent>(data);
    if (!parsed) return;  // not an event this client knows: skipped
    std::visit(
        Overloaded{
            [&](wire::MessageStartEvent& e) {
                response_id_ = std::move(e.message.id);
                response_model_ = std::move(e.message.model);
                response_object_ = std::move(e.message.type);
                usage_.prompt_tokens = e.message.usage.input_tokens;
            },
            [&](wire::ContentBlockStartEvent& e) {
                if (auto* thinking = std::get_if<wire::ThinkingContent>(&e.content_block)) {
                    flush_text();
                    thinking_ = ContentBlock::Thinking{std::move(thinking->thinking).value_or(""),
                                                       std::move(thinking->signature).value_or("")};
                    return;
                }
                if (auto* redacted = std::get_if<wire::RedactedThinkingContent>(&e.content_block)) {
                    flush_text();
                    thinking_ = ContentBlock::RedactedThinking{std::move(redacted->data)};
                    return;
                }
                auto* use = std::get_if<wire::ToolUseContent>(&e.content_block);
                if (use == nullptr) return;  // a text block's initial text is not used
                flush_text();
                tool_id_ = std::move(use->id);
                tool_name_ = std::move(use->name);
                tool_input_.clear();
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
                    if (thinking_) {
                        if (auto* open = std::get_if<ContentBlock::Thinking>(&*thinking_)) open->thinking += thinking->thinking;
                    }
                    return;
                }
                if (auto* signature = std::get_if<wire::SignatureDelta>(&e.delta)) {
                    if (thinking_) {
                        if (auto* open = std::get_if<ContentBlock::Thinking>(&*thinking_)) open->signature += signature->signature;
                    }
                    return;
                }
                mark_first_token();
                if (auto* text = std::get_if<wire::TextDelta>(&e.delta)) {
                    text_ += text->text;
                    out.emplace_back(StreamEvent::TextDelta{std::move(text->text)});
                } else {
                    auto& json_delta = std::get<wire::InputJsonDelta>(e.delta);
                    tool_input_ += json_delta.partial_json;
                    out.emplace_back(StreamEvent::ToolUseInputDelta{std::move(json_delta.partial_json)});
                }
            },
            [&](wire::ContentBlockStopEvent&) {
                if (thinking_) {
                    blocks_.push_back(std::move(*thinking_));
                    thinking_.reset();
                    return;
                }
                close_tool_call();
            },
            [&](wire::MessageDeltaEvent& e) {
                stop_reason_ = std::move(e.delta.stop_reason);
                usage_.completion_tokens = e.usage.output_tokens;
                usage_.total_tokens = usage_.prompt_tokens + e.usage.output_tokens;
            },
            [&](wire::MessageStopEvent&) {
                flush_text();
                telemetry::record_llm_usage(usage_.prompt_tokens, usage_.completion_tokens, usage_.total_tokens,
                                            stop_reason_);
                LlmResponse response;
                response.message.role = "assistant";
                response.message.content = std::move(blocks_);
                blocks_.clear();
                thinking_.reset();  // a thinking block never closed is not part of the answer
                response.usage = usage_;
                response.stop_reason = stop_reason_;
                LlmResponseMeta meta;
                meta.provider = origin_.provider;
                meta.request_model = origin_.request_model;
                meta.request_url = origin_.request_url;
                meta.response_id = response_id_;
                meta.response_model = response_model_;
                meta.response_object = response_object_;
                meta.first_token_ms = first_token_ms_;
                meta.duration_ms = whole_millis(origin_.start.elapsed());
                response.meta = std::move(meta);
                out.emplace_back(StreamEvent::Done{std::move(response)});
                done_ = true;
            },
            [&](wire::PingEvent&) {},
            [&](wire::ErrorEvent& e) {
                // The answer will not be completed: the stream ends here, without Done.
                StreamEvent failed = stream_failed(fmt::format("{}: {}", e.error.type, e.error.message), origin_.key);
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
