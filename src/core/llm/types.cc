#include "core/llm/types.h"

#include <utility>

#include "base/json/json.h"
#include "base/util/base64.h"

namespace zelvor::core::llm {

ContentBlock Attachment::to_content_block() const {
    return ContentBlock::Image{ImageSource{"base64", media_type, base::util::base64_encode(data)}};
}

Message Message::user(std::string text) {
    Message m;
    m.role = "user";
    m.content.emplace_back(ContentBlock::Text{std::move(text)});
    return m;
}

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
