// Around a run's completion: the style's system prompt, the continuation of an unfinished answer,
// the final-text sanitising and the completion and tool-result records.
#include <algorithm>
#include <array>

#include "base/log/log.h"
#include "base/util/unicode.h"
#include "core/agent/loop/agent_loop.h"
#include "core/security/provider.h"

namespace zelvor::core::agent {

namespace log = base::log;

namespace {

constexpr std::array<std::string_view, 15> kUnfinishedPhrases = {
    "i'll ",      "i will ",     "let me ",     "i need to ",  "i should ", "next, i",    "first, i",    "now i",
    "i'll start", "i'll begin", "i'll now",    "let's start", "let's begin", "to do this", "i'm going to"};

// Changes only the bytes A to Z ('I', 73, becomes 'i', 105), so the bytes of multi-byte UTF-8
// characters stay intact, whatever the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

}  // namespace

// An empty or blank answer counts as unfinished. The punctuation tests apply only to a single line
// under 80 bytes: "Now the tests:" passes, while a longer text ending in a colon is judged by its
// phrases alone.
bool looks_unfinished(std::string_view text) {
    std::string_view trimmed = base::util::trim(text);
    if (trimmed.empty()) return true;
    if (trimmed.size() < 80 && trimmed.find('\n') == std::string_view::npos) {
        if (trimmed.ends_with(':') || trimmed.ends_with(',')) return true;
        if (trimmed.size() > 2 && (trimmed.ends_with("...") || trimmed.ends_with("\u2026"))) return true;
    }
    // The phrases are ASCII, so lower-casing ASCII letters finds every occurrence.
    std::string lower = ascii_lower(trimmed);
    // A phrase counts anywhere in the answer, whatever its length, not just at the start or end.
    return std::any_of(kUnfinishedPhrases.begin(), kUnfinishedPhrases.end(),
                       [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

AgentModeChangedEvent mode_changed_event(context::AgentStyle style) {
    switch (style) {
        case context::AgentStyle::plan:
            return {"planning", "plan", "Read-only planning and architecture analysis agent"};
        case context::AgentStyle::verification:
            return {"verification", "verification", "Adversarial verification specialist \u2014 tries to break code"};
        case context::AgentStyle::explore:
            return {"explore", "explore", "Fast read-only file search and codebase exploration agent"};
        case context::AgentStyle::code_review:
            return {"code_review", "review", "Code review focused \u2014 analyzes quality and best practices"};
        case context::AgentStyle::general_purpose:
        default:
            return {"general", "general", "General purpose coding agent for research and multi-step tasks"};
    }
}

// Works on a copy of the configured slots, so the requested style replaces theirs for this prompt
// only and the config stays unchanged.
std::string AgentLoop::system_prompt_for_style(context::AgentStyle style) const {
    context::SystemPromptSlots slots = config.prompt_slots;
    slots.style = style;
    return slots.build_with_style(style);
}

// Returns true only after it has counted the continuation and appended the user message, so the
// state is untouched on false. With max_continuation_turns at 3, counts 0, 1 and 2 may continue
// and 3 may not.
bool AgentLoop::inject_continuation_if_needed(ExecutionLoopState& state, std::uint64_t turn,
                                              std::string_view text) const {
    if (!config.continuation_enabled || state.continuation_count >= config.max_continuation_turns) return false;
    // A continuation needs a further turn, so none is added once the turn number has reached
    // max_tool_rounds.
    if (turn >= config.max_tool_rounds || !looks_unfinished(text)) return false;
    ++state.continuation_count;
    log::info("zelvor_code_core::agent::completion_runtime", "Injecting continuation message - response looks incomplete",
              {{"turn", turn}, {"continuation", state.continuation_count},
               {"max_continuation", config.max_continuation_turns}});
    state.messages.push_back(llm::Message::user(std::string(kContinuationMessage)));
    return true;
}

// Without a security provider the text is returned unchanged.
std::string AgentLoop::sanitize_final_text(std::string_view text) const {
    if (!config.security_provider) return std::string(text);
    return config.security_provider->sanitize_output(text);
}

void AgentLoop::log_execution_completed(const ExecutionLoopState& state, std::uint64_t turn) const {
    log::info("zelvor_code_core::agent::completion_runtime", "Agent execution completed",
              {{"tool_calls_count", state.tool_calls_count},
               {"total_prompt_tokens", state.total_usage.prompt_tokens},
               {"total_completion_tokens", state.total_usage.completion_tokens},
               {"total_tokens", state.total_usage.total_tokens},
               {"turns", turn}});
}

// Exit code 0 alone counts as success. The result goes to the current span, if there is one, and
// to the debug log in either case. Of the arguments only the compact size in bytes is recorded,
// not their content.
void AgentLoop::track_tool_result(std::string_view tool, const nlohmann::json& args, std::int32_t exit_code) const {
    const bool success = exit_code == 0;
    if (log::Span* span = log::current_span()) {
        span->record("zelvor.tool.name", tool);
        span->record("zelvor.tool.exit_code", static_cast<std::int64_t>(exit_code));
        span->record("zelvor.tool.success", success);
    }
    log::debug("zelvor_code_core::agent::telemetry_runtime", "Tool execution result recorded",
               {{"zelvor.tool.name", tool},
                {"zelvor.tool.exit_code", static_cast<std::int64_t>(exit_code)},
                {"zelvor.tool.success", success},
                {"zelvor.tool.args_bytes", static_cast<std::uint64_t>(compact_args(args).size())}});
}

}  // namespace zelvor::core::agent
