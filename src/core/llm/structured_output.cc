/*
 * Asks a model for a JSON value that fits a schema, either as a whole answer with repair rounds or
 * as a stream with growing partial values. Both paths build messages, system prompt and tools for
 * the chosen mode, take the raw text out of the answer, extract a JSON value from it and check
 * that value against the schema. The blocking path appends each bad answer and its errors to the
 * conversation and asks again until the value passes or the attempts run out. The streaming path
 * makes one call, reports repaired prefixes of the buffer as they change, and judges only the
 * final response.
 */
#include "core/llm/structured_output.h"

#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/rt/cancellation_token.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"
#include "core/llm/schema_check.h"

namespace zelvor::core::llm::structured {
namespace {

constexpr std::string_view kFence = "```";
// Also reaches the model: generate_blocking quotes this text as the reason in its repair message.
constexpr std::string_view kNoJson = "No valid JSON object found in LLM output";
constexpr std::size_t kShownOutputBytes = 2000;
// Partial parsing re-reads the whole buffer, so it waits for this much new text.
constexpr std::size_t kPartialGrowth = 8;

// The whole text as one JSON value, blanks around it allowed.
std::optional<nlohmann::json> parse_whole(std::string_view text) {
    auto parsed = base::json::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Scalars are turned away, so an answer of 42 or "ok", though valid JSON on its own, falls through
// to the caller's next step.
std::optional<nlohmann::json> parse_container(std::string_view text) {
    auto value = parse_whole(text);
    if (value && (value->is_object() || value->is_array())) return value;
    return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of a fenced block, or nothing when the fenced step gives up.
std::optional<nlohmann::json> fenced_value(std::string_view text) {
    // Longer prefixes come first, because "```" matches every fenced text and would leave "json"
    // in the body. Another language tag ends up in the body: "```js\n{}\n```" gives "js\n{}",
    // which does not parse, and the balanced search in extract_json_value takes over.
    static constexpr std::string_view kPrefixes[] = {"```json\n", "```json\r\n", "```\n", "```\r\n", "```json", "```"};
    for (std::string_view prefix : kPrefixes) {
        if (!text.starts_with(prefix)) continue;
        std::string_view rest = text.substr(prefix.size());
        // The last fence closes the block, so backticks inside a JSON string stay part of the
        // body.
        std::size_t close = rest.rfind(kFence);
        if (close == std::string_view::npos) continue;
        // The first prefix with a closing fence decides; a bad body does not try later prefixes.
        return parse_container(base::util::trim(rest.substr(0, close)));
    }
    return std::nullopt;
}

// Calls `visit(i, c)` for each character from `from` on that lies outside double-quoted strings
// (a backslash inside one escapes the next character) until it returns true: that position, or
// nothing at the end of the text.
template <typename Visit>
std::optional<std::size_t> scan_outside_strings(std::string_view text, std::size_t from, Visit visit) {
    // The scan assumes that `from` lies outside a string; starting inside one would swap what
    // counts as quoted and unquoted.
    bool in_string = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so the quote in \" does not end the string. A
                // backslash at the very end moves i past the size, which simply ends the loop.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (visit(i, c)) {
            return i;
        }
    }
    return std::nullopt;
}

// Where the first '{' or '[' outside a double-quoted string starts, from `from` on.
std::optional<std::size_t> first_container_start(std::string_view text, std::size_t from) {
    return scan_outside_strings(text, from, [](std::size_t, char c) { return c == '{' || c == '['; });
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

void add_usage(TokenUsage& total, const TokenUsage& more) {
    total.prompt_tokens += more.prompt_tokens;
    total.completion_tokens += more.completion_tokens;
    total.total_tokens += more.total_tokens;
}

std::optional<nlohmann::json> partial_of_buffer(const std::string& buffer, StructuredMode mode) {
    // In tool mode the buffer holds only tool input, so it is parsed from its start; in the other
    // modes prose or a fence may come before the first bracket and is skipped.
    if (mode == StructuredMode::tool) return try_parse_partial_json(buffer);
    std::string_view text = buffer;
    std::size_t from = 0;
    if (text.starts_with("```json")) {
        from = 7;
    } else if (text.starts_with(kFence)) {
        from = kFence.size();
    }
    auto start = first_container_start(text, from);
    if (!start) return std::nullopt;
    return try_parse_partial_json(text.substr(*start));
}

}  // namespace

// Only prompt mode writes the schema into the user message; tool mode carries it in the tool
// definition from build_tools.
std::vector<Message> build_initial_messages(const StructuredRequest& request, StructuredMode mode) {
    if (mode != StructuredMode::prompt) return {Message::user(request.prompt)};
    std::string schema = base::json::dump_pretty(request.schema);
    return {Message::user(fmt::format("{}\n\nYou MUST respond with ONLY a valid JSON object (no markdown, no "
                                      "explanation) that conforms to this JSON Schema:\n\n{}json\n{}\n{}",
                                      request.prompt, kFence, schema, kFence))};
}

// The caller's system text stays in front and the mode's instruction follows after a blank line,
// which is left out when there is no such text. Other modes return the text unchanged, possibly
// empty.
std::string build_system_prompt(const StructuredRequest& request, StructuredMode mode) {
    std::string base = request.system.value_or("");
    std::string_view separator = base.empty() ? "" : "\n\n";
    switch (mode) {
        case StructuredMode::tool:
            return fmt::format(
                "{}{}You MUST respond by calling the `emit_{}` tool exactly once with a valid argument matching the "
                "schema. Do not output any text outside the tool call.",
                base, separator, request.schema_name);
        case StructuredMode::prompt:
            return fmt::format(
                "{}{}You are a structured data extraction assistant. Always respond with valid JSON only, no "
                "markdown fences, no explanation text.",
                base, separator);
        default:
            return base;
    }
}

std::vector<ToolDefinition> build_tools(const StructuredRequest& request, StructuredMode mode) {
    if (mode != StructuredMode::tool) return {};
    std::string description = request.schema_description
                                  ? *request.schema_description
                                  : fmt::format("Emit a structured {} object", request.schema_name);
    // The name must stay the same as the one build_system_prompt tells the model to call.
    return {ToolDefinition{fmt::format("emit_{}", request.schema_name), std::move(description), request.schema}};
}

// In tool mode the first tool call's input is written back to JSON text, so the result is a new
// serialization and not the model's own bytes. If the model answered without calling a tool, its
// plain text is used, and may still hold the value.
std::string extract_raw_output(const Message& message, StructuredMode mode) {
    if (mode == StructuredMode::tool) {
        for (const ContentBlock& block : message.content) {
            if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block)) return base::json::dump(use->input);
        }
    }
    return message.text();
}

// Goes from the strictest reading to the loosest: the whole text, a fenced block, then the first
// balanced span within prose. For `Sure: {"a": 1} done` the first two steps fail and the span
// `{"a": 1}` is parsed.
base::Result<nlohmann::json> extract_json_value(std::string_view text) {
    std::string_view t = base::util::trim(text);
    if (auto whole = parse_container(t)) return std::move(*whole);
    if (auto fenced = fenced_value(t)) return std::move(*fenced);
    // An array is looked for only when no object was obtained. Each bracket kind gets one
    // candidate, its first balanced span; if that does not parse, no later span of the same kind
    // is tried.
    for (auto [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
        if (auto candidate = find_balanced(t, open, close)) {
            if (auto value = parse_whole(*candidate)) return std::move(*value);
        }
    }
    return base::Error(std::string(kNoJson));
}

// Counts only the given bracket pair and leaves other kinds to the parser. In `x } {"a":{}}` the
// first brace is ignored, the depth then goes 1, 2, 1, 0, and the span runs from index 4 to 11, 8
// bytes. The result is a view into `text` and must not outlive it.
std::optional<std::string_view> find_balanced(std::string_view text, char open, char close) {
    // A `close` counts only once the first `open` has started the span.
    std::optional<std::size_t> start;
    std::size_t depth = 0;
    std::optional<std::size_t> end = scan_outside_strings(text, 0, [&](std::size_t i, char c) {
        if (c == open) {
            if (!start) start = i;
            ++depth;
            return false;
        }
        // The order of the tests matters: `start` is checked before the decrement, so a stray
        // closer cannot take the unsigned depth below zero. Once the span has started, the depth
        // is at least 1 here, since reaching 0 ends the scan.
        return c == close && start && --depth == 0;
    });
    if (!end) return std::nullopt;
    return text.substr(*start, *end - *start + 1);
}

// Makes a cut-off document parseable by closing what is still open. `{"a": [1, 2,` loses its last
// comma and gains `]}`, giving `{"a": [1, 2]}`. Where closing is not enough, as after a cut inside
// a key (`{"a": 1, "b`), the final parse fails and nothing is returned, so the caller waits for
// more text.
std::optional<nlohmann::json> try_parse_partial_json(std::string_view text) {
    std::string_view t = base::util::trim(text);
    if (t.empty()) return std::nullopt;
    if (auto whole = parse_container(t)) return whole;

    bool in_string = false;
    bool escaped = false;
    std::string closers;  // expected closers, innermost last
    char last_significant = '\0';
    // Going byte by byte is fine for UTF-8: the bytes of a multi-byte character are never equal to
    // an ASCII quote, backslash or bracket.
    for (char c : t) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                // Without this, `{"a": "x"` would still show the colon as the last character and
                // get a stray null appended.
                last_significant = '"';
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (is_blank(c)) continue;
        last_significant = c;
        if (c == '{') {
            closers.push_back('}');
        } else if (c == '[') {
            closers.push_back(']');
        } else if ((c == '}' || c == ']') && !closers.empty()) {
            // The kind of closer is not compared with the one expected; mismatched brackets are
            // left for the final parse to reject.
            closers.pop_back();
        }
    }
    // With no container open there is nothing to close: the text is a scalar, prose, or a closed
    // document that already failed to parse.
    if (closers.empty()) return std::nullopt;

    std::string repaired(t);
    if (in_string) {
        repaired += '"';
    } else if (last_significant == ':') {
        repaired += "null";
    } else if (last_significant == ',') {
        // Only blanks can follow this comma, so the last comma in the text is the one outside
        // strings that was just seen.
        repaired.erase(repaired.rfind(','), 1);
    }
    // Innermost closers were pushed last and must be written first, hence the reverse order.
    repaired.append(closers.rbegin(), closers.rend());
    return parse_container(repaired);
}

std::string build_repair_message(std::string_view raw_output, const std::vector<std::string>& errors) {
    std::string shown;
    if (raw_output.size() <= kShownOutputBytes) {
        shown = raw_output;
    } else {
        // Cut before a character that straddles the limit, never through it.
        std::string_view head = base::util::truncate_utf8(raw_output, kShownOutputBytes);
        // The size given is that of the full output: 2500 bytes are shown as at most 2000,
        // followed by "...[truncated, 2500 bytes total]".
        shown = fmt::format("{}...[truncated, {} bytes total]", head, raw_output.size());
    }
    std::vector<std::string> lines;
    lines.reserve(errors.size());
    for (const auto& e : errors) lines.push_back(fmt::format("- {}", e));
    return fmt::format(
        "Your previous output failed schema validation:\n\n{}\n\nValidation errors:\n{}\n\nPlease return ONLY a "
        "corrected JSON object that fixes these errors. No explanation, no markdown.",
        shown, join(lines, "\n"));
}

// The bad answer goes in before the correction, so the model sees what the errors refer to. In
// tool mode the correction is sent as the result of the first tool call, the same block
// extract_raw_output read; "unknown" stands in when the answer held no call.
void append_repair_context(std::vector<Message>& messages, const Message& assistant, std::string repair_text,
                           StructuredMode mode) {
    messages.push_back(assistant);
    if (mode == StructuredMode::tool) {
        std::string id = "unknown";
        for (const ContentBlock& block : assistant.content) {
            if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block)) {
                id = use->id;
                break;
            }
        }
        messages.push_back(Message::tool_result(std::move(id), std::move(repair_text), true));
    } else {
        messages.push_back(Message::user(std::move(repair_text)));
    }
}

// Client and request are taken by value, so they live in the coroutine's frame across every
// suspension.
rt::Task<base::Result<StructuredResult>> generate_blocking(std::shared_ptr<LlmClient> client,
                                                           StructuredRequest request) {
    const StructuredMode mode = request.mode;
    std::vector<Message> messages = build_initial_messages(request, mode);
    const std::string system = build_system_prompt(request, mode);
    const ToolList tools = build_tools(request, mode);
    // Counts repairs, not calls, and is shared by parse and schema failures. With
    // max_repair_attempts 2 there are at most three calls: the third bad answer finds rounds at 2
    // and ends with an error. With 0 the first bad answer does.
    std::uint8_t rounds = 0;
    TokenUsage usage;

    for (;;) {
        // Always passed, even when empty.
        std::optional<std::string> system_arg = system;
        // Each round sends the whole conversation again, including earlier bad answers and their
        // corrections.
        auto call = client->complete(messages, std::move(system_arg), tools);
        base::Result<LlmResponse> answer = co_await std::move(call);
        // A failed call ends the generation at once; repair rounds are spent only on answers that
        // arrived but were unusable.
        if (!answer) co_return std::move(answer).error().context("LLM call failed during structured generation");

        // Added before the answer is judged, so the result's usage covers the rejected rounds too.
        add_usage(usage, answer->usage);
        std::string raw = extract_raw_output(answer->message, mode);

        base::Result<nlohmann::json> value = extract_json_value(raw);
        if (!value) {
            const std::string& reason = value.error().message();
            if (rounds >= request.max_repair_attempts) {
                co_return base::Error(fmt::format("Structured output failed JSON parsing after {} repair attempts: {}",
                                                  rounds, reason));
            }
            ++rounds;
            std::string repair = fmt::format(
                "Your previous output could not be parsed as JSON:\n\n{}\n\nError: {}\n\nPlease return ONLY a valid "
                "JSON object matching the schema.",
                raw, reason);
            append_repair_context(messages, answer->message, std::move(repair), mode);
            continue;
        }

        std::vector<std::string> errors = basic_schema_validate(*value, request.schema, "");
        if (errors.empty()) {
            co_return StructuredResult{usage, std::move(raw), std::move(*value), mode, rounds};
        }
        if (rounds >= request.max_repair_attempts) {
            co_return base::Error(fmt::format(
                "Structured output failed schema validation after {} repair attempts. Errors: {}", rounds,
                join(errors, "; ")));
        }
        ++rounds;
        append_repair_context(messages, answer->message, build_repair_message(raw, errors), mode);
    }
}

// Makes a single call without repair rounds, so the result's count is 0. Partial values are
// reported unchecked and may lack required fields; only the final value is validated.
rt::Task<base::Result<StructuredResult>> generate_streaming(std::shared_ptr<LlmClient> client,
                                                            StructuredRequest request, PartialCallback on_partial) {
    const StructuredMode mode = request.mode;
    const std::vector<Message> messages = build_initial_messages(request, mode);
    std::optional<std::string> system = build_system_prompt(request, mode);
    const ToolList tools = build_tools(request, mode);
    auto report = [&on_partial](const nlohmann::json& value) {
        if (on_partial) on_partial(value);
    };

    // Nothing cancels this token: the generation ends with the stream.
    rt::CancellationToken never_cancelled;
    auto start = client->complete_streaming(messages, std::move(system), tools, never_cancelled);
    base::Result<StreamReceiver> started = co_await std::move(start);
    if (!started) {
        co_return std::move(started).error().context("LLM streaming call failed during structured generation");
    }
    StreamReceiver events = std::move(*started);

    std::string buffer;
    std::optional<LlmResponse> final_response;
    std::optional<std::string> broke_off;  // why the stream failed, as the client reported it
    std::optional<nlohmann::json> last_partial;
    // The buffer size at the last partial parse. With deltas of 3 bytes, the first attempt comes
    // at 9 bytes and the next at 18, the first size at least 8 further on.
    std::size_t attempted_at = 0;

    // Reads until the channel ends, even after Done; from then on deltas and a Failed event no
    // longer change anything.
    for (;;) {
        std::optional<StreamEvent> event = co_await events.recv();
        if (!event) break;
        bool appended = false;
        if (auto* text = std::get_if<StreamEvent::TextDelta>(&*event)) {
            if (mode != StructuredMode::tool && !final_response) {
                buffer += text->text;
                appended = true;
            }
        } else if (auto* input = std::get_if<StreamEvent::ToolUseInputDelta>(&*event)) {
            if (mode == StructuredMode::tool && !final_response) {
                buffer += input->text;
                appended = true;
            }
        } else if (auto* done = std::get_if<StreamEvent::Done>(&*event)) {
            final_response = std::move(done->response);
        } else if (auto* failed = std::get_if<StreamEvent::Failed>(&*event)) {
            if (!final_response) broke_off = std::move(failed->message);
        }
        if (!appended || buffer.size() - attempted_at < kPartialGrowth) continue;

        std::optional<nlohmann::json> partial = partial_of_buffer(buffer, mode);
        // Set whether or not the parse gave a value, so a failed attempt also waits for new text.
        attempted_at = buffer.size();
        // Growth that leaves the value the same, such as more blanks, is not reported again. An
        // attempt without a value keeps last_partial for the next comparison.
        if (partial && (!last_partial || *partial != *last_partial)) {
            report(*partial);
            last_partial = std::move(partial);
        }
    }

    if (!final_response) {
        if (broke_off) co_return base::Error(fmt::format("Stream ended without Done event: {}", *broke_off));
        co_return base::Error("Stream ended without Done event");
    }
    // The result comes from the message in Done, not from the buffer, which served only the
    // partial values.
    std::string raw = extract_raw_output(final_response->message, mode);
    base::Result<nlohmann::json> value = extract_json_value(raw);
    if (!value) co_return std::move(value).error().context("Failed to parse final streamed output as JSON");
    std::vector<std::string> errors = basic_schema_validate(*value, request.schema, "");
    if (!errors.empty()) {
        co_return base::Error(
            fmt::format("Streamed structured output failed schema validation: {}", join(errors, "; ")));
    }
    // Reported even when equal to the last partial, so a successful run always ends with a
    // callback holding the validated value. It must come before the move below.
    report(*value);
    co_return StructuredResult{final_response->usage, std::move(raw), std::move(*value), mode, 0};
}

}  // namespace zelvor::core::llm::structured
