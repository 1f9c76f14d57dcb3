// core/hooks — the observing hooks of a run: on_error, post_response and post_tool_use are fired
// in detached tasks whose results are dropped, so they never delay or change the run.
// Uses: the hook executor (engine.h), core/llm (TokenUsage).
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hooks/engine.h"
#include "core/llm/types.h"

namespace zelvor::core::hooks {

OnErrorEvent make_on_error_event(std::string session_id, ErrorType type, std::string message, nlohmann::json context);
PostResponseEvent make_post_response_event(const std::optional<std::string>& session_id, std::string response_text,
                                           std::uint64_t tool_calls_count, const llm::TokenUsage& usage,
                                           std::uint64_t duration_ms);
// Null arguments become {}; any non-zero exit code is reported as 1.
PostToolUseEvent make_post_tool_use_event(const std::optional<std::string>& session_id, const llm::ToolCall& call,
                                          std::string output, std::int32_t exit_code,
                                          std::chrono::nanoseconds elapsed);

// Each does nothing without an executor, or when the executor has nothing to run or tell for the
// event's kind (no task is started then); otherwise it starts a detached firing and returns.
void fire_on_error(const std::shared_ptr<HookExecutor>& executor, std::string session_id, ErrorType type,
                   std::string message, nlohmann::json context);
void fire_post_response(const std::shared_ptr<HookExecutor>& executor, const std::optional<std::string>& session_id,
                        std::string response_text, std::uint64_t tool_calls_count, const llm::TokenUsage& usage,
                        std::uint64_t duration_ms);
void fire_post_tool_use(const std::shared_ptr<HookExecutor>& executor, const std::optional<std::string>& session_id,
                        const llm::ToolCall& call, std::string output, std::int32_t exit_code,
                        std::chrono::nanoseconds elapsed);

}  // namespace zelvor::core::hooks
