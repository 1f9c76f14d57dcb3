/*
 * Runs the retry loop, its delay calculation and its small parsing and text helpers against fixed
 * tables. The loop tests feed a scripted list of answers through a fake attempt and swap the sleep
 * for one that only records the requested waits, so back-offs of seconds or minutes cost no time.
 * Results, call counts, waits and captured log messages are then compared with each other as well
 * as with the table. One further test leaves the sleep out and really waits a few milliseconds.
 * The remaining tests call pure helpers directly, passing in the clock's nanoseconds where jitter
 * must be reproducible.
 */
#include "core/llm/retry.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/rt/rt.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;
using Outcome = AttemptOutcome<std::string>;

// Must match the target the retry code logs under; with another value retry_messages returns
// nothing and the cases that expect warnings fail.
constexpr std::string_view kTarget = "zelvor_code_core::retry";

// Blocks until the task ends and turns a failed Result into an exception carrying the whole error
// chain, so a test body stops there instead of reading a missing value.
template <typename T>
T run_retry(rt::Task<T> task) {
    Result<T> out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    return std::move(*out);
}

// What the fake attempt answers, one entry per call.
struct Scripted {
    enum class Kind { success, retryable, fatal } kind;
    std::string text;  // value, body or error message
    // Read only for retryable entries; ok and fatal leave it at 0.
    std::uint16_t status = 0;
    // When empty, the attempt names no server delay and the loop has to compute its own back-off.
    std::optional<std::chrono::nanoseconds> delay;
};

Scripted ok(std::string value) { return {Scripted::Kind::success, std::move(value)}; }
Scripted retry(std::uint16_t status, std::string body, std::optional<std::chrono::nanoseconds> delay = std::nullopt) {
    return {Scripted::Kind::retryable, std::move(body), status, delay};
}
Scripted fatal(std::string message) { return {Scripted::Kind::fatal, std::move(message)}; }

struct Driven {
    // Starts as a failure, so a run that never assigns it cannot pass for a success.
    Result<std::string> result = Error("not run");
    std::size_t calls = 0;
    std::vector<std::chrono::nanoseconds> waits;
};

// Both parameters are taken by value because a coroutine keeps its own copies in its frame; the
// attempt refers to the script across suspensions, where a reference to a caller's temporary could
// dangle.
rt::Task<Driven> drive(RetryConfig config, std::vector<Scripted> script) {
    Driven out;
    auto attempt = [&]() -> rt::Task<Outcome> {
        // Catches a loop that goes on too long; one that stops too early shows up as calls being
        // smaller than the script.
        if (out.calls >= script.size()) throw std::logic_error("attempted once too often");
        // The index is used before the increment: the first call reads entry 0 and leaves calls at
        // 1, so failed attempts are counted too.
        const Scripted& s = script[out.calls++];
        co_await rt::sleep(0ms);
        switch (s.kind) {
            case Scripted::Kind::success: co_return Outcome::success(s.text);
            case Scripted::Kind::retryable: co_return Outcome::retryable(s.status, s.text, s.delay);
            case Scripted::Kind::fatal: co_return Outcome::fatal(Error(s.text));
        }
        // Running off the end of a coroutine that must return a value is undefined behaviour, so
        // an out-of-range kind throws instead.
        throw std::logic_error("unreachable");
    };
    // Stores the wait and finishes at once. This closure and attempt are named locals because
    // their captures must outlive the coroutines that with_retry starts from them.
    RetrySleep sleep = [&out](std::chrono::nanoseconds d) -> rt::Task<void> {
        out.waits.push_back(d);
        co_return;
    };
    auto retrying = with_retry(config, attempt, sleep);
    out.result = co_await std::move(retrying);
    co_return out;
}

std::vector<std::string> retry_messages(const base::log::CaptureSink& sink, base::log::Level level) {
    std::vector<std::string> out;
    for (const base::log::Event& e : sink.events()) {
        if (e.target == kTarget && e.level == level) out.push_back(e.message);
    }
    return out;
}

RetryConfig with_retries(std::uint32_t n) {
    RetryConfig config;
    config.max_retries = n;
    return config;
}

TEST(WithRetry, FollowsTheScriptAndSaysWhatHappened) {
    struct Case {
        std::string name;
        RetryConfig config;
        std::vector<Scripted> script;
        std::optional<std::string> value;  // else the error text below
        std::string error;
        std::vector<std::string> warn_prefixes;
        std::vector<std::string> infos;
    };
    // Attempts are retries plus one: the default config allows 3 retries, hence "1/4" and "after 4
    // attempts". The success message counts retries instead, so one 503 followed by a value reads
    // "after 1 retries". The final failure quotes the last body, b4, not the first.
    const Case cases[] = {
        {"no retries: one request, then the summary",
         with_retries(0),
         {retry(429, "slow down")},
         std::nullopt,
         "LLM API request failed after 1 attempts. Last status: 429 Too Many Requests Body: slow down",
         {},
         {}},
        {"four 503 answers use every retry",
         RetryConfig{},
         {retry(503, "b1"), retry(503, "b2"), retry(503, "b3"), retry(503, "b4")},
         std::nullopt,
         "LLM API request failed after 4 attempts. Last status: 503 Service Unavailable Body: b4",
         {"LLM API request failed with 503 Service Unavailable (attempt 1/4), retrying in ",
          "LLM API request failed with 503 Service Unavailable (attempt 2/4), retrying in ",
          "LLM API request failed with 503 Service Unavailable (attempt 3/4), retrying in "},
         {}},
        {"a late success is reported",
         RetryConfig{},
         {retry(503, "busy"), ok("value")},
         "value",
         "",
         {"LLM API request failed with 503 Service Unavailable (attempt 1/4), retrying in "},
         {"LLM API request succeeded after 1 retries"}},
        {"a first success logs nothing", RetryConfig{}, {ok("value")}, "value", "", {}, {}},
        {"a fatal error ends at once",
         RetryConfig{},
         {fatal("OpenAI API error at http://x/v1/chat/completions (400): bad")},
         std::nullopt,
         "OpenAI API error at http://x/v1/chat/completions (400): bad",
         {},
         {}},
        {"a fatal error after retries ends there too",
         RetryConfig{},
         {retry(529, "overloaded"), fatal("HTTP request cancelled")},
         std::nullopt,
         "HTTP request cancelled",
         {"LLM API request failed with 529 <unknown status code> (attempt 1/4), retrying in "},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink for each case, built before the run, keeps one case's messages out of the
        // next.
        base::log::CaptureSink sink;
        Driven driven = run_retry(drive(c.config, c.script));
        EXPECT_EQ(driven.calls, c.script.size());
        if (c.value) {
            ASSERT_TRUE(driven.result) << driven.result.error().chain();
            EXPECT_EQ(*driven.result, *c.value);
        } else {
            ASSERT_FALSE(driven.result);
            EXPECT_EQ(driven.result.error().message(), c.error);
            // The error text stands alone, with no nested cause beneath it.
            EXPECT_FALSE(driven.result.error().cause());
        }
        std::vector<std::string> warns = retry_messages(sink, base::log::Level::warn);
        ASSERT_EQ(warns.size(), c.warn_prefixes.size());
        // One wait belongs to each warning, and the last failure has neither: four 503 answers
        // give three of both. These size checks also guard the indexing below.
        ASSERT_EQ(driven.waits.size(), c.warn_prefixes.size());
        for (std::size_t i = 0; i < warns.size(); ++i) {
            // Jitter makes the delay unpredictable, so the expected ending is rendered from the
            // wait actually requested. This also proves that the logged delay is the one slept.
            EXPECT_EQ(warns[i], c.warn_prefixes[i] + render_delay(driven.waits[i]));
        }
        EXPECT_EQ(retry_messages(sink, base::log::Level::info), c.infos);
    }
}

TEST(WithRetry, WaitsTheServersDelayElseTheBackOff) {
    // Default delays: 1000, 2000, 4000 ms, each within 25 %.
    Driven backoff = run_retry(drive(RetryConfig{}, {retry(503, ""), retry(503, ""), retry(503, ""), ok("v")}));
    ASSERT_EQ(backoff.waits.size(), 3u);
    const std::chrono::milliseconds centres[] = {1000ms, 2000ms, 4000ms};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The first wait must lie in 750 to 1250 ms, the third in 3000 to 5000 ms.
        EXPECT_GE(backoff.waits[i], centres[i] * 3 / 4);
        EXPECT_LE(backoff.waits[i], centres[i] * 5 / 4);
    }

    // A server's delay is used exactly, even above the cap.
    Driven server = run_retry(drive(RetryConfig{}, {retry(429, "", 120s), retry(429, "", 1500ms), ok("v")}));
    EXPECT_EQ(server.waits, (std::vector<std::chrono::nanoseconds>{120s, 1500ms}));

    // Base 0: retries follow at once.
    RetryConfig immediate;
    immediate.base_delay_ms = 0;
    Driven zero = run_retry(drive(immediate, {retry(500, ""), retry(502, ""), ok("v")}));
    // The sleep is still called for a zero delay, which is why two entries are recorded rather
    // than none.
    EXPECT_EQ(zero.waits, (std::vector<std::chrono::nanoseconds>{0ns, 0ns}));
}

TEST(WithRetry, SleepsOnTheRuntimeTimerByDefault) {
    RetryConfig config;
    // Keeps the real waiting short: the two back-offs are 1 ms and 2 ms, both too small for a
    // quarter of jitter.
    config.base_delay_ms = 1;
    std::size_t calls = 0;
    auto attempt = [&]() -> rt::Task<Outcome> {
        // The increment comes first, so calls 1 and 2 ask for a retry and call 3 succeeds.
        co_return ++calls < 3 ? Outcome::retryable(503, "busy") : Outcome::success("done");
    };
    Result<std::string> result = run_retry(with_retry(config, attempt));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, "done");
    EXPECT_EQ(calls, 3u);
}

TEST(RetryDelay, FollowsTheJitterFormula) {
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    auto config = [](std::uint64_t base, std::uint64_t max) {
        RetryConfig c;
        c.base_delay_ms = base;
        c.max_delay_ms = max;
        return c;
    };
    struct Case {
        RetryConfig config;
        // Counted from 0: attempt 0 waits around the base, attempt 2 around four times the base.
        std::uint32_t attempt;
        std::uint64_t subsec_nanos;
        std::chrono::nanoseconds expected;
    };
    // With c the capped back-off and j = c / 4 in whole milliseconds, the result is c - j plus a
    // remainder modulo 2j + 1. For base 1000 and 1000 ns that is 750 + 499 = 1249. The cap applies
    // before the jitter, so 30829 ms may exceed 30000. At attempt 11 an exponent of 11 would give
    // at least 1536 ms, so 1084 shows it stopped at 10.
    const Case cases[] = {
        {config(1000, 30000), 0, 0, 750ms},               // c 1000, j 250, 0 mod 501
        {config(1000, 30000), 0, 1000, 1249ms},           // 1000 mod 501 = 499
        {config(1000, 30000), 1, 0, 2424ms},              // the attempt's multiplier mixes in
        {config(1000, 30000), 2, 123456789, 3678ms},
        {config(1000, 30000), 12, 999999999, 30829ms},    // capped at 30000
        {config(1, kMax), 10, 5, 1112ms},                 // 2^10
        {config(1, kMax), 11, 5, 1084ms},                 // still 2^10: the exponent stops at 10
        {config(3, 30000), 0, 77, 3ms},                   // j = 0: no jitter
        {config(0, 30000), 3, 5, 0ms},
        {config(kMax / 2, kMax), 2, 0, std::chrono::nanoseconds::max()},  // saturates, never wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.config.base_delay_ms << " attempt " << c.attempt);
        EXPECT_EQ(retry_delay(c.config, c.attempt, std::nullopt, c.subsec_nanos), c.expected);
    }
    // The server's delay bypasses both the back-off and the jitter; the computed wait here could
    // be at most 1250 ms.
    EXPECT_EQ(retry_delay(RetryConfig{}, 0, 120s, 123), 120s);

    // Whatever the clock says, the computed wait stays within c +- 25 %.
    RetryConfig twelve = config(1000, 30000);
    for (std::uint32_t attempt = 0; attempt <= 12; ++attempt) {
        // Doubling passes the cap at attempt 5 (32000 becomes 30000), so later attempts share one
        // range. The explicit template argument is needed because the two values have different
        // types.
        const std::uint64_t c = std::min<std::uint64_t>(1000ULL << std::min(attempt, 10u), 30000);
        for (std::uint64_t nanos : {0ULL, 1ULL, 499'999'999ULL, 999'999'999ULL}) {
            auto d = retry_delay(twelve, attempt, std::nullopt, nanos);
            EXPECT_GE(d, std::chrono::milliseconds(c - c / 4));
            EXPECT_LE(d, std::chrono::milliseconds(c + c / 4));
        }
        // Without the nanoseconds argument the jitter is not fixed by the test, so only the bounds
        // can be checked.
        auto now = retry_delay(twelve, attempt, std::nullopt);
        EXPECT_GE(now, std::chrono::milliseconds(c - c / 4));
        EXPECT_LE(now, std::chrono::milliseconds(c + c / 4));
    }
}

TEST(ParseRetryAfter, AcceptsSecondsUpToFiveMinutes) {
    struct Case {
        std::optional<std::string_view> input;
        std::optional<std::chrono::nanoseconds> expected;
    };
    // Surrounding blanks, a plus sign, fractions and exponents are accepted; 300 is the last whole
    // second allowed and zero is refused. Dates, hex, trailing units, non-finite values and
    // numbers too large for a double give no delay, just like an absent value, so the caller falls
    // back to its own back-off.
    const Case cases[] = {
        {"120", 120s},
        {"1.5", 1500ms},
        {" 2e1\t", 20s},
        {"+3", 3s},
        {"300", 300s},
        {"0.25", 250ms},
        {"301", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1e400", std::nullopt},
        {"12s", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.value_or("<absent>"));
        EXPECT_EQ(parse_retry_after(c.input), c.expected);
    }
}

TEST(RetryTexts, StatusesAndDelays) {
    EXPECT_EQ(render_status(429), "429 Too Many Requests");
    EXPECT_EQ(render_status(503), "503 Service Unavailable");
    EXPECT_EQ(render_status(500), "500 Internal Server Error");
    EXPECT_EQ(render_status(200), "200 OK");
    // A code without a known reason phrase still keeps its number in the text.
    EXPECT_EQ(render_status(529), "529 <unknown status code>");
    EXPECT_EQ(render_delay(4s), "4s");
    // The largest unit that gives at least 1 is chosen and trailing zeros are dropped: 1500 ms
    // becomes 1.5s, while 750 ms stays in ms.
    EXPECT_EQ(render_delay(1500ms), "1.5s");
    EXPECT_EQ(render_delay(750ms), "750ms");
    EXPECT_EQ(render_delay(1250us), "1.25ms");
    // The two bytes are the micro sign in UTF-8. The hex escape ends before the "s" because that
    // is not a hex digit; a letter from a to f would be absorbed into it.
    EXPECT_EQ(render_delay(5us), "5\xC2\xB5s");
    EXPECT_EQ(render_delay(0ns), "0ns");
}

TEST(RetryStatuses, DefaultsAndNormalisation) {
    const RetryConfig config;
    struct Case {
        std::uint16_t status;
        bool retryable;
    };
    // Not every 5xx status is retried by default: 504 is refused while 500, 502, 503 and 529 are
    // accepted.
    const Case cases[] = {{429, true}, {500, true}, {502, true}, {503, true}, {529, true},
                          {504, false}, {400, false}, {401, false}, {200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(is_retryable_status(config, c.status), c.retryable);
    }
    RetryConfig none;
    none.retryable_statuses.clear();
    // The configured set decides: once it is empty, even 429 is no longer retried.
    EXPECT_FALSE(is_retryable_status(none, 429));

    // Values outside 100 to 999 become 500, and both ends of that range are kept. Since 500 is
    // retryable by default, a nonsensical status such as 1000 leads to a retry, as the last check
    // shows.
    EXPECT_EQ(normalize_status(1000), 500);
    EXPECT_EQ(normalize_status(99), 500);
    EXPECT_EQ(normalize_status(0), 500);
    EXPECT_EQ(normalize_status(100), 100);
    EXPECT_EQ(normalize_status(999), 999);
    EXPECT_TRUE(is_retryable_status(config, normalize_status(1000)));
}

}  // namespace
}  // namespace zelvor::core::llm
