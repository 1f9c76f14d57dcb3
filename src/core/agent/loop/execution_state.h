// core/agent/loop — ExecutionLoopState: the per-run state of the main loop and its guards.
// Owns the run's messages, usage totals, counters, recent call signatures and verification reports,
// and the texts of the turn-limit, time-out, malformed-argument and duplicate-call guards. The
// guards return messages; the caller decides what a tripped guard does.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/sha256.h"
#include "core/agent/loop/config.h"
#include "core/llm/types.h"
#include "core/verification/verification.h"

namespace zelvor::core::agent {

inline constexpr std::size_t kRememberedToolSignatures = 8;

struct ParseErrorOutcome {
    std::string message;                     // "Error: {}"
    std::optional<std::string> give_up;      // present once the count exceeds the limit
    std::uint32_t count = 0;                 // the new count
};

struct DuplicateCall {
    std::uint64_t count = 0;
    std::string message;
};

// "Execution timeout after {} seconds (limit: {} seconds). Completed {} turns.", told in milliseconds
// for a limit under a second (which would read "0 seconds").
std::string execution_timeout_message(std::uint64_t elapsed_ms, std::uint64_t limit_ms, std::uint64_t completed_turns);

class ExecutionLoopState {
public:
    explicit ExecutionLoopState(std::vector<llm::Message> history);

    llm::TokenUsage total_usage;
    std::vector<llm::Message> messages;
    std::vector<verification::VerificationReport> verification_reports;
    std::uint64_t tool_calls_count = 0;
    std::uint64_t turn = 0;  // raised by each LLM turn before its guards; the first turn is 1
    std::uint64_t answered_turns = 0;  // turns whose answer is in `messages`
    std::uint32_t consecutive_parse_errors = 0;
    std::uint32_t continuation_count = 0;
    // Whether remembered calls keep their signature texts (for a pre_tool_use hook's "recent_tools");
    // without them a call is remembered by its tool, a digest of its arguments and its outcome, so
    // large arguments are not held eight times over.
    bool keeps_signature_texts = true;

    // The run's prompt sent to the model in other words than the user's (the pre-analysis's optimised
    // input): `messages` holds those words, what the run leaves behind holds the user's own.
    void send_prompt_as(llm::Message user_prompt, std::string sent_text);
    // After the history was compacted from `before` messages: where the prompt message went, if kept.
    void relocate_prompt(std::size_t before);
    // The messages with the user's own prompt where the run sent other words.
    std::vector<llm::Message> recorded_messages() const;

    std::uint64_t elapsed_ms() const;
    std::optional<std::string> turn_limit_error(std::uint64_t max_tool_rounds) const;
    std::optional<std::string> check_execution_timeout(std::optional<std::uint64_t> max_execution_time_ms) const;
    ParseErrorOutcome record_parse_error(std::string_view error, std::uint32_t max_parse_retries);
    std::optional<DuplicateCall> duplicate_tool_call(std::string_view tool, const nlohmann::json& args,
                                                     std::uint32_t threshold) const;
    void remember_tool_signature(std::string_view tool, const nlohmann::json& args, bool is_error);
    // "{tool}:{arguments} => {ok|error}", oldest first; a call remembered without its text shows its
    // arguments' digest instead ("sha256:" and hex).
    std::vector<std::string> recent_tool_signatures() const;
    // Moves the run's messages, totals, count and reports into the result.
    AgentResult finish(std::string text) &&;

    // For tests that need a run that began earlier.
    void set_started_at(std::chrono::steady_clock::time_point at) { started_at_ = at; }

private:
    struct RememberedCall {
        std::string tool;
        base::util::Sha256Digest args_digest{};
        bool is_error = false;
        std::optional<std::string> text;  // kept only with keeps_signature_texts
    };
    std::deque<RememberedCall> recent_calls_;
    std::chrono::steady_clock::time_point started_at_;
    struct SentPrompt {
        std::size_t at = 0;
        llm::Message user_prompt;
        std::string sent_text;
    };
    std::optional<SentPrompt> sent_prompt_;
    void restore_prompt(std::vector<llm::Message>& out) const;
};

// Arguments as compact JSON (keys in byte order), invalid UTF-8 replaced by U+FFFD.
std::string compact_args(const nlohmann::json& args);

}  // namespace zelvor::core::agent
