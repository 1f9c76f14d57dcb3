/*
 * Checks how the cost record of a model call is written to and read from JSON, and how usage and
 * tool results are recorded on log spans. The record tests fix key order, timestamp forms,
 * optional fields and the exact error texts with their positions. The span tests enter a span,
 * report values through free functions that take no span, and read the fields back, at first on
 * one thread and then from a task that continues on runtime threads.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/telemetry/telemetry.h"

namespace zelvor::core::telemetry {
namespace {

namespace json = base::json;
namespace log = base::log;
using namespace std::chrono_literals;

// Dereferences the parse result without a check, so it is meant for valid literals only.
base::util::UtcTime at(std::string_view text) { return *base::util::parse_rfc3339(text); }

// Leaves cost_usd and session_id unset, which the tests below rely on to see them written as null.
LlmCostRecord sample() {
    LlmCostRecord r;
    r.model = "gpt-x";
    r.provider = "openai";
    r.prompt_tokens = 10;
    r.completion_tokens = 5;
    r.total_tokens = 15;
    r.timestamp = at("2026-03-04T05:06:07Z");
    return r;
}

TEST(LlmCostRecord, WritesAllKeysInOrderWithNulls) {
    // Compared as exact text, so renaming or reordering a key fails here even if reading would
    // still work.
    EXPECT_EQ(json::write(sample()),
              R"({"model":"gpt-x","provider":"openai","prompt_tokens":10,"completion_tokens":5,)"
              R"("total_tokens":15,"cost_usd":null,"timestamp":"2026-03-04T05:06:07Z","session_id":null})");
    auto back = json::read<LlmCostRecord>(json::write_pretty(sample()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, sample());
}

TEST(LlmCostRecord, TimestampFractionDigits) {
    struct Case {
        std::string_view in;
        std::string_view written;
    } cases[] = {
        {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
        {"2026-03-04T05:06:07.5Z", "2026-03-04T05:06:07.500Z"},
        {"2026-03-04T05:06:07.000123Z", "2026-03-04T05:06:07.000123Z"},
        {"2026-03-04T05:06:07.000000001Z", "2026-03-04T05:06:07.000000001Z"},
        {"2026-03-04T13:06:07+08:00", "2026-03-04T05:06:07Z"},
        {"2026-03-04 05:06:07Z", "2026-03-04T05:06:07Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The timestamp comes first, which shows that reading does not depend on key order, and
        // both optional keys are left out rather than null.
        std::string text = std::string(R"({"timestamp":")") + std::string(c.in) +
                           R"(","model":"m","provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";
        auto r = json::read<LlmCostRecord>(text);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(base::util::format_rfc3339(r->timestamp), c.written);
        EXPECT_FALSE(r->cost_usd.has_value());
        EXPECT_FALSE(r->session_id.has_value());
    }
}

TEST(LlmCostRecord, CostAndSession) {
    LlmCostRecord r = sample();
    // JSON has no form for NaN, so it is written as null and comes back as an unset cost.
    r.cost_usd = std::numeric_limits<double>::quiet_NaN();
    r.session_id = "s-1";
    std::string text = json::write(r);
    EXPECT_NE(text.find(R"("cost_usd":null)"), std::string::npos);
    auto back = json::read<LlmCostRecord>(text);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->cost_usd.has_value());
    EXPECT_EQ(back->session_id, "s-1");

    // 0.25 is exact in binary, so plain equality is enough after the round trip.
    r.cost_usd = 0.25;
    back = json::read<LlmCostRecord>(json::write(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cost_usd, 0.25);
}

TEST(LlmCostRecord, ReadErrors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {R"({"provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"timestamp":"2026-03-04T05:06:07Z"})",
         "missing field `model` at line 1 column 108"},
        {R"({"model":"m","model":"n"})", "duplicate field `model` at line 1 column 20"},
        {R"({"model":"m","provider":"p","prompt_tokens":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 46"},
        {R"(["m","p",1,2,3,null,"2026-03-04T05:06:07Z"])",
         "invalid length 7, expected struct LlmCostRecord with 8 elements at line 1 column 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read<LlmCostRecord>(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    // The array form goes by position and needs all eight elements, so unset optionals must be
    // given as null. The seven-element case above lacks only the last one.
    auto arr = json::read<LlmCostRecord>(R"(["m","p",1,2,3,null,"2026-03-04T05:06:07Z",null])");
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(arr->total_tokens, 3u);
}

TEST(Telemetry, RecordsOnlyDeclaredFieldsOfCurrentSpan) {
    // No span: nothing happens, nothing fails.
    record_llm_usage(1, 2, 3, "stop");
    record_tool_result(0, 1s);

    // Leaves out completion_tokens on purpose, to show that a value reported for an undeclared
    // field is dropped.
    log::Span llm("llm", {"zelvor.llm.prompt_tokens", "zelvor.llm.total_tokens", "zelvor.llm.stop_reason"});
    {
        // The span is current only while the guard lives, hence the inner scope; the recorded
        // values can still be read after it.
        auto guard = llm.enter();
        record_llm_usage(7, 8, 15, std::nullopt);
    }
    EXPECT_EQ(llm.recorded("zelvor.llm.prompt_tokens"), log::FieldValue(std::int64_t{7}));
    EXPECT_EQ(llm.recorded("zelvor.llm.total_tokens"), log::FieldValue(std::int64_t{15}));
    EXPECT_FALSE(llm.recorded("zelvor.llm.completion_tokens").has_value());  // not declared
    EXPECT_FALSE(llm.recorded("zelvor.llm.stop_reason").has_value());        // no stop reason given

    log::Span tool("tool", {"zelvor.tool.exit_code", "zelvor.tool.success", "zelvor.tool.duration_ms"});
    {
        auto guard = tool.enter();
        // 1,999,600,000 ns is 1999.6 ms, and the expected 1999 shows that the fraction is cut off,
        // not rounded.
        record_tool_result(0, std::chrono::nanoseconds(1'999'600'000));
    }
    EXPECT_EQ(tool.recorded("zelvor.tool.success"), log::FieldValue(true));
    EXPECT_EQ(tool.recorded("zelvor.tool.duration_ms"), log::FieldValue(std::int64_t{1999}));
    {
        auto guard = tool.enter();
        // A second report on the same span overwrites the first, so success turns from true to
        // false. It follows from the exit code, where only zero of the codes tried here counts as
        // success.
        record_tool_result(-1, 0ns);
    }
    EXPECT_EQ(tool.recorded("zelvor.tool.success"), log::FieldValue(false));
    EXPECT_EQ(tool.recorded("zelvor.tool.exit_code"), log::FieldValue(std::int64_t{-1}));
}

rt::Task<void> finish_a_model_call() {
    co_await rt::sleep(std::chrono::milliseconds(1));  // resumes on a runtime thread
    record_llm_usage(3, 4, 7, "end_turn");
    // The tool result is reported from inside a blocking job, one more hop away from the code that
    // entered the span.
    auto tool_job = rt::spawn_blocking([] { record_tool_result(2, std::chrono::milliseconds(5)); });
    // Waiting for the job ensures that its exit code is recorded before the task ends and the test
    // reads the span.
    co_await std::move(tool_job);
}

TEST(Telemetry, RecordsOnTheSpanOfTheCallerOfATask) {
    log::Span turn("turn", {"zelvor.llm.total_tokens", "zelvor.llm.stop_reason", "zelvor.tool.exit_code"});
    {
        auto guard = turn.enter();
        // The guard is held on the calling thread for the whole run, and the task is never handed
        // the span, so the values below arrive only if the current span travels with the task and
        // its job.
        ASSERT_TRUE(rt::block_on(finish_a_model_call()));
    }
    EXPECT_EQ(turn.recorded("zelvor.llm.total_tokens"), log::FieldValue(std::int64_t{7}));
    EXPECT_EQ(turn.recorded("zelvor.llm.stop_reason"), log::FieldValue(std::string("end_turn")));
    EXPECT_EQ(turn.recorded("zelvor.tool.exit_code"), log::FieldValue(std::int64_t{2}));
}

}  // namespace
}  // namespace zelvor::core::telemetry
