// core/context — keeping a long conversation inside the model's context window.
// Owns: prune_tool_outputs (old tool outputs become a placeholder, no model call) and
//       compact_messages (one model-written summary of the middle of the conversation).
// Not here: deciding when to compact and adopting the result (the LLM turn).
// Uses: core/llm (messages, LlmClient), base/log, prompts.h (render).
//
// Both operations are stateless, leave their input alone and return a new list or nothing.
// Cut points never separate a tool call from its result: providers refuse a history holding
// a result whose call is gone, or a call whose result is.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/llm/client.h"
#include "core/llm/types.h"

namespace zelvor::core::context {

inline constexpr std::size_t kCompactionThreshold = 30;  // only longer lists are summarised
inline constexpr std::size_t kKeptHead = 2;
inline constexpr std::size_t kKeptTail = 20;
inline constexpr std::uint64_t kProtectedToolOutputTokens = 40000;
inline constexpr std::uint64_t kMinimumPruneSaving = 20000;

inline constexpr std::string_view kPrunedOutputPlaceholder = "[output pruned — re-read file or re-run command if needed]";
inline constexpr std::string_view kSummaryPrefix =
    "[Context Summary: The following is a summary of earlier conversation]\n";
inline constexpr std::string_view kSummaryFailedMessage = "Failed to generate conversation summary";

// The request sent to the model, with the single placeholder "{conversation}".
std::string_view summary_request_template();

// Replaces all but the newest ~40000 estimated tokens of tool output (bytes ÷ 4) by the
// placeholder, when that saves at least 20000; otherwise nothing.
std::optional<std::vector<llm::Message>> prune_tool_outputs(const std::vector<llm::Message>& messages);

// For more than 30 messages: the first 2, one user message holding the summary prefix and the
// model's summary of the middle, and the last 20. A cut point that would separate a tool call
// from its result moves earlier: the head shrinks and the tail grows. Nothing when the list is
// short enough or nothing is left to summarise; the error "Failed to generate conversation
// summary" when the model call fails. The middle is shown to the model with its text and its tool
// work: each call's name and arguments, each result's tool and output, the outputs cut to share
// about as many bytes as pruning protects tokens. `session_id` appears in log lines only;
// `messages` is borrowed for the awaited call. `redact`, when given, is applied to the summary before
// it joins the history (a session's security provider: the summary is the model's text like any answer).
rt::Task<base::Result<std::optional<std::vector<llm::Message>>>> compact_messages(
    std::string session_id, const std::vector<llm::Message>& messages, std::shared_ptr<llm::LlmClient> client,
    std::function<std::string(std::string_view)> redact = nullptr);

}  // namespace zelvor::core::context
