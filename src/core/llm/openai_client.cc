/*
 * Turns a conversation, an optional system prompt and a tool list into a chat-completions request,
 * and a whole answer back into an LlmResponse. One set of writer functions serves both forms of
 * the request: build_request_body runs them into a JSON tree, request_text into compact text with
 * the help of the message, system and tool caches. Both start with write_openai_head, which leaves
 * the outer object open, so each caller must add the tools, if there are some, and close it. Tool
 * arguments returned by a server go through parse_tool_arguments, which turns malformed text into
 * a value instead of failing the answer.
 */
#include "core/llm/openai_client.h"

#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/util/unicode.h"
#include "core/llm/openai_stream.h"
#include "core/llm/openai_wire.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kOpenAiLog = "zelvor_code_core::llm::openai";

constexpr ProviderTraits kOpenAiTraits{"OpenAI", kOpenAiLog, true};

// HTTP header names ignore case, so "authorization" has to match "Authorization". Only A to Z are
// folded, which keeps the result independent of the process locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// ---- conversion ---------------------------------------------------------------------------------
// Written through a base/json Writer, each object's members in name order: the same code gives the
// request text (TextWriter) and the values of convert_messages and build_request_body (TreeWriter).

using base::json::Writer;

// Serves both the "tool_calls" list and function parts inside a content list. The arguments go out
// as a string that contains JSON, not as a nested object, which is why the input is dumped first.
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
        // The data must be base64 already, as nothing is encoded here: media type image/png with
        // data AAAA gives data:image/png;base64,AAAA.
        w.string(fmt::format("data:{};base64,{}", image->source.media_type, image->source.data));
        w.end_object();
        w.key("type");
        w.string("image_url");
        w.end_object();
        return;
    }
    // Reached only for roles other than assistant: an assistant message with a tool use takes the
    // "tool_calls" path in write_chat_messages and never lists its blocks as parts.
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
    // No blocks at all also ends here and gives [], for example when a message held nothing but
    // thinking.
    w.begin_array();
    for (const ContentBlock* block : blocks) write_content_part(w, *block);
    w.end_array();
}

std::string tool_result_text(const ToolResultContentField& content) {
    if (const auto* text = std::get_if<ToolResultContentField::Text>(&content)) return *text;
    std::string out;
    // A flag decides on the separator because an empty first part still counts: "" and "b" give
    // "\nb", which a test for empty output would turn into "b". Without text parts the result is
    // "".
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
    // Points into message.content, so it is good only while the message stays unchanged, which
    // holds for the length of this call. Block order is kept.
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
    // A message made of tool results alone is finished here; going on would add a chat message
    // with an empty list as its content. Two results and a text from the user give three items:
    // two tool messages, then the user message. A message without results is written even when
    // nothing is left in it, so each message gives at least one item.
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
            // Used only when there are tool uses: the content is then one string, with the text
            // blocks joined without a separator, so "a" and "b" give "ab".
            text += t->text;
        }
    }
    if (calls) {
        w.string(text);
    } else {
        write_content_value(w, rest);
    }
    w.key("reasoning_content");
    // The empty string_view makes the whole expression a view, so a long reasoning text is not
    // copied to be written.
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
    // The schema is embedded as a JSON value, unlike the arguments of a call, which travel as a
    // string.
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
    // The result may depend on nothing but the list, since the list keeps it and gives it to later
    // requests.
    std::string out;
    base::json::TextWriter w(out);
    write_openai_tools(w, tools);
    return out;
}

// The request body up to "tools", which sorts last: the object is left open for it. Given the text
// writer itself and a cache, messages sent before are written from their kept text.
void write_openai_head(Writer& w, const OpenAiClient& client, const std::vector<Message>& messages,
                       const std::optional<std::string>& system, bool streaming, base::json::TextWriter* text = nullptr,
                       MessageTextCache* cache = nullptr, StringTextCache* system_cache = nullptr) {
    // The members follow in name order: max_tokens, messages, model, stream, stream_options,
    // temperature. A new member has to be put at its sorted place, and one that sorts after
    // "tools" cannot be written here, because the callers append the tools afterwards.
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
        // Kept text is already quoted and escaped, so it goes in raw; passing it to string() would
        // escape it a second time. The tree form passes no text writer and takes the other branch.
        if (text != nullptr && system_cache != nullptr) {
            text->raw_items(*system_cache->text(*system));
        } else {
            w.string(*system);
        }
        w.key("role");
        w.string("system");
        w.end_object();
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (text == nullptr || cache == nullptr) {
            write_chat_messages(w, messages[i]);
            continue;
        }
        // The key is the index in `messages`, not the place in the output: the system prompt is
        // not counted, and one message may give several items. Adding or dropping the system
        // prompt therefore leaves the kept texts usable.
        auto kept = cache->text(i, messages[i], [&message = messages[i]] {
            std::string items;
            base::json::TextWriter alone(items);
            alone.begin_array();
            write_chat_messages(alone, message);
            alone.end_array();
            // Writing into an array of its own lets the writer put the commas between items;
            // cutting the first and last byte then turns [A,B] into A,B. As each message writes at
            // least one item, the piece is never empty.
            return items.substr(1, items.size() - 2);
        });
        text->raw_items(*kept);
    }
    w.end_array();
    // What lies past this conversation's end belongs to one that is over or was cut short.
    if (text != nullptr && cache != nullptr) cache->keep_first(messages.size());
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
    // The ordered tree takes members as they are written; the conversion below moves them into
    // nlohmann's default object, which sorts by key.
    nlohmann::ordered_json value;
    base::json::TreeWriter w(value);
    write(w);
    return nlohmann::json(std::move(value));
}

}  // namespace
// ---- OpenAiClient ------------------------------------------------------------------------------

OpenAiClient::OpenAiClient(std::string api_key_, std::string model_)
    : ProviderClient(kOpenAiTraits, "openai", std::move(api_key_), std::move(model_), kOpenAiDefaultBaseUrl) {}

// Callable only on a temporary or a moved client, so settings can be chained onto the constructor.
// A named client has to be passed through std::move and replaced by the result.
OpenAiClient OpenAiClient::with_base_url(std::string_view url) && {
    base_url = normalize_base_url(url);
    return std::move(*this);
}

OpenAiClient OpenAiClient::with_chat_completions_path(std::string_view path) && {
    chat_completions_path = path.starts_with('/') ? std::string(path) : fmt::format("/{}", path);
    return std::move(*this);
}

// Nothing is put between the two, so the path must begin with a slash. with_chat_completions_path
// sees to that; a direct assignment to the field is not checked.
std::string OpenAiClient::request_url() const { return base_url + chat_completions_path; }

HttpHeaders OpenAiClient::request_headers() const {
    HttpHeaders out;
    bool has_authorization = false;
    // The whole map is looked through before anything is added, because the bearer header goes
    // first. A configured "authorization" entry takes its place, and the API key is then not put
    // in a header here.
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
        // No text writer and no caches are passed, so every message is converted anew and the
        // texts kept for request_text stay untouched.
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
    // The tools' kept text is known before the rest is written: room for it and for the head
    // is made at once, not grown copy by copy (a request is some tens of kilobytes).
    const std::shared_ptr<const std::string> listed = tools.empty() ? nullptr : tools.text(&openai_tools_text);
    std::string out;
    out.reserve((listed ? listed->size() : 0) + kRequestHeadRoom);
    base::json::TextWriter w(out);
    write_openai_head(w, *this, messages, system, streaming, &w, message_texts.get(), system_texts.get());
    // The pointer is null just when there are no tools; the "tools" member is then left out
    // instead of being sent as an empty list.
    if (!listed) {
        w.end_object();
        return out;
    }
    // The member name with its punctuation takes 9 bytes and the closing brace 1, so 16 is enough
    // to avoid another growth. From here the text goes straight into `out`; `w` does not learn
    // that the object was closed and must not be used again.
    out.reserve(out.size() + listed->size() + 16);
    // The list's kept text closes the document ("messages" always comes before it).
    out += R"(,"tools":)";
    out += *listed;
    out += '}';
    return out;
}

nlohmann::json OpenAiClient::parse_tool_arguments(std::string_view tool_name, std::string_view arguments) {
    // Blank text is not valid JSON, so without this test a call that takes no arguments would come
    // back as a parse error.
    if (base::util::trim(arguments).empty()) return nlohmann::json::object();
    Result<nlohmann::json> parsed = base::json::parse(arguments);
    if (parsed) return std::move(*parsed);
    const std::string& reason = parsed.error().message();
    base::log::warn(kOpenAiLog, "Failed to parse tool arguments JSON for tool '{}': {}", tool_name, reason);
    // The failure travels on as an ordinary input object, so one malformed call loses neither the
    // text nor the other calls of the answer. `reason` refers into `parsed`, which lives until the
    // return.
    return nlohmann::json{
        {"__parse_error", fmt::format("Malformed tool arguments: {}. Raw input: {}", reason, arguments)}};
}

Result<LlmResponse> OpenAiClient::read_answer(std::string_view body) const {
    Result<OpenAiResponse> parsed = read_openai_response(body);
    if (!parsed) return std::move(parsed).error().context("Failed to parse OpenAI response");
    OpenAiResponse& answer = *parsed;
    if (answer.choices.empty()) return Error("No choices");
    // Only the first choice is read, whatever its index; further ones are ignored.
    OpenAiChoice& choice = answer.choices.front();

    LlmResponse response;
    response.message.role = "assistant";
    // Empty content adds no block, so an answer made only of tool calls holds just its ToolUse
    // blocks.
    if (choice.message.content && !choice.message.content->empty()) {
        response.message.content.emplace_back(ContentBlock::Text{std::move(*choice.message.content)});
    }
    if (choice.message.tool_calls) {
        for (OpenAiToolCall& call : *choice.message.tool_calls) {
            // Parsed in a statement of its own, before the next one moves the name into the block,
            // as the name is needed for the warning.
            nlohmann::json input = parse_tool_arguments(call.function.name, call.function.arguments);
            response.message.content.emplace_back(
                ContentBlock::ToolUse{std::move(call.id), std::move(call.function.name), std::move(input)});
        }
    }
    response.message.reasoning_content = std::move(choice.message.reasoning_content);
    response.usage = to_token_usage(answer.usage);
    response.stop_reason = std::move(choice.finish_reason);
    response.meta = provider_meta(std::move(answer.id), std::move(answer.model), std::move(answer.object));
    return response;
}

// A parser gathers the text, tool calls and timing of a single answer, so each stream needs a new
// one.
std::unique_ptr<StreamDecoder> OpenAiClient::stream_decoder(StreamOrigin origin) const {
    return std::make_unique<OpenAiStreamParser>(std::move(origin));
}

std::vector<nlohmann::json> convert_messages(const std::vector<Message>& messages) {
    nlohmann::json list = openai_tree_of([&](Writer& w) {
        w.begin_array();
        for (const Message& message : messages) write_chat_messages(w, message);
        w.end_array();
    });
    // get_ref throws unless the value is an array, which begin_array ensures even for an empty
    // conversation. Moving from the reference hands over the elements without copying them.
    return std::move(list.get_ref<nlohmann::json::array_t&>());
}

std::vector<nlohmann::json> convert_tools(const std::vector<ToolDefinition>& tools) {
    // Takes a plain vector and converts it each time; the text kept by a ToolList is neither read
    // nor filled.
    nlohmann::json list = openai_tree_of([&](Writer& w) { write_openai_tools(w, tools); });
    return std::move(list.get_ref<nlohmann::json::array_t&>());
}

}  // namespace zelvor::core::llm
