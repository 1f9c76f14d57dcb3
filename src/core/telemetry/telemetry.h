// core/telemetry — usage and tool-outcome fields on the current logging span, and the per-call
// LLM cost record sessions persist.
// Owns: record_llm_usage, record_tool_result, LlmCostRecord and its JSON form.
// Uses: base/ only.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fields.h"
#include "base/json/read_context.h"
#include "base/json/writer.h"
#include "base/util/clock.h"

namespace zelvor::core::telemetry {

// Sets zelvor.llm.prompt_tokens / completion_tokens / total_tokens (and zelvor.llm.stop_reason when
// given) on the span current in the calling task or thread (a task sees the span current where it
// was spawned). Fields the span does not declare, or a missing span, are skipped silently.
void record_llm_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::uint64_t total_tokens,
                      std::optional<std::string_view> stop_reason);

// Sets zelvor.tool.exit_code, zelvor.tool.success (exit code 0) and zelvor.tool.duration_ms (whole
// milliseconds, fraction dropped) on the current span, with the same skipping rule.
void record_tool_result(std::int32_t exit_code, std::chrono::nanoseconds duration);

// RFC 3339 in UTC on writing; any offset (or a blank for the "T") on reading.
struct Rfc3339Codec {
    static bool read(base::json::ValueRef value, base::util::UtcTime& out, base::json::ReadContext& c);
    static void write(base::json::Writer& w, const base::util::UtcTime& t);
};

// The usage of one model call as persisted in a session's `cost_records`.
struct LlmCostRecord {
    std::string model;
    std::string provider;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::optional<double> cost_usd;  // written as null when absent or not finite
    base::util::UtcTime timestamp{};
    std::optional<std::string> session_id;

    static constexpr std::string_view json_name = "LlmCostRecord";
    static constexpr auto fields = base::json::fields(
        base::json::required("model", &LlmCostRecord::model),
        base::json::required("provider", &LlmCostRecord::provider),
        base::json::required("prompt_tokens", &LlmCostRecord::prompt_tokens),
        base::json::required("completion_tokens", &LlmCostRecord::completion_tokens),
        base::json::required("total_tokens", &LlmCostRecord::total_tokens),
        base::json::optional("cost_usd", &LlmCostRecord::cost_usd).write_null(),
        base::json::required("timestamp", &LlmCostRecord::timestamp).with<Rfc3339Codec>(),
        base::json::optional("session_id", &LlmCostRecord::session_id).write_null());

    bool operator==(const LlmCostRecord&) const = default;
};

}  // namespace zelvor::core::telemetry
