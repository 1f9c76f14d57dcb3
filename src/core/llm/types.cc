/*
 * Builds conversation messages from text, tool output and image bytes, reads text and tool calls
 * back out of them, and gives content blocks their JSON form. The builders fill a local Message
 * and move their string arguments into it, while attachments are only read and encoded. For JSON,
 * a block's tag first selects one of two narrower unions; the chosen union parses the value and
 * its alternative is then moved into ContentBlock. Writing needs no such split, since the index of
 * the alternative held selects the tag.
 */
#include "core/llm/types.h"

#include <utility>

#include "base/json/json.h"
#include "base/util/base64.h"

namespace zelvor::core::llm {

// The encoded text grows to four characters for every three bytes or part of three: 4 bytes give 8
// characters, two of them padding.
ContentBlock Attachment::to_content_block() const {
    return ContentBlock::Image{ImageSource{"base64", media_type, base::util::base64_encode(data)}};
}

Message Message::user(std::string text) {
    Message m;
    m.role = "user";
    m.content.emplace_back(ContentBlock::Text{std::move(text)});
    return m;
}

// Tool results travel under the "user" role, as they answer the assistant's call. Naming Text
// selects the plain string form of the content instead of the list form.
Message Message::tool_result(std::string tool_use_id, std::string content, bool is_error) {
    Message m;
    m.role = "user";
    m.content.emplace_back(
        ContentBlock::ToolResult{std::move(tool_use_id), ToolResultContentField::Text(std::move(content)), is_error});
    return m;
}

Message Message::tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& images, bool is_error) {
    ToolResultContentField::Parts parts;
    parts.reserve(images.size() + 1);
    parts.emplace_back(ToolResultContent::Text{std::move(content)});
    for (const Attachment& image : images) {
        ContentBlock block = image.to_content_block();
        // std::get cannot throw here because to_content_block returns an Image; moving it out of
        // the local block avoids copying the base64 text.
        parts.emplace_back(ToolResultContent::Image{std::move(std::get<ContentBlock::Image>(block))});
    }
    Message m;
    m.role = "user";
    m.content.emplace_back(ContentBlock::ToolResult{std::move(tool_use_id), std::move(parts), is_error});
    return m;
}

Message Message::user_with_attachments(std::string text, const std::vector<Attachment>& attachments) {
    Message m;
    m.role = "user";
    m.content.reserve(attachments.size() + 1);
    for (const Attachment& a : attachments) m.content.push_back(a.to_content_block());
    m.content.emplace_back(ContentBlock::Text{std::move(text)});
    return m;
}

std::string Message::text() const {
    std::string out;
    for (const ContentBlock& block : content) {
        if (const auto* t = std::get_if<ContentBlock::Text>(&block)) out += t->text;
    }
    return out;
}

nlohmann::json message_to_value(const Message& message) { return nlohmann::json(base::json::to_value(message)); }

nlohmann::json messages_to_value(const std::vector<Message>& messages) {
    return nlohmann::json(base::json::to_value(messages));
}

std::string LlmResponse::text() const { return message.text(); }

// Copies id, name and input, so the calls stay usable after the response is gone. Without tool_use
// blocks the result is empty.
std::vector<ToolCall> LlmResponse::tool_calls() const {
    std::vector<ToolCall> calls;
    for (const ContentBlock& block : message.content) {
        if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block)) {
            calls.push_back(ToolCall{use->id, use->name, use->input});
        }
    }
    return calls;
}

}  // namespace zelvor::core::llm

namespace zelvor::base::json {
namespace {

using core::llm::ContentBlock;

// The kinds every reader knows; errors name these (and the union as "ContentBlock").
struct GeneralBlock : std::variant<core::llm::TextBlock, core::llm::ImageBlock, core::llm::ToolUseBlock,
                                   core::llm::ToolResultBlock> {
    using variant::variant;
    static constexpr std::string_view json_name = "ContentBlock";
    static constexpr auto variants = tagged("type", "text", "image", "tool_use", "tool_result");
};

struct ThinkingKind : std::variant<core::llm::ThinkingBlock, core::llm::RedactedThinkingBlock> {
    using variant::variant;
    static constexpr std::string_view json_name = "ContentBlock";
    static constexpr auto variants = tagged("type", "thinking", "redacted_thinking");
};

// The kind is tested first, so string() is read only from a string value.
bool is_thinking_tag(ValueRef tag) {
    return tag.kind() == Kind::string && (tag.string() == "thinking" || tag.string() == "redacted_thinking");
}

// Whether the block's (first) tag names a thinking kind; everything else, broken blocks included,
// goes to the general reader, which gives the usual error texts.
bool tagged_as_thinking(ValueRef value) {
    // In array form the tag is the first element; the size test keeps an empty array from being
    // indexed.
    if (value.kind() == Kind::array) return value.size() > 0 && is_thinking_tag(value.element(0));
    if (value.kind() != Kind::object) return false;
    bool thinking = false;
    value.each_member([&](std::string_view key, ValueRef member, std::size_t) {
        if (key != "type") return true;
        thinking = is_thinking_tag(member);
        // Returning false ends the walk at the first "type" key, so a later duplicate cannot
        // change the choice.
        return false;
    });
    return thinking;
}

// Parses into a local Union first, so a failed read leaves `out` as it was. Each alternative of
// Union is also one of ContentBlock, so the assignment keeps its type.
template <class Union>
bool read_into(ValueRef value, ContentBlock& out, ReadContext& c) {
    Union read{};
    if (!read_value(value, read, c)) return false;
    std::visit([&](auto& alternative) { out = std::move(alternative); },
               static_cast<typename Union::variant&>(read));
    return true;
}

template <class Alt>
void write_block(Writer& w, std::string_view tag, const Alt& block) {
    w.begin_object();
    w.key("type");
    w.string(tag);
    detail::RecordIo<Alt>::write_members(w, block);
    w.end_object();
}

}  // namespace

bool Codec<ContentBlock>::read(ValueRef value, ContentBlock& out, ReadContext& c) {
    if (tagged_as_thinking(value)) return read_into<ThinkingKind>(value, out, c);
    return read_into<GeneralBlock>(value, out, c);
}

void Codec<ContentBlock>::write(Writer& w, const ContentBlock& block) {
    // The order must match the alternatives of ContentBlock, because index() picks the tag: a
    // ToolUseBlock has index 2 and gets "tool_use". A new alternative needs its tag at the same
    // position.
    constexpr std::string_view kTags[] = {"text", "image", "tool_use", "tool_result", "thinking", "redacted_thinking"};
    const ContentBlock::variant& base = block;
    // A variant left without a value by an exception would make std::visit throw and has no valid
    // index into kTags, so null is written instead.
    if (base.valueless_by_exception()) {
        w.null();
        return;
    }
    std::visit([&](const auto& alternative) { write_block(w, kTags[base.index()], alternative); }, base);
}

}  // namespace zelvor::base::json
