/*
 * Turns the bytes of one chat-completions event stream into StreamEvents while gathering the whole
 * answer for the closing Done event. push splits the bytes into events and gives each data payload
 * to handle_data, which ends the stream on [DONE] or an error object and sends other readable
 * payloads to handle_chunk. finish is for the end of the bytes and decides, when no [DONE] came,
 * whether the gathered state is a whole answer. finalize moves that state out, so it may run only
 * once per stream.
 */
#include "core/llm/openai_stream.h"

#include <chrono>
#include <utility>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/util/unicode.h"
#include "core/llm/openai_client.h"
#include "core/llm/stream_task.h"
#include "core/telemetry/telemetry.h"

namespace zelvor::core::llm {
namespace {

// The same target as in the client's own source, so one log filter covers both.
constexpr std::string_view kOpenAiStreamLog = "zelvor_code_core::llm::openai";
constexpr std::size_t kTrailingChars = 400;

// Rounds down: 12.9 ms gives 12.
std::uint64_t whole_millis_since(base::util::Instant start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(start.elapsed()).count());
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
    // Counts the bytes that begin a character and cuts only in front of one, so no character is
    // split. For "aéb" and a count of 2, the third character begins at byte 3, and the first three
    // bytes are returned.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// The provider's message when `data` is an error object ({"error": {"message": ...}} or
// {"error": "..."}) rather than a chunk.
std::optional<std::string> provider_error(std::string_view data) {
    base::Result<nlohmann::json> value = base::json::parse(data);
    if (!value || !value->is_object()) return std::nullopt;
    auto error = value->find("error");
    // A null "error" member counts as no error, so a chunk that carries one is still read as a
    // chunk.
    if (error == value->end() || error->is_null()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
    // An error without a usable message is passed on as JSON text rather than dropped: an object
    // holding only a code of 500 is reported as that object.
    return base::json::dump(*error);
}

// The choice that carries the answer: the one with index 0 (a choice without an index counts as 0).
const OpenAiStreamChoice* first_answer_choice(const std::vector<OpenAiStreamChoice>& choices) {
    for (const OpenAiStreamChoice& choice : choices) {
        if (choice.index.value_or(0) == 0) return &choice;
    }
    return nullptr;
}

}  // namespace

// Adds a chunk to `accumulated` and returns just the new part, or nothing when there is none. A
// mode not yet settled is decided by the first non-empty chunk that finds text already there:
// "Hel" then "Hello" has the old text as its prefix, so the mode becomes cumulative and "lo" is
// returned; "Hel" then "lo" makes it incremental.
std::optional<std::string> merge_stream_text(std::string& accumulated, std::string_view incoming, StreamTextMode& mode) {
    if (incoming.empty()) return std::nullopt;
    if (accumulated.empty()) {
        accumulated.append(incoming);
        return std::string(incoming);
    }
    if (mode != StreamTextMode::incremental) {
        if (incoming.size() > accumulated.size() && incoming.starts_with(accumulated)) {
            mode = StreamTextMode::cumulative;
            std::string added(incoming.substr(accumulated.size()));
            accumulated.assign(incoming);
            return added;
        }
        // Once the stream has shown itself cumulative, the whole text again is a repeat. Before
        // that, two equal chunks are two increments.
        if (mode == StreamTextMode::cumulative && incoming == accumulated) return std::nullopt;
        // This is final: later chunks are appended without a prefix test. After "ha" and "ha", a
        // chunk "hahaha" is therefore new text in full. A cumulative stream also ends up here once
        // a chunk neither extends nor repeats the text.
        mode = StreamTextMode::incremental;
    }
    accumulated.append(incoming);
    return std::string(incoming);
}

OpenAiStreamParser::OpenAiStreamParser(OpenAiStreamContext context) : context_(std::move(context)) {}

void OpenAiStreamParser::push(std::string_view bytes, std::vector<StreamEvent>& out) {
    if (ended()) return;
    sse_.push(bytes);
    while (!ended()) {
        std::optional<std::string_view> event = sse_.next_event();
        if (!event) break;
        base::http::for_each_sse_data(*event, [&](std::string_view data) {
            // Tested for each payload, since the one before it in the same event may have ended
            // the stream; nothing may follow Done or Failed.
            if (!ended()) handle_data(data, out);
        });
    }
}

void OpenAiStreamParser::handle_data(std::string_view data, std::vector<StreamEvent>& out) {
    // The marker is not JSON, so it has to be recognised before parsing. It completes the answer
    // even when no finish reason was seen.
    if (data == "[DONE]") {
        LlmResponse response = finalize();
        done_ = true;
        out.emplace_back(StreamEvent::Done{std::move(response)});
        return;
    }
    // An error object fails the stream, also when it comes dressed as a chunk (with "choices").
    if (data.find("\"error\"") != std::string_view::npos) {
        // The search above only spares a second parse for payloads without the quoted word. A
        // match is no proof: a chunk with a null "error", or whose content is exactly that word,
        // gives nothing here and is handled as a chunk.
        if (std::optional<std::string> message = provider_error(data)) {
            fail(std::move(*message), out);
            return;
        }
    }
    base::Result<OpenAiStreamChunk> chunk = read_openai_stream_chunk(data);
    if (chunk) handle_chunk(*chunk, out);
    // Any other unreadable line is skipped; the stream goes on.
}

void OpenAiStreamParser::fail(std::string message, std::vector<StreamEvent>& out) {
    StreamEvent failed = stream_failed(std::move(message), context_.key);
    // `message` was moved into the event, so the text is read back from there, and before the
    // event itself is moved into `out`.
    base::log::error(kOpenAiStreamLog, "Stream error: {}", std::get<StreamEvent::Failed>(failed).message);
    failed_ = true;
    out.push_back(std::move(failed));
}

void OpenAiStreamParser::record_first_token() {
    if (!first_token_ms_) first_token_ms_ = whole_millis_since(context_.start);
}

void OpenAiStreamParser::handle_chunk(const OpenAiStreamChunk& chunk, std::vector<StreamEvent>& out) {
    parsed_anything_ = true;
    // The first chunk to name an id, model or object wins, while usage is replaced by each later
    // report. Usage is taken before the choices are looked at because, with include_usage, the
    // last chunk carries it beside an empty choice list and would be lost at the return below.
    if (!response_id_ && chunk.id) response_id_ = chunk.id;
    if (!response_model_ && chunk.model) response_model_ = chunk.model;
    if (!response_object_ && chunk.object) response_object_ = chunk.object;
    if (chunk.usage) usage_ = to_token_usage(*chunk.usage);
    const OpenAiStreamChoice* answer = first_answer_choice(chunk.choices);
    if (answer == nullptr) return;
    const OpenAiStreamChoice& choice = *answer;
    if (choice.finish_reason) {
        stop_reason_ = choice.finish_reason;
        // Lets finish deliver the answer when the connection closes after the finish reason but
        // without [DONE].
        whole_ = true;
    }

    if (choice.message) {
        // Whole-message form: its text counts only when no text has come before it.
        const OpenAiMessage& message = *choice.message;
        // After the increments "Hel" and "lo", a closing message "Hello" would be appended as
        // "HelloHello" by merge_stream_text, so it is skipped when there is text already.
        const bool answer_was_empty = answer_.empty();
        if (message.reasoning_content) {
            record_first_token();
            if (auto part = merge_stream_text(reasoning_, *message.reasoning_content, reasoning_mode_)) {
                out.emplace_back(StreamEvent::ReasoningDelta{std::move(*part)});
            }
        }
        if (message.content && !message.content->empty() && answer_was_empty) {
            record_first_token();
            if (auto part = merge_stream_text(answer_, *message.content, answer_mode_)) {
                out.emplace_back(StreamEvent::TextDelta{std::move(*part)});
            }
        }
        if (message.tool_calls) {
            std::uint64_t position = 0;
            for (const OpenAiToolCall& call : *message.tool_calls) {
                // Assigned, not appended: a whole message brings complete arguments, which replace
                // fragments gathered under the same key. No tool events are sent for these calls;
                // they appear in Done.
                tool_calls_[position++] = ToolCallEntry{call.id, call.function.name, call.function.arguments};
            }
        }
        return;
    }
    if (!choice.delta) return;
    const OpenAiDelta& delta = *choice.delta;
    if (delta.reasoning_content) {
        record_first_token();
        if (auto part = merge_stream_text(reasoning_, *delta.reasoning_content, reasoning_mode_)) {
            out.emplace_back(StreamEvent::ReasoningDelta{std::move(*part)});
        }
    }
    if (delta.content) {
        // An empty content string (the usual first chunk) counts as the first token too.
        record_first_token();
        if (auto part = merge_stream_text(answer_, *delta.content, answer_mode_)) {
            out.emplace_back(StreamEvent::TextDelta{std::move(*part)});
        }
    }
    if (!delta.tool_calls) return;
    for (std::uint64_t position = 0; position < delta.tool_calls->size(); ++position) {
        const OpenAiToolCallDelta& call = (*delta.tool_calls)[position];
        // Fragments of one call meet under its index, or under their place in the list when the
        // server sends none. With index 0, the arguments {"a" and then :1} add up to {"a":1}.
        ToolCallEntry& entry = tool_calls_[call.index.value_or(position)];
        // Stored before the name is handled, so that ToolUseStart carries an id that arrives in
        // the same delta.
        if (call.id) entry.id = *call.id;
        if (!call.function) continue;
        if (call.function->name) {
            record_first_token();
            entry.name = *call.function->name;
            out.emplace_back(StreamEvent::ToolUseStart{entry.id, entry.name});
        }
        if (call.function->arguments) {
            entry.arguments += *call.function->arguments;
            out.emplace_back(StreamEvent::ToolUseInputDelta{*call.function->arguments});
        }
    }
}

// Fills the same state as the chunks do but sends no deltas: the text reaches the receiver only
// inside the Done event that finish adds.
void OpenAiStreamParser::handle_whole_response(OpenAiResponse response) {
    parsed_anything_ = true;
    whole_ = true;
    response_id_ = std::move(response.id);
    response_model_ = std::move(response.model);
    response_object_ = std::move(response.object);
    usage_ = to_token_usage(response.usage);
    if (response.choices.empty()) return;
    OpenAiChoice& choice = response.choices.front();
    stop_reason_ = std::move(choice.finish_reason);
    if (choice.message.content && !choice.message.content->empty()) {
        record_first_token();
        merge_stream_text(answer_, *choice.message.content, answer_mode_);
    }
    if (choice.message.reasoning_content) reasoning_ += *choice.message.reasoning_content;
    if (choice.message.tool_calls) {
        for (OpenAiToolCall& call : *choice.message.tool_calls) {
            // Starting from an empty table, the calls get the keys 0, 1, 2 in list order.
            std::uint64_t key = tool_calls_.size();
            tool_calls_[key] =
                ToolCallEntry{std::move(call.id), std::move(call.function.name), std::move(call.function.arguments)};
        }
    }
}

LlmResponse OpenAiStreamParser::finalize() {
    std::vector<ContentBlock> blocks;
    if (!answer_.empty()) blocks.emplace_back(ContentBlock::Text{answer_});
    for (auto& [index, entry] : tool_calls_) {
        // Arguments are parsed only now because a single fragment is seldom valid JSON. The name
        // is still needed here and is moved in the next statement.
        nlohmann::json input = OpenAiClient::parse_tool_arguments(entry.name, entry.arguments);
        blocks.emplace_back(ContentBlock::ToolUse{std::move(entry.id), std::move(entry.name), std::move(input)});
    }
    tool_calls_.clear();
    // Must run before stop_reason_ is emptied below, as the view points into it. Streams that fail
    // or break off never get here and record no usage.
    telemetry::record_llm_usage(usage_.prompt_tokens, usage_.completion_tokens, usage_.total_tokens,
                                stop_reason_ ? std::optional<std::string_view>(*stop_reason_) : std::nullopt);

    LlmResponse response;
    response.message.role = "assistant";
    response.message.content = std::move(blocks);
    // Reasoning that never came stays absent rather than becoming an empty string.
    if (!reasoning_.empty()) response.message.reasoning_content = std::exchange(reasoning_, std::string());
    response.usage = usage_;
    response.stop_reason = std::exchange(stop_reason_, std::nullopt);
    LlmResponseMeta meta;
    meta.provider = context_.provider;
    meta.request_model = context_.model;
    meta.request_url = context_.url;
    meta.response_id = response_id_;
    meta.response_model = response_model_;
    meta.response_object = response_object_;
    meta.first_token_ms = first_token_ms_;
    meta.duration_ms = whole_millis_since(context_.start);
    response.meta = std::move(meta);
    return response;
}

void OpenAiStreamParser::finish(std::vector<StreamEvent>& out) {
    if (ended()) return;
    sse_.finish();
    std::string_view rest = base::util::trim(sse_.remainder());
    if (!rest.empty()) {
        // A server that ignored "stream" sends one whole answer, which lands here unframed.
        if (base::Result<OpenAiStreamChunk> chunk = read_openai_stream_chunk(rest)) {
            // Chunks may carry a choice with a whole "message", so a complete answer can already
            // be accepted here; handle_chunk then sends its text as a delta before Done.
            handle_chunk(*chunk, out);
        } else if (base::Result<OpenAiResponse> response = read_openai_response(rest)) {
            handle_whole_response(std::move(*response));
        } else if (std::optional<std::string> message = provider_error(rest)) {
            // Tried last, once both readers have refused the text; handle_data, in contrast, looks
            // for an error first.
            fail(std::move(*message), out);
            return;
        }
    }
    if (whole_) {
        base::log::warn(kOpenAiStreamLog, "OpenAI-compatible stream ended without [DONE]; finalizing buffered response",
                        {{"provider", context_.provider}, {"model", context_.model}});
        out.emplace_back(StreamEvent::Done{finalize()});
        return;
    }
    if (parsed_anything_ || !answer_.empty() || !tool_calls_.empty()) {
        // Cut off mid-answer: what came so far is no answer, and the caller's retry asks again.
        base::log::warn(kOpenAiStreamLog,
                        "OpenAI-compatible stream ended without [DONE] or a finish reason; treating it as incomplete",
                        {{"provider", context_.provider}, {"model", context_.model}});
        // Neither Done nor Failed is added, so the receiver gets no closing event from the parser.
        return;
    }
    // Nothing readable came at all. Up to 400 characters of the leftover text are logged to show
    // what the server sent instead, and again no closing event is added.
    base::log::warn(kOpenAiStreamLog, "OpenAI-compatible stream ended without any parseable events",
                    {{"provider", context_.provider},
                     {"model", context_.model},
                     {"trailing", first_chars(rest, kTrailingChars)}});
}

}  // namespace zelvor::core::llm
