/*
 * Shrinks a long message list in two independent ways, each building a new list.
 * prune_tool_outputs() walks the tool outputs from newest to oldest and swaps old ones for a
 * placeholder. compact_messages() splits the list into head, middle and tail, renders the middle
 * as text, has the model summarise it and puts one summary message in its place. call_spans() and
 * safe_cut() settle the split first, since the rendering, the output shares and the final list all
 * depend on the two cut points.
 */
#include "core/context/compaction.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/util/utf8.h"
#include "core/context/prompts.h"

namespace zelvor::core::context {
namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::compaction";

// Byte for byte, ending in a line break after "{conversation}".
constexpr std::string_view kSummaryRequestTemplate = R"TEXT(Summarise the conversation below into a compact context block. The summary will
replace the older messages so the agent can continue working with full awareness
of what has already happened.

Requirements:
- Keep the summary under 600 words.
- Preserve the **original user goal** verbatim in a "Goal" section.
- List every file that was **read, written, or modified** with a one-line note on
  what changed.
- List every **shell command** that was run and its outcome (success / error / output
  snippet if important).
- Note any **errors or failures** encountered and how they were resolved (or that
  they are still open).
- Note the **current state**: what has been completed and what still needs to be done.
- Do NOT include raw file contents or full command output — only summaries.

Output format:

## Goal
<original user request>

## Files Touched
- `path/to/file` — <what was done>

## Commands Run
- `command` → <outcome>

## Errors / Issues
- <error> → <resolution or status>

## Current State
<what is done> / <what remains>

---

Conversation:
{conversation}
)TEXT";

std::string tool_output_text(const llm::ToolResultBlock& block) {
    if (const auto* text = std::get_if<llm::ToolResultContentField::Text>(&block.content)) return *text;
    std::string out;
    // The flag, not an empty `out`, decides on the line break, so an empty first text part still
    // gets its own line.
    bool first = true;
    for (const auto& part : std::get<llm::ToolResultContentField::Parts>(block.content)) {
        const auto* text = std::get_if<llm::ToolResultContent::Text>(&part);
        if (text == nullptr) continue;
        if (!first) out += '\n';
        out += text->text;
        first = false;
    }
    return out;
}

// Locates one tool output by indices, not by pointer, so an entry found in the input also
// addresses the same block in the pruned copy.
struct OutputEntry {
    std::size_t message;
    std::size_t block;
    std::uint64_t tokens;
};

// A tool call and the message holding its result, by message index.
struct CallSpan {
    std::size_t call;
    std::size_t result;
};

// Pairs each result with the message of the first call carrying its id. A result without a known
// call has nothing to stay with, and one in the call's own message cannot be cut from it, so
// neither yields a span.
std::vector<CallSpan> call_spans(const std::vector<llm::Message>& messages) {
    std::unordered_map<std::string, std::size_t> calls;  // id -> message of its first call
    std::vector<CallSpan> spans;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        for (const auto& block : messages[i].content) {
            if (const auto* use = std::get_if<llm::ContentBlock::ToolUse>(&block)) {
                calls.try_emplace(use->id, i);
            } else if (const auto* result = std::get_if<llm::ContentBlock::ToolResult>(&block)) {
                auto call = calls.find(result->tool_use_id);
                if (call != calls.end() && call->second < i) spans.push_back({call->second, i});
            }
        }
    }
    return spans;
}

// The largest cut at or below `cut` (between messages cut−1 and cut) that no call/result pair
// straddles, and not below `floor`.
std::size_t safe_cut(const std::vector<CallSpan>& spans, std::size_t cut, std::size_t floor) {
    // Moving the cut for one pair can make it split another that was already checked, so passes
    // repeat until one changes nothing or the cut reaches `floor`. With spans (3,6) and (5,8), a
    // cut of 7 moves to 5 for the second pair, then to 3 for the first.
    for (bool moved = true; moved && cut > floor;) {
        moved = false;
        for (const auto& span : spans) {
            if (span.call < cut && span.result >= cut) {
                cut = std::max(span.call, floor);
                moved = true;
            }
        }
    }
    return cut;
}

// What the tools' outputs may take of a summary request together, in bytes (as many estimated tokens
// as pruning protects), and the bounds of one output's share of it.
constexpr std::size_t kRenderedOutputBudget = kProtectedToolOutputTokens * 4;
constexpr std::size_t kRenderedOutputMin = 512;
constexpr std::size_t kRenderedOutputMax = 8192;
constexpr std::size_t kRenderedArgumentsMax = 2048;

// `text` cut to `limit` bytes at a character boundary, with a note of what was left out.
void append_cut(std::string& out, std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        out += text;
        return;
    }
    // The boundary may lie a few bytes under `limit`, and the note comes on top of it. An ASCII
    // text of 10000 bytes with limit 8192 keeps 8192 and notes 1808 more.
    const std::size_t kept = base::util::floor_char_boundary(text, limit);
    out += text.substr(0, kept);
    out += fmt::format("\u2026 [{} more bytes]", text.size() - kept);
}

// One message of the middle as the summary request shows it: its role, its text, then each tool call
// (name and arguments) and each tool result (the tool's name and the output, cut to `output_limit`).
void render_message(std::string& out, const llm::Message& message,
                    const std::unordered_map<std::string, std::string>& tool_names, std::size_t output_limit) {
    out += message.role;
    out += ": ";
    // Marks the end of the role prefix. A line break is added only once something follows it, so a
    // message without text starts its first tool entry on the role line.
    const std::size_t start = out.size();
    out += message.text();
    for (const auto& block : message.content) {
        if (const auto* use = std::get_if<llm::ContentBlock::ToolUse>(&block)) {
            if (out.size() > start) out += '\n';
            out += "[tool call ";
            out += use->name;
            out += ' ';
            // With the replace handler, invalid UTF-8 in the arguments becomes U+FFFD; the default
            // handler would throw here.
            append_cut(out, use->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       kRenderedArgumentsMax);
            out += ']';
        } else if (const auto* result = std::get_if<llm::ContentBlock::ToolResult>(&block)) {
            if (out.size() > start) out += '\n';
            auto name = tool_names.find(result->tool_use_id);
            out += name != tool_names.end() ? fmt::format("[tool result of {}", name->second)
                                            : fmt::format("[tool result of call {}", result->tool_use_id);
            out += result->is_error.value_or(false) ? ": error]" : "]";
            const std::string output = tool_output_text(*result);
            if (!output.empty()) {
                out += '\n';
                append_cut(out, output, output_limit);
            }
        }
    }
}

}  // namespace

std::string_view summary_request_template() { return kSummaryRequestTemplate; }

std::optional<std::vector<llm::Message>> prune_tool_outputs(const std::vector<llm::Message>& messages) {
    std::vector<OutputEntry> entries;
    std::uint64_t total = 0;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const auto& content = messages[m].content;
        for (std::size_t b = 0; b < content.size(); ++b) {
            const auto* result = std::get_if<llm::ContentBlock::ToolResult>(&content[b]);
            if (result == nullptr) continue;
            // Integer division: an output under 4 bytes counts as 0 and is never a candidate.
            std::uint64_t tokens = tool_output_text(*result).size() / 4;
            if (tokens == 0) continue;
            entries.push_back({m, b, tokens});
            total += tokens;
        }
    }
    if (entries.empty() || total <= kProtectedToolOutputTokens) return std::nullopt;

    std::uint64_t protected_sum = 0;
    std::uint64_t saved = 0;
    std::vector<const OutputEntry*> marked;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // The sum is tested before the entry is added, so the output that crosses the mark is
        // protected whole. Newest first, with 30000, 25000 and 22000 tokens, the first two are
        // protected (55000) and the third is marked; its 22000 is enough to prune, while a third
        // of 15000 would give nothing.
        if (protected_sum < kProtectedToolOutputTokens) {
            protected_sum += it->tokens;
        } else {
            marked.push_back(&*it);
            saved += it->tokens;
        }
    }
    if (saved < kMinimumPruneSaving) return std::nullopt;

    std::vector<llm::Message> pruned = messages;
    for (const OutputEntry* entry : marked) {
        auto& block = std::get<llm::ContentBlock::ToolResult>(pruned[entry->message].content[entry->block]);
        // Only the content changes; the block and its tool_use_id stay, so the call keeps its
        // result.
        block.content = llm::ToolResultContentField::Text(kPrunedOutputPlaceholder);
    }
    base::log::info(kLogTarget, "Tool output pruning complete",
                    {{"pruned_outputs", static_cast<std::uint64_t>(marked.size())}, {"tokens_saved", saved}});
    return pruned;
}

rt::Task<base::Result<std::optional<std::vector<llm::Message>>>> compact_messages(
    std::string session_id, const std::vector<llm::Message>& messages, std::shared_ptr<llm::LlmClient> client,
    std::function<std::string(std::string_view)> redact) {
    const std::size_t n = messages.size();
    if (n <= kCompactionThreshold) {
        base::log::debug(kLogTarget, "Session {} has {} messages, no compaction needed (threshold: {})", session_id,
                         n, kCompactionThreshold);
        co_return std::nullopt;
    }
    base::log::info(kLogTarget, "Compacting session {} with {} messages", session_id, n);

    const std::vector<CallSpan> spans = call_spans(messages);
    const std::size_t head = safe_cut(spans, kKeptHead, 0);
    // n is at least 31 here, so the subtraction cannot wrap. 31 messages give head 2 and tail
    // start 11, leaving 9 in the middle; a call in message 10 answered in 11 moves the tail start
    // to 10. Passing `head` as the floor keeps the two kept parts from overlapping.
    const std::size_t tail_start = safe_cut(spans, n - kKeptTail, head);
    base::log::debug(kLogTarget, "Compaction split: {} initial, {} to summarize, {} recent", head, tail_start - head,
                     n - tail_start);
    if (tail_start == head) co_return std::nullopt;  // every message belongs to a kept call/result pair

    std::unordered_map<std::string, std::string> tool_names;  // call id -> tool name
    std::size_t outputs = 0;
    for (std::size_t i = 0; i < tail_start; ++i) {
        for (const auto& block : messages[i].content) {
            if (const auto* use = std::get_if<llm::ContentBlock::ToolUse>(&block)) {
                tool_names.try_emplace(use->id, use->name);
            } else if (i >= head && std::holds_alternative<llm::ContentBlock::ToolResult>(block)) {
                ++outputs;
            }
        }
    }
    // The budget is 160000 bytes: 40 outputs get 4000 each, 5 would get 32000 but stop at 8192,
    // and 400 get the minimum of 512, which together exceeds the budget. The inner max avoids
    // dividing by zero when the middle has no results.
    const std::size_t output_limit =
        std::clamp(kRenderedOutputBudget / std::max<std::size_t>(outputs, 1), kRenderedOutputMin, kRenderedOutputMax);
    std::string conversation;
    for (std::size_t i = head; i < tail_start; ++i) {
        if (i > head) conversation += "\n\n";
        render_message(conversation, messages[i], tool_names, output_limit);
    }
    std::vector<llm::Message> request{
        llm::Message::user(render(kSummaryRequestTemplate, {{"conversation", std::move(conversation)}}))};
    const llm::ToolList no_tools;
    // `messages` is read again after this wait, so the caller must keep the list alive and
    // unchanged until the task ends.
    base::Result<llm::LlmResponse> response = co_await client->complete(request, std::nullopt, no_tools);
    if (!response) co_return std::move(response).error().context(std::string(kSummaryFailedMessage));

    std::string summary = redact ? redact(response->text()) : response->text();
    base::log::debug(kLogTarget, "Generated summary: {} chars", summary.size());

    std::vector<llm::Message> compacted;
    compacted.reserve(head + 1 + (n - tail_start));
    compacted.insert(compacted.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head));
    // Takes the middle's place in the order: 31 messages become 2 + 1 + 20 = 23 when no pair moves
    // a cut. A later compaction can take this summary into its own middle.
    compacted.push_back(llm::Message::user(std::string(kSummaryPrefix) + summary));
    compacted.insert(compacted.end(), messages.begin() + static_cast<std::ptrdiff_t>(tail_start), messages.end());
    base::log::info(kLogTarget, "Compaction complete: {} messages -> {} messages", n, compacted.size());
    co_return compacted;
}

}  // namespace zelvor::core::context
