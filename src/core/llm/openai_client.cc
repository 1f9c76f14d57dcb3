#include "core/llm/openai_client.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/util/clock.h"
#include "base/util/unicode.h"
#include "core/llm/openai_stream.h"
#include "core/llm/openai_wire.h"
#include "core/llm/stream_task.h"
#include "core/telemetry/telemetry.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kOpenAiLog = "zelvor_code_core::llm::openai";

bool openai_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Error openai_api_error(const std::string& url, std::uint16_t status, const std::string& body) {
    return Error(fmt::format("OpenAI API error at {} ({}): {}", url, render_status(status), body));
}

// "HTTP request failed: {message}", keeping what caused the transport error (the connection or TLS
// failure) as the cause so the chain still tells why.
Error request_failed(const Error& error) {
    std::string message = fmt::format("HTTP request failed: {}", error.message());
    if (std::optional<Error> cause = error.cause()) return cause->context(std::move(message));
    return Error(std::move(message), error.kind());
}

Error openai_cancelled() { return Error("HTTP request cancelled", base::ErrorKind::cancelled); }

std::uint64_t openai_millis_since(base::util::Instant start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(start.elapsed()).count());
}

// ---- conversion ---------------------------------------------------------------------------------
// Written through a base/json Writer, each object's members in name order: the same code gives the
// request text (TextWriter) and the values of convert_messages and build_request_body (TreeWriter).

using base::json::Writer;

void write_function_entry(Writer& w, const std::string& id, const std::string& name, const nlohmann::json& input) {
    w.begin_object();
    w.key("function");
    w.begin_object();
    w.key("arguments");
    w.string(base::json::dump(input));
    w.key("name");
    w.string(name);
    w.end_object();
    w.key("id");
    w.string(id);
    w.key("type");
    w.string("function");
    w.end_object();
}

void write_content_part(Writer& w, const ContentBlock& block) {
    if (const auto* text = std::get_if<ContentBlock::Text>(&block)) {
        w.begin_object();
        w.key("text");
        w.string(text->text);
        w.key("type");
        w.string("text");
        w.end_object();
        return;
    }
    if (const auto* image = std::get_if<ContentBlock::Image>(&block)) {
        w.begin_object();
        w.key("image_url");
        w.begin_object();
        w.key("url");
        w.string(fmt::format("data:{};base64,{}", image->source.media_type, image->source.data));
        w.end_object();
        w.key("type");
        w.string("image_url");
        w.end_object();
        return;
    }
    if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block)) {
        write_function_entry(w, use->id, use->name, use->input);
        return;
    }
    // Tool results never get here: they become tool messages.
    w.begin_object();
    w.end_object();
}

// A lone text block is sent as a plain string; a lone tool use is carried by "tool_calls" (or not at
// all) and leaves the content empty; anything else is a list of parts, so a lone image is sent too.
void write_content_value(Writer& w, const std::vector<const ContentBlock*>& blocks) {
    if (blocks.size() == 1) {
        if (const auto* text = std::get_if<ContentBlock::Text>(blocks.front())) {
            w.string(text->text);
            return;
        }
        if (std::holds_alternative<ContentBlock::ToolUse>(*blocks.front())) {
            w.string("");
            return;
        }
    }
    w.begin_array();
    for (const ContentBlock* block : blocks) write_content_part(w, *block);
    w.end_array();
}

std::string tool_result_text(const ToolResultContentField& content) {
    if (const auto* text = std::get_if<ToolResultContentField::Text>(&content)) return *text;
    std::string out;
    bool first = true;
    for (const ToolResultContent& part : std::get<ToolResultContentField::Parts>(content)) {
        const auto* text = std::get_if<ToolResultContent::Text>(&part);
        if (text == nullptr) continue;  // a tool message carries text only
        if (!first) out += '\n';
        out += text->text;
        first = false;
    }
    return out;
}

// The chat messages of one message, as items of the array being written.
void write_chat_messages(Writer& w, const Message& message) {
    std::vector<const ContentBlock*> rest;
    bool had_tool_results = false;
    for (const ContentBlock& block : message.content) {
        // Another provider's thinking means nothing here; only its own client sends it back.
        if (std::holds_alternative<ContentBlock::Thinking>(block) ||
            std::holds_alternative<ContentBlock::RedactedThinking>(block)) {
            continue;
        }
        if (const auto* result = std::get_if<ContentBlock::ToolResult>(&block)) {
            // Each result answers one call and must reach the server as its own tool message.
            w.begin_object();
            w.key("content");
            w.string(tool_result_text(result->content));
            w.key("role");
            w.string("tool");
            w.key("tool_call_id");
            w.string(result->tool_use_id);
            w.end_object();
            had_tool_results = true;
        } else {
            rest.push_back(&block);
        }
    }
    if (had_tool_results && rest.empty()) return;

    w.begin_object();
    w.key("content");
    if (message.role != "assistant") {
        write_content_value(w, rest);
        w.key("role");
        w.string(message.role);
        w.end_object();
        return;
    }
    bool calls = false;
    std::string text;
    for (const ContentBlock* block : rest) {
        if (std::holds_alternative<ContentBlock::ToolUse>(*block)) {
            calls = true;
        } else if (const auto* t = std::get_if<ContentBlock::Text>(block)) {
            text += t->text;
        }
    }
    if (calls) {
        w.string(text);
    } else {
        write_content_value(w, rest);
    }
    w.key("reasoning_content");
    w.string(message.reasoning_content ? *message.reasoning_content : std::string_view());
    w.key("role");
    w.string("assistant");
    if (calls) {
        w.key("tool_calls");
        w.begin_array();
        for (const ContentBlock* block : rest) {
            if (const auto* use = std::get_if<ContentBlock::ToolUse>(block)) {
                write_function_entry(w, use->id, use->name, use->input);
            }
        }
        w.end_array();
    }
    w.end_object();
}

void write_tool_entry(Writer& w, const ToolDefinition& tool) {
    w.begin_object();
    w.key("function");
    w.begin_object();
    w.key("description");
    w.string(tool.description);
    w.key("name");
    w.string(tool.name);
    w.key("parameters");
    w.value(tool.parameters);
    w.end_object();
    w.key("type");
    w.string("function");
    w.end_object();
}

void write_openai_tools(Writer& w, const std::vector<ToolDefinition>& tools) {
    w.begin_array();
    for (const ToolDefinition& tool : tools) write_tool_entry(w, tool);
    w.end_array();
}

// The "tools" member's text, made once per tool list (ToolList::text).
std::string openai_tools_text(const std::vector<ToolDefinition>& tools) {
    std::string out;
    base::json::TextWriter w(out);
    write_openai_tools(w, tools);
    return out;
}

// The request body up to "tools", which sorts last: the object is left open for it. Given the text
// writer itself and a cache, messages sent before are written from their kept text.
void write_openai_head(Writer& w, const OpenAiClient& client, const std::vector<Message>& messages,
                       const std::optional<std::string>& system, bool streaming, base::json::TextWriter* text = nullptr,
                       MessageTextCache* cache = nullptr) {
    w.begin_object();
    if (client.max_tokens) {
        w.key("max_tokens");
        w.unsigned_integer(*client.max_tokens);
    }
    w.key("messages");
    w.begin_array();
    if (system) {
        w.begin_object();
        w.key("content");
        w.string(*system);
        w.key("role");
        w.string("system");
        w.end_object();
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (text == nullptr || cache == nullptr) {
            write_chat_messages(w, messages[i]);
            continue;
        }
        auto kept = cache->text(i, messages[i], [&message = messages[i]] {
            std::string items;
            base::json::TextWriter alone(items);
            alone.begin_array();
            write_chat_messages(alone, message);
            alone.end_array();
            return items.substr(1, items.size() - 2);
        });
        text->raw_items(*kept);
    }
    w.end_array();
    w.key("model");
    w.string(client.model);
    if (streaming) {
        w.key("stream");
        w.boolean(true);
        w.key("stream_options");
        w.begin_object();
        w.key("include_usage");
        w.boolean(true);
        w.end_object();
    }
    if (client.temperature) {
        // Widened as it is: a configured 0.7 goes out as 0.699999988079071.
        w.key("temperature");
        w.number(static_cast<double>(*client.temperature));
    }
}

// A value written through a TreeWriter, its objects sorted by name again.
template <class Write>
nlohmann::json openai_tree_of(Write write) {
    nlohmann::ordered_json value;
    base::json::TreeWriter w(value);
    write(w);
    return nlohmann::json(std::move(value));
}

// ---- attempts -----------------------------------------------------------------------------------

// One whole request. `complete` takes no token: each attempt gets one that nothing cancels.
rt::Task<AttemptOutcome<std::string>> complete_attempt(HttpClient& http, const RetryConfig& retry,
                                                       const std::string& url, const HttpHeaders& headers,
                                                       const JsonText& body) {
    using Outcome = AttemptOutcome<std::string>;
    rt::CancellationToken never;
    auto sending = http.post(url, headers, body, never);
    Result<HttpResponse> response = co_await std::move(sending);
    if (!response) {
        Error error = std::move(response).error();
        fmt::print(stderr, "[DEBUG] HTTP error: {}\n", error.chain());
        co_return Outcome::fatal(std::move(error));
    }
    const std::uint16_t status = normalize_status(response->status);
    if (openai_success(status)) co_return Outcome::success(std::move(response->body));
    // `post` gives no headers, so a server's Retry-After cannot be honoured here.
    if (is_retryable_status(retry, status)) co_return Outcome::retryable(status, std::move(response->body));
    co_return Outcome::fatal(openai_api_error(url, status, response->body));
}

// One streamed request, raced against the caller's token until the response head is in.
rt::Task<AttemptOutcome<StreamingHttpResponse>> streaming_attempt(HttpClient& http, const RetryConfig& retry,
                                                                  const std::string& url, const HttpHeaders& headers,
                                                                  const JsonText& body,
                                                                  const rt::CancellationToken& cancel) {
    using Outcome = AttemptOutcome<StreamingHttpResponse>;
    if (cancel.is_cancelled()) co_return Outcome::fatal(openai_cancelled());
    auto sending = http.post_streaming(url, headers, body, cancel);
    std::optional<Result<StreamingHttpResponse>> raced = co_await rt::unless_cancelled(std::move(sending), cancel);
    if (!raced) co_return Outcome::fatal(openai_cancelled());
    Result<StreamingHttpResponse> response = std::move(*raced);
    if (!response) co_return Outcome::fatal(request_failed(response.error()));
    const std::uint16_t status = normalize_status(response->status);
    if (openai_success(status)) co_return Outcome::success(std::move(*response));
    if (is_retryable_status(retry, status)) {
        std::optional<std::chrono::nanoseconds> delay = parse_retry_after(response->retry_after);
        co_return Outcome::retryable(status, std::move(response->error_body), delay);
    }
    co_return Outcome::fatal(openai_api_error(url, status, response->error_body));
}

// Reads the body into events until "[DONE]", the end of the body, a failure, or until nobody can
// receive any more. Returning drops the body, which stops the transfer and closes the connection, so
// a server that keeps the connection open after "[DONE]" does not hold it. A transport error before
// the end is a failed stream: it is logged and ends the stream with a Failed event, never finalising
// a truncated answer. `key` is taken out of failure messages.
rt::Task<void> run_stream(OpenAiStreamParser parser, HttpBodyStream body, StreamSender sender,
                          rt::CancellationToken cancel, std::string key) {
    std::vector<StreamEvent> events;
    for (;;) {
        auto reading = next_unless_cancelled(body, cancel);
        std::optional<std::optional<Result<std::string>>> item = co_await std::move(reading);
        if (!item) co_return;
        bool ended = true;
        if (!*item) {
            parser.finish(events);
        } else if (!**item) {
            std::string message = (**item).error().message();
            base::log::error(kOpenAiLog, "Stream error: {}", message);
            events.push_back(StreamEvent::Failed{std::move(message)});
        } else {
            parser.push(***item, events);
            ended = parser.ended();
        }
        for (StreamEvent& event : events) {
            if (auto* failed = std::get_if<StreamEvent::Failed>(&event)) event = stream_failed(std::move(failed->message), key);
            auto delivering = deliver(sender, std::move(event), cancel);
            if (!co_await std::move(delivering)) co_return;
        }
        events.clear();
        if (ended) co_return;
    }
}

}  // namespace
// ---- OpenAiClient ------------------------------------------------------------------------------

OpenAiClient::OpenAiClient(std::string api_key_, std::string model_)
    : api_key(std::move(api_key_)), model(std::move(model_)), http_client(default_http_client()) {}

OpenAiClient OpenAiClient::with_base_url(std::string_view url) && {
    base_url = normalize_base_url(url);
    return std::move(*this);
}

OpenAiClient OpenAiClient::with_chat_completions_path(std::string_view path) && {
    chat_completions_path = path.starts_with('/') ? std::string(path) : fmt::format("/{}", path);
    return std::move(*this);
}

std::string OpenAiClient::request_url() const { return base_url + chat_completions_path; }

HttpHeaders OpenAiClient::request_headers() const {
    HttpHeaders out;
    bool has_authorization = false;
    for (const auto& [name, value] : headers) {
        if (equals_ignoring_ascii_case(name, "Authorization")) has_authorization = true;
    }
    if (!has_authorization) out.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
    for (const auto& [name, value] : headers) out.emplace_back(name, value);
    return out;
}

nlohmann::json OpenAiClient::build_request_body(const std::vector<Message>& messages,
                                                const std::optional<std::string>& system, const ToolList& tools,
                                                bool streaming) const {
    return openai_tree_of([&](Writer& w) {
        write_openai_head(w, *this, messages, system, streaming);
        if (!tools.empty()) {
            w.key("tools");
            write_openai_tools(w, tools);
        }
        w.end_object();
    });
}

std::string OpenAiClient::request_text(const std::vector<Message>& messages, const std::optional<std::string>& system,
                                       const ToolList& tools, bool streaming) const {
    std::string out;
    base::json::TextWriter w(out);
    write_openai_head(w, *this, messages, system, streaming, &w, message_texts.get());
    if (tools.empty()) {
        w.end_object();
        return out;
    }
    // The list's kept text closes the document ("messages" always comes before it).
    out += R"(,"tools":)";
    out += *tools.text(&openai_tools_text);
    out += '}';
    return out;
}

nlohmann::json OpenAiClient::parse_tool_arguments(std::string_view tool_name, std::string_view arguments) {
    if (base::util::trim(arguments).empty()) return nlohmann::json::object();
    Result<nlohmann::json> parsed = base::json::parse(arguments);
    if (parsed) return std::move(*parsed);
    const std::string& reason = parsed.error().message();
    base::log::warn(kOpenAiLog, "Failed to parse tool arguments JSON for tool '{}': {}", tool_name, reason);
    return nlohmann::json{
        {"__parse_error", fmt::format("Malformed tool arguments: {}. Raw input: {}", reason, arguments)}};
}

rt::Task<Result<LlmResponse>> OpenAiClient::complete(const std::vector<Message>& messages,
                                                     std::optional<std::string> system, const ToolList& tools) {
    return complete_call(messages, std::move(system), tools);
}

rt::Task<Result<StreamReceiver>> OpenAiClient::complete_streaming(const std::vector<Message>& messages,
                                                                  std::optional<std::string> system,
                                                                  const ToolList& tools, rt::CancellationToken cancel) {
    return streaming_call(messages, std::move(system), tools, std::move(cancel));
}

rt::Task<Result<LlmResponse>> OpenAiClient::complete_call(const std::vector<Message>& messages,
                                                          std::optional<std::string> system, ToolList tools) {
    const base::util::Instant start = base::util::Instant::now();
    const JsonText body(request_text(messages, system, tools, false));
    const std::string url = request_url();
    const HttpHeaders headers = request_headers();
    // Held for the whole call, so the client's transport outlives every attempt.
    const std::shared_ptr<HttpClient> http = http_client;
    const RetryConfig retry = retry_config;

    auto attempt = [&] { return complete_attempt(*http, retry, url, headers, body); };
    auto sending = with_retry(retry, attempt);
    Result<std::string> text = co_await std::move(sending);
    if (!text) co_return without_key(std::move(text).error(), api_key);

    Result<OpenAiResponse> parsed = read_openai_response(*text);
    if (!parsed) co_return std::move(parsed).error().context("Failed to parse OpenAI response");
    OpenAiResponse& answer = *parsed;
    if (answer.choices.empty()) co_return Error("No choices");
    OpenAiChoice& choice = answer.choices.front();

    LlmResponse response;
    response.message.role = "assistant";
    if (choice.message.content && !choice.message.content->empty()) {
        response.message.content.emplace_back(ContentBlock::Text{std::move(*choice.message.content)});
    }
    if (choice.message.tool_calls) {
        for (OpenAiToolCall& call : *choice.message.tool_calls) {
            nlohmann::json input = parse_tool_arguments(call.function.name, call.function.arguments);
            response.message.content.emplace_back(
                ContentBlock::ToolUse{std::move(call.id), std::move(call.function.name), std::move(input)});
        }
    }
    response.message.reasoning_content = std::move(choice.message.reasoning_content);
    response.usage = to_token_usage(answer.usage);
    response.stop_reason = std::move(choice.finish_reason);

    LlmResponseMeta meta;
    meta.provider = provider;
    meta.request_model = model;
    meta.request_url = url;
    meta.response_id = std::move(answer.id);
    meta.response_model = std::move(answer.model);
    meta.response_object = std::move(answer.object);
    meta.duration_ms = openai_millis_since(start);
    response.meta = std::move(meta);

    telemetry::record_llm_usage(
        response.usage.prompt_tokens, response.usage.completion_tokens, response.usage.total_tokens,
        response.stop_reason ? std::optional<std::string_view>(*response.stop_reason) : std::nullopt);
    co_return response;
}

rt::Task<Result<StreamReceiver>> OpenAiClient::streaming_call(const std::vector<Message>& messages,
                                                              std::optional<std::string> system, ToolList tools,
                                                              rt::CancellationToken cancel) {
    const base::util::Instant start = base::util::Instant::now();
    const JsonText body(request_text(messages, system, tools, true));
    const std::string url = request_url();
    const HttpHeaders headers = request_headers();
    const std::shared_ptr<HttpClient> http = http_client;
    const RetryConfig retry = retry_config;

    auto attempt = [&] { return streaming_attempt(*http, retry, url, headers, body, cancel); };
    RetrySleep wait = [cancel](std::chrono::nanoseconds delay) { return sleep_unless_cancelled(delay, cancel); };
    auto sending = with_retry(retry, attempt, std::move(wait));
    Result<StreamingHttpResponse> response = co_await std::move(sending);
    if (!response) co_return without_key(std::move(response).error(), api_key);

    auto [sender, receiver] = make_stream_channel();
    OpenAiStreamParser parser(OpenAiStreamContext{provider, model, url, start, api_key});
    rt::spawn_detached(
        run_stream(std::move(parser), std::move(response->body_stream), std::move(sender), cancel, api_key));
    co_return std::move(receiver);
}

std::vector<nlohmann::json> convert_messages(const std::vector<Message>& messages) {
    nlohmann::json list = openai_tree_of([&](Writer& w) {
        w.begin_array();
        for (const Message& message : messages) write_chat_messages(w, message);
        w.end_array();
    });
    return std::move(list.get_ref<nlohmann::json::array_t&>());
}

std::vector<nlohmann::json> convert_tools(const std::vector<ToolDefinition>& tools) {
    nlohmann::json list = openai_tree_of([&](Writer& w) { write_openai_tools(w, tools); });
    return std::move(list.get_ref<nlohmann::json::array_t&>());
}

}  // namespace zelvor::core::llm
