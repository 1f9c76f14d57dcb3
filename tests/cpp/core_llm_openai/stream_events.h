// Test support: StreamEvents as one-line texts, so whole streams compare as lists of strings.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "core/llm/types.h"

namespace zelvor::core::llm::testing {

// "text:Hel", "reasoning:..", "start:id/name", "input:{\"a\"", or
// "done:<message JSON> usage=<usage JSON> stop=<reason or ->".
inline std::string render(const StreamEvent& event) {
    if (const auto* e = std::get_if<StreamEvent::TextDelta>(&event)) return "text:" + e->text;
    if (const auto* e = std::get_if<StreamEvent::ReasoningDelta>(&event)) return "reasoning:" + e->text;
    if (const auto* e = std::get_if<StreamEvent::ToolUseStart>(&event)) return "start:" + e->id + "/" + e->name;
    if (const auto* e = std::get_if<StreamEvent::ToolUseInputDelta>(&event)) return "input:" + e->text;
    if (const auto* e = std::get_if<StreamEvent::Failed>(&event)) return "failed:" + e->message;
    const LlmResponse& r = std::get<StreamEvent::Done>(event).response;
    return "done:" + base::json::write(r.message) + " usage=" + base::json::write(r.usage) +
           " stop=" + r.stop_reason.value_or("-");
}

inline std::vector<std::string> render_all(const std::vector<StreamEvent>& events) {
    std::vector<std::string> out;
    for (const StreamEvent& e : events) out.push_back(render(e));
    return out;
}

// The usage part of a rendered Done event.
inline std::string usage_text(std::uint64_t prompt, std::uint64_t completion, std::uint64_t total,
                              std::string cache_read = "null") {
    return "usage={\"prompt_tokens\":" + std::to_string(prompt) + ",\"completion_tokens\":" + std::to_string(completion) +
           ",\"total_tokens\":" + std::to_string(total) + ",\"cache_read_tokens\":" + cache_read +
           ",\"cache_write_tokens\":null}";
}

}  // namespace zelvor::core::llm::testing
