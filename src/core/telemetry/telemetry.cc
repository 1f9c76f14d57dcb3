/*
 * Writes model usage and tool outcomes as fields on the current logging span, and converts
 * timestamps between JSON strings and UtcTime for the persisted cost record. The record functions
 * keep no state; the codec is called through the `timestamp` field of LlmCostRecord.
 */
#include "core/telemetry/telemetry.h"

#include "base/json/json.h"
#include "base/log/log.h"

namespace zelvor::core::telemetry {

namespace log = base::log;

void record_llm_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::uint64_t total_tokens,
                      std::optional<std::string_view> stop_reason) {
    // Spans keep signed 64-bit integers for these counts, as their readers expect.
    log::record_on_current_span("zelvor.llm.prompt_tokens", static_cast<std::int64_t>(prompt_tokens));
    log::record_on_current_span("zelvor.llm.completion_tokens", static_cast<std::int64_t>(completion_tokens));
    // The total is recorded as passed in and is not checked against the sum of the other two
    // counts.
    log::record_on_current_span("zelvor.llm.total_tokens", static_cast<std::int64_t>(total_tokens));
    if (stop_reason) log::record_on_current_span("zelvor.llm.stop_reason", *stop_reason);
}

void record_tool_result(std::int32_t exit_code, std::chrono::nanoseconds duration) {
    log::record_on_current_span("zelvor.tool.exit_code", static_cast<std::int64_t>(exit_code));
    log::record_on_current_span("zelvor.tool.success", exit_code == 0);
    // The cast truncates toward zero: 1,999,999 ns is recorded as 1 and anything under a
    // millisecond as 0.
    log::record_on_current_span(
        "zelvor.tool.duration_ms",
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

// `out` is assigned only after a successful parse, so a failed read leaves it unchanged.
bool Rfc3339Codec::read(base::json::ValueRef value, base::util::UtcTime& out, base::json::ReadContext& c) {
    if (value.kind() != base::json::Kind::string) return c.invalid_type(value, "a string");
    auto parsed = base::util::parse_rfc3339(value.string());
    if (!parsed) return c.fail(value, parsed.error().message());
    out = *parsed;
    return true;
}

void Rfc3339Codec::write(base::json::Writer& w, const base::util::UtcTime& t) {
    w.string(base::util::format_rfc3339(t));
}

}  // namespace zelvor::core::telemetry
