// core/store — a session file read straight from the text this program writes for it.
// A long session's file is almost all history: thousands of messages of a few blocks, tool results
// full of escaped text. Read through a parsed document, its nodes cost as much fresh memory and time
// again as the messages themselves. Here the history's messages are built from the parser's calls as
// it reads, in parts on a few threads, and only the rest of the record (a few kilobytes) goes through
// the full reader. Whatever the builder does not expect it declines, and the full reader reads the
// whole text instead, so what a load gives, and every error, stays the full reader's.
#include "core/store/written_session.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/events.h"
#include "base/json/extent.h"
#include "base/json/json.h"
#include "base/rt/cpus.h"

namespace zelvor::core::store {
namespace {

// Thrown by the builder to stop reading a part it declines.
struct Declined {};

[[noreturn]] void decline() { throw Declined{}; }

// Builds messages from the parser's calls for the elements of a history array. Takes a message as
// {"role", "content", "reasoning_content"?} and its blocks as text, tool_use, tool_result (with a
// text content) and the two thinking kinds, each with its "type" first and only its own keys.
class MessagesBuilder {
public:
    static constexpr bool kKeepsEscapes = true;

    explicit MessagesBuilder(std::vector<llm::Message>& out) : out_(out) {}

    // Between two messages: the last one read is whole.
    bool between_messages() const { return at_ == At::element && open_.empty(); }

    void null_value(std::size_t, std::size_t) {
        if (free_value()) return put_free(nullptr);
        if (at_ != At::is_error) decline();
        std::get<llm::ToolResultBlock>(block()).is_error.reset();  // null reads as absent
        at_ = At::block_key;
    }
    void boolean_value(bool v, std::size_t, std::size_t) {
        if (free_value()) return put_free(v);
        if (at_ != At::is_error) decline();
        std::get<llm::ToolResultBlock>(block()).is_error = v;
        at_ = At::block_key;
    }
    void unsigned_value(std::uint64_t v, std::size_t, std::size_t) {
        if (!free_value()) decline();
        put_free(v);
    }
    void negative_value(std::int64_t v, std::size_t, std::size_t) {
        if (!free_value()) decline();
        put_free(v);
    }
    void floating_value(double v, std::size_t, std::size_t) {
        if (!free_value()) decline();
        put_free(v);
    }

    void string_value(std::string_view s, bool borrowed, std::size_t, std::size_t) {
        if (free_value()) {
            std::string text;
            base::json::assign_decoded(text, s, borrowed);
            return put_free(std::move(text));
        }
        switch (at_) {
            case At::role:
                base::json::assign_decoded(out_.back().role, s, borrowed);
                at_ = At::message_key;
                return;
            case At::reasoning:
                base::json::assign_decoded(out_.back().reasoning_content.emplace(), s, borrowed);
                at_ = At::message_key;
                return;
            case At::block_type: return begin_block(s, borrowed);
            case At::block_text:
                base::json::assign_decoded(*text_, s, borrowed);
                at_ = At::block_key;
                return;
            case At::result_content:
                base::json::assign_decoded(std::get<llm::ToolResultBlock>(block()).content.emplace<std::string>(), s,
                                           borrowed);
                at_ = At::block_key;
                return;
            default: decline();
        }
    }

    void begin_array(std::size_t) {
        if (free_value()) return open_free(nlohmann::json::array());
        if (at_ != At::content) decline();
        at_ = At::blocks;
    }
    void end_array(std::size_t) {
        if (!open_.empty()) return close_free();
        if (at_ != At::blocks) decline();
        at_ = At::message_key;
    }

    void begin_object(std::size_t) {
        if (free_value()) return open_free(nlohmann::json::object());
        if (at_ == At::element) {
            out_.emplace_back();
            message_seen_ = 0;
            at_ = At::message_key;
        } else if (at_ == At::blocks) {
            at_ = At::block_type_key;
        } else {
            decline();
        }
    }
    void end_object(std::size_t) {
        if (!open_.empty()) return close_free();
        if (at_ == At::message_key) {
            if ((message_seen_ & kMessageRequired) != kMessageRequired) decline();
            at_ = At::element;
        } else if (at_ == At::block_key) {
            if ((block_seen_ & required_) != required_) decline();
            at_ = At::blocks;
        } else {
            decline();
        }
    }

    void key(std::string_view k, bool, std::size_t) {
        if (!open_.empty()) {
            open_.back().key.assign(k);
            return;
        }
        if (at_ == At::message_key) {
            if (k == "role") {
                at_ = At::role;
                see(message_seen_, 1u);
            } else if (k == "content") {
                at_ = At::content;
                see(message_seen_, 2u);
            } else if (k == "reasoning_content") {
                at_ = At::reasoning;
                see(message_seen_, 4u);
            } else {
                decline();
            }
        } else if (at_ == At::block_type_key) {
            if (k != "type") decline();
            at_ = At::block_type;
        } else if (at_ == At::block_key) {
            block_key(k);
        } else {
            decline();
        }
    }

private:
    // Where the reading stands: the value or key expected next.
    enum class At : std::uint8_t {
        element,         // a message, or the end of the part
        message_key,     // a key of the message, or its end
        role,            // the values of the message's keys
        content,
        reasoning,
        blocks,          // a block of the content, or its end
        block_type_key,  // the block's first key: "type"
        block_type,
        block_key,       // a key of the block, or its end
        block_text,      // a text field of the block, into text_
        input,           // a tool call's arguments: any value, built in open_
        result_content,
        is_error,
    };
    static constexpr unsigned kMessageRequired = 1u | 2u;

    // An array or object of a tool call's arguments being read, and the key of its next member.
    struct Open {
        nlohmann::json* value;
        std::string key;
    };

    static void see(unsigned& seen, unsigned bit) {
        if ((seen & bit) != 0) decline();
        seen |= bit;
    }

    llm::ContentBlock& block() { return out_.back().content.back(); }

    void begin_block(std::string_view tag, bool borrowed) {
        if (!borrowed) decline();
        auto& content = out_.back().content;
        if (tag == "text") {
            content.emplace_back(std::in_place_type<llm::TextBlock>);
            required_ = 1u;
        } else if (tag == "tool_use") {
            content.emplace_back(std::in_place_type<llm::ToolUseBlock>);
            required_ = 1u | 2u | 4u;
        } else if (tag == "tool_result") {
            content.emplace_back(std::in_place_type<llm::ToolResultBlock>);
            required_ = 1u | 2u;
        } else if (tag == "thinking") {
            content.emplace_back(std::in_place_type<llm::ThinkingBlock>);
            required_ = 1u | 2u;
        } else if (tag == "redacted_thinking") {
            content.emplace_back(std::in_place_type<llm::RedactedThinkingBlock>);
            required_ = 1u;
        } else {
            decline();
        }
        block_seen_ = 0;
        at_ = At::block_key;
    }

    // The block's own keys; is_error is the one it may leave out.
    void block_key(std::string_view k) {
        llm::ContentBlock& b = block();
        auto text_field = [&](std::string& field, unsigned bit) {
            see(block_seen_, bit);
            text_ = &field;
            at_ = At::block_text;
        };
        if (auto* text = std::get_if<llm::TextBlock>(&b)) {
            if (k != "text") decline();
            return text_field(text->text, 1u);
        }
        if (auto* use = std::get_if<llm::ToolUseBlock>(&b)) {
            if (k == "id") return text_field(use->id, 1u);
            if (k == "name") return text_field(use->name, 2u);
            if (k != "input") decline();
            see(block_seen_, 4u);
            free_target_ = &use->input;
            at_ = At::input;
            return;
        }
        if (auto* result = std::get_if<llm::ToolResultBlock>(&b)) {
            if (k == "tool_use_id") return text_field(result->tool_use_id, 1u);
            if (k == "content") {
                see(block_seen_, 2u);
                at_ = At::result_content;
                return;
            }
            if (k != "is_error") decline();
            see(block_seen_, 4u);
            at_ = At::is_error;
            return;
        }
        if (auto* thinking = std::get_if<llm::ThinkingBlock>(&b)) {
            if (k == "thinking") return text_field(thinking->thinking, 1u);
            if (k != "signature") decline();
            return text_field(thinking->signature, 2u);
        }
        auto& redacted = std::get<llm::RedactedThinkingBlock>(b);
        if (k != "data") decline();
        text_field(redacted.data, 1u);
    }

    // ---- a tool call's arguments: any JSON value, as the free-form reader builds it ----

    bool free_value() const { return at_ == At::input; }

    // A value of the arguments: the whole of them, or an element or member of the innermost open
    // array or object. A key given twice declines (the full reader keeps the last).
    nlohmann::json* place_free(nlohmann::json value) {
        if (open_.empty()) {
            *free_target_ = std::move(value);
            return free_target_;
        }
        Open& top = open_.back();
        if (top.value->is_array()) return &top.value->get_ref<nlohmann::json::array_t&>().emplace_back(std::move(value));
        auto [it, added] = top.value->get_ref<nlohmann::json::object_t&>().emplace(std::move(top.key), std::move(value));
        if (!added) decline();
        return &it->second;
    }
    void put_free(nlohmann::json value) {
        place_free(std::move(value));
        if (open_.empty()) at_ = At::block_key;  // the arguments were that one value
    }
    // The arrays and objects stay where they are placed while open: nothing is added to the one
    // holding them until they close.
    void open_free(nlohmann::json container) { open_.push_back(Open{place_free(std::move(container)), {}}); }
    void close_free() {
        open_.pop_back();
        if (open_.empty()) at_ = At::block_key;
    }

    std::vector<llm::Message>& out_;
    At at_ = At::element;
    unsigned message_seen_ = 0;
    unsigned block_seen_ = 0;
    unsigned required_ = 0;
    std::string* text_ = nullptr;
    nlohmann::json* free_target_ = nullptr;
    std::vector<Open> open_;
};

std::size_t skip_blanks(std::string_view text, std::size_t p) {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\n' || text[p] == '\r' || text[p] == '\t')) ++p;
    return p;
}

// The offset of the "messages" member's value (its '['), found by skipping the members before it;
// nothing when the text is not an object that holds it there.
std::optional<std::size_t> history_start(std::string_view text) {
    std::size_t p = skip_blanks(text, 0);
    if (p >= text.size() || text[p] != '{') return std::nullopt;
    ++p;
    for (;;) {
        p = skip_blanks(text, p);
        if (p >= text.size() || text[p] != '"') return std::nullopt;
        const std::optional<std::size_t> key_end = base::json::value_end(text, p);
        if (!key_end) return std::nullopt;
        const std::string_view key = text.substr(p + 1, *key_end - p - 2);
        p = skip_blanks(text, *key_end);
        if (p >= text.size() || text[p] != ':') return std::nullopt;
        p = skip_blanks(text, p + 1);
        if (key == "messages") {
            if (p >= text.size() || text[p] != '[') return std::nullopt;
            return p;
        }
        const std::optional<std::size_t> value = base::json::value_end(text, p, base::json::detail::kMaxNesting);
        if (!value) return std::nullopt;
        p = skip_blanks(text, *value);
        if (p >= text.size() || text[p] != ',') return std::nullopt;
        ++p;
    }
}

// The nesting of a history array: in the record's object, itself the whole text.
constexpr unsigned kHistoryDepth = 2;
// Parts per reading thread: enough that the others can take over from a thread that falls behind.
constexpr std::size_t kPartsPerThread = 4;

// Where parts of the history may begin besides its first element: at about equal shares of its
// bytes, the first byte of an element as a pretty writer lays it out ("," and a line break, the
// first element's indentation, "{"), before the end of the history as the writer leaves it (the
// record's next member). A guess: the reading checks it.
std::vector<std::size_t> part_starts(std::string_view text, std::size_t open, std::size_t first, std::size_t threads) {
    std::vector<std::size_t> starts{first};
    if (threads < 2) return starts;
    const std::size_t line = text.rfind('\n', first);
    if (line == std::string_view::npos || line < open) return starts;
    const std::string_view indent = text.substr(line + 1, first - line - 1);
    if (indent.find_first_not_of(' ') != std::string_view::npos) return starts;
    std::size_t end = text.rfind("\n  ],\n  \"context_usage\"");
    if (end == std::string_view::npos || end < first) end = text.size();
    return base::json::piece_starts(text, ",\n" + std::string(indent) + "{", first, end, threads * kPartsPerThread);
}

// The history's messages, read from the array at `open` (its '['), into `out`; the offset just past
// the array, or nothing when a part declines or the parts do not join.
std::optional<std::size_t> read_history(std::string_view text, std::size_t open, std::vector<llm::Message>& out) {
    const std::size_t first = skip_blanks(text, open + 1);
    if (first >= text.size()) return std::nullopt;
    if (text[first] == ']') return first + 1;
    const std::size_t threads =
        std::min({rt::available_cpus(), base::json::kMaxParts, (text.size() - first) / base::json::kPartBytes});
    const std::vector<std::size_t> starts = part_starts(text, open, first, threads);

    struct Part {
        std::vector<llm::Message> messages;
        bool read = false;
        std::size_t end = 0;  // the last part: where its closing bracket stands
    };
    std::vector<Part> parts(starts.size());
    std::atomic<std::size_t> next{0};
    auto read_part = [&](std::size_t k) {
        Part& part = parts[k];
        const char* stop = k + 1 < starts.size() ? text.data() + starts[k + 1] : nullptr;
        try {
            MessagesBuilder builder(part.messages);
            base::json::EventParser<MessagesBuilder> parser(text, builder);
            part.read = parser.parse_elements(text.data() + starts[k], stop, kHistoryDepth) && builder.between_messages();
            part.end = static_cast<std::size_t>(parser.position() - text.data());
        } catch (...) {
            part.read = false;  // declined, or out of memory: the full reader runs either way
        }
    };
    auto take_parts = [&](std::size_t) {
        for (std::size_t k = next.fetch_add(1); k < parts.size(); k = next.fetch_add(1)) read_part(k);
    };
    rt::run_on_threads(std::clamp<std::size_t>(threads, 1, parts.size()), take_parts);
    std::size_t count = 0;
    for (const Part& part : parts) {
        if (!part.read) return std::nullopt;
        count += part.messages.size();
    }
    out.clear();
    out.reserve(count);
    for (Part& part : parts) std::move(part.messages.begin(), part.messages.end(), std::back_inserter(out));
    return parts.back().end + 1;  // past the ']'
}

}  // namespace

std::optional<SessionData> read_written_session(std::string_view text) {
    const std::optional<std::size_t> open = history_start(text);
    if (!open) return std::nullopt;
    std::vector<llm::Message> messages;
    const std::optional<std::size_t> end = read_history(text, *open, messages);
    if (!end) return std::nullopt;
    // The rest of the record, with an empty history where the history stood.
    std::string rest;
    rest.reserve(*open + 2 + (text.size() - *end));
    rest.append(text.substr(0, *open)).append("[]").append(text.substr(*end));
    base::Result<SessionData> data = base::json::read<SessionData>(rest);
    if (!data) return std::nullopt;
    data->messages = std::move(messages);
    return std::move(*data);
}

}  // namespace zelvor::core::store
