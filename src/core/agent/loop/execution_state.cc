/*
 * Holds what one agent run accumulates and tells the loop when a limit is passed. The turn code
 * raises turn before it asks the time and turn guards, and finished tool calls are remembered so
 * that the duplicate check can count them by tool and argument digest. When the model is sent a
 * reworded prompt, its index is followed through compaction so that the user's own words can be
 * put back. finish comes last, since it moves the messages and reports out.
 */
#include "core/agent/loop/execution_state.h"

#include <fmt/format.h>

namespace zelvor::core::agent {

std::string compact_args(const nlohmann::json& args) {
    // Invalid UTF-8 inside a string is written as U+FFFD: an empty text here would make every call
    // look like every other in the duplicate-call count.
    return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ExecutionLoopState::ExecutionLoopState(std::vector<llm::Message> history)
    : messages(std::move(history)), started_at_(std::chrono::steady_clock::now()) {}

// Measured on the steady clock, so changes to the wall clock do not shift the time limit.
std::uint64_t ExecutionLoopState::elapsed_ms() const {
    auto elapsed = std::chrono::steady_clock::now() - started_at_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<std::string> ExecutionLoopState::turn_limit_error(std::uint64_t max_tool_rounds) const {
    // The limit is inclusive: with max_tool_rounds 3, turns 1 to 3 pass and turn 4 is refused.
    if (turn > max_tool_rounds) return fmt::format("Max tool rounds ({}) exceeded", max_tool_rounds);
    return std::nullopt;
}

std::optional<std::string> ExecutionLoopState::check_execution_timeout(
    std::optional<std::uint64_t> max_execution_time_ms) const {
    if (!max_execution_time_ms) return std::nullopt;
    std::uint64_t elapsed = elapsed_ms();
    if (elapsed <= *max_execution_time_ms) return std::nullopt;
    // turn already counts the turn being started, so one less has completed; the zero check keeps
    // the unsigned subtraction from wrapping.
    return execution_timeout_message(elapsed, *max_execution_time_ms, turn == 0 ? 0 : turn - 1);
}

std::string execution_timeout_message(std::uint64_t elapsed_ms, std::uint64_t limit_ms, std::uint64_t completed_turns) {
    // A limit under a second would read "0 seconds": such limits, and the time taken, are told in milliseconds.
    if (limit_ms < 1000) {
        return fmt::format("Execution timeout after {} milliseconds (limit: {} milliseconds). Completed {} turns.",
                           elapsed_ms, limit_ms, completed_turns);
    }
    // Whole seconds, rounded down: 61500 ms against a limit of 60000 reads "61 seconds (limit: 60
    // seconds)".
    return fmt::format("Execution timeout after {} seconds (limit: {} seconds). Completed {} turns.", elapsed_ms / 1000,
                       limit_ms / 1000, completed_turns);
}

ParseErrorOutcome ExecutionLoopState::record_parse_error(std::string_view error, std::uint32_t max_parse_retries) {
    ++consecutive_parse_errors;
    ParseErrorOutcome outcome;
    outcome.message = fmt::format("Error: {}", error);
    outcome.count = consecutive_parse_errors;
    // With max_parse_retries 2, the first two errors in a row only give a message and the third
    // also sets give_up. The count is not reset here.
    if (consecutive_parse_errors > max_parse_retries) {
        outcome.give_up = fmt::format(
            "LLM produced malformed tool arguments {} time(s) in a row (max_parse_retries={}); giving up",
            consecutive_parse_errors, max_parse_retries);
    }
    return outcome;
}

// Counts matching calls among the remembered ones, whether or not they were consecutive and
// whatever their outcome. With threshold 3, three remembered matches trip the next check. A
// threshold above kRememberedToolSignatures is never reached, and 0 trips at once.
std::optional<DuplicateCall> ExecutionLoopState::duplicate_tool_call(std::string_view tool, const nlohmann::json& args,
                                                                     std::uint32_t threshold) const {
    const base::util::Sha256Digest digest = base::util::Sha256::digest(compact_args(args));
    std::uint64_t count = 0;
    for (const RememberedCall& call : recent_calls_) {
        if (call.tool == tool && call.args_digest == digest) ++count;
    }
    if (count < static_cast<std::uint64_t>(threshold)) return std::nullopt;
    return DuplicateCall{count, fmt::format("Tool '{}' has been called {} times with identical arguments. Aborting to "
                                            "prevent infinite loop. Consider modifying your approach.",
                                            tool, count)};
}

void ExecutionLoopState::remember_tool_signature(std::string_view tool, const nlohmann::json& args, bool is_error) {
    std::string args_text = compact_args(args);
    RememberedCall call{std::string(tool), base::util::Sha256::digest(args_text), is_error, std::nullopt};
    if (keeps_signature_texts) call.text = fmt::format("{}:{} => {}", tool, args_text, is_error ? "error" : "ok");
    // A ninth call pushes out the oldest, so repeats spaced further apart are not counted.
    recent_calls_.push_back(std::move(call));
    while (recent_calls_.size() > kRememberedToolSignatures) recent_calls_.pop_front();
}

std::vector<std::string> ExecutionLoopState::recent_tool_signatures() const {
    std::vector<std::string> out;
    out.reserve(recent_calls_.size());
    for (const RememberedCall& call : recent_calls_) {
        if (call.text) {
            out.push_back(*call.text);
        } else {
            out.push_back(fmt::format("{}:sha256:{} => {}", call.tool, base::util::to_hex(call.args_digest),
                                      call.is_error ? "error" : "ok"));
        }
    }
    return out;
}

void ExecutionLoopState::send_prompt_as(llm::Message user_prompt, std::string sent_text) {
    messages.push_back(llm::Message::user(sent_text));
    sent_prompt_ = SentPrompt{messages.size() - 1, std::move(user_prompt), std::move(sent_text)};
}

namespace {
// Bounds are tested first, so an index past the end of a shortened history just gives false.
bool is_sent_prompt(const std::vector<llm::Message>& messages, std::size_t at, const std::string& text) {
    return at < messages.size() && messages[at].role == "user" && messages[at].text() == text;
}
}  // namespace

void ExecutionLoopState::relocate_prompt(std::size_t before) {
    if (!sent_prompt_) return;
    // Compaction keeps a head and a tail as they were and summarises what lies between.
    const std::size_t removed = before > messages.size() ? before - messages.size() : 0;
    if (is_sent_prompt(messages, sent_prompt_->at, sent_prompt_->sent_text)) return;
    // Not in the kept head, so try the tail, which moved down by the number removed: from 20
    // messages to 12, a prompt at 15 is now at 7. The first test keeps the unsigned index from
    // wrapping.
    if (sent_prompt_->at >= removed && is_sent_prompt(messages, sent_prompt_->at - removed, sent_prompt_->sent_text)) {
        sent_prompt_->at -= removed;
        return;
    }
    sent_prompt_.reset();  // summarised away
}

void ExecutionLoopState::restore_prompt(std::vector<llm::Message>& out) const {
    if (sent_prompt_ && is_sent_prompt(out, sent_prompt_->at, sent_prompt_->sent_text)) {
        out[sent_prompt_->at] = sent_prompt_->user_prompt;
    }
}

std::vector<llm::Message> ExecutionLoopState::recorded_messages() const {
    // Works on a copy, as messages must keep the words the model was sent.
    std::vector<llm::Message> out = messages;
    restore_prompt(out);
    return out;
}

AgentResult ExecutionLoopState::finish(std::string text) && {
    AgentResult result;
    result.text = std::move(text);
    restore_prompt(messages);
    result.messages = std::move(messages);
    result.usage = total_usage;
    // The turn code sums only prompt, completion and total tokens, so cache counts are left
    // absent, not passed on as run totals.
    result.usage.cache_read_tokens.reset();
    result.usage.cache_write_tokens.reset();
    result.tool_calls_count = tool_calls_count;
    result.verification_reports = std::move(verification_reports);
    return result;
}

}  // namespace zelvor::core::agent
