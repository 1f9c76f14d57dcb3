// core/llm — the retry policy every provider request goes through.
// Owns: RetryConfig, AttemptOutcome, with_retry (the driver), the back-off with jitter, Retry-After
// parsing, and the status and delay texts of its log events and errors.
// Not here: sending (http.h) and classifying a provider's answer (the provider clients build the
// AttemptOutcome of each attempt).
// Uses: base/rt, base/error, base/log, base/util.
//
// with_retry runs the attempt for attempt numbers 0..max_retries. Success returns the value, Fatal its
// error at once, Retryable waits (the server's Retry-After delay as given, else the computed back-off)
// and tries again; after the last Retryable the error is
// "LLM API request failed after {} attempts. Last status: {} Body: {}", carrying the last status.
// Log events (target "zelvor_code_core::retry"): warn "LLM API request failed with {} (attempt {}/{}),
// retrying in {}" before each wait, info "LLM API request succeeded after {} retries" on a late success.
// The driver itself watches no token: the wait is the RetrySleep the caller gives. The streaming calls
// give one that ends early when their token fires (stream_task.h), so the next attempt fails with the
// cancellation at once; `complete` has no token and waits the whole delay. Nothing is kept from one
// call to the next.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "base/rt/time.h"

namespace zelvor::core::llm {

struct RetryConfig {
    std::vector<std::uint16_t> retryable_statuses{429, 500, 502, 503, 529};
    std::uint64_t base_delay_ms = 1000;
    std::uint64_t max_delay_ms = 30000;  // caps the computed back-off, not a server's Retry-After
    std::uint32_t max_retries = 3;       // retries after the first attempt
};

// What one attempt reports to the driver.
template <typename T>
struct AttemptOutcome {
    struct Success {
        T value;
    };
    // The server may succeed if asked again; `delay` is the wait it asked for, if any.
    struct Retryable {
        std::uint16_t status = 0;
        std::string body;
        std::optional<std::chrono::nanoseconds> delay;
    };
    struct Fatal {
        base::Error error;
    };

    std::variant<Success, Retryable, Fatal> state;

    static AttemptOutcome success(T value) { return AttemptOutcome{Success{std::move(value)}}; }
    static AttemptOutcome retryable(std::uint16_t status, std::string body,
                                    std::optional<std::chrono::nanoseconds> delay = std::nullopt) {
        return AttemptOutcome{Retryable{status, std::move(body), delay}};
    }
    static AttemptOutcome fatal(base::Error error) { return AttemptOutcome{Fatal{std::move(error)}}; }
};

bool is_retryable_status(const RetryConfig& config, std::uint16_t status);

// Carried by the error of a call the provider answered with a status that is not 2xx (its refusal,
// or the retry summary after the last retryable one): the caller can tell a server's answer from a
// request that never got one.
struct AnsweredStatus {
    std::uint16_t status = 0;
};

// The status a provider answered the failed call with, if the error (or one of its causes) says so.
std::optional<std::uint16_t> answered_status(const base::Error& error);

// The message of the link of `error` that carries the provider's answer; nullopt when none does.
std::optional<std::string> answered_message(const base::Error& error);

// A refusal no repetition can turn into an answer: a malformed request (400), a wrong or missing key
// (401, 403), an unknown model or path (404), a request the server cannot process (422).
bool is_refusal_status(std::uint16_t status);

// A status code from 100 to 999 as it is; any other value counts as 500.
std::uint16_t normalize_status(std::uint16_t status);

// A Retry-After value in seconds ("120", "1.5", "2e1"), trimmed of white space: more than 0 and at most
// 300 seconds, rounded to the nanosecond. Anything else (an HTTP date, 0, a negative, 301, not a
// number) gives nullopt.
std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value);

// "429 Too Many Requests"; a code without a standard reason phrase: "529 <unknown status code>".
std::string render_status(std::uint16_t status);

// "4s", "1.5s", "750ms", "0ns".
std::string render_delay(std::chrono::nanoseconds delay);

// The wait before the retry that follows attempt `attempt` (0-based). A server delay is used as given.
// Otherwise c = base_delay_ms * 2^min(attempt, 10) (saturating), capped at max_delay_ms; with
// j = c / 4 the wait is c when j is 0, else c - j + ((subsec_nanos XOR attempt * 0x517CC1B727220A95)
// mod (2j + 1)) milliseconds, so it lies within c +- 25 %. `subsec_nanos` is the nanosecond part of
// the wall clock.
std::chrono::nanoseconds retry_delay(const RetryConfig& config, std::uint32_t attempt,
                                     std::optional<std::chrono::nanoseconds> server_delay,
                                     std::uint64_t subsec_nanos);
// The same with the wall clock read now.
std::chrono::nanoseconds retry_delay(const RetryConfig& config, std::uint32_t attempt,
                                     std::optional<std::chrono::nanoseconds> server_delay);

// How the driver waits between attempts; the runtime's timer unless given (the streaming calls pass
// one that their cancellation token cuts short; tests pass their own).
using RetrySleep = std::function<rt::Task<void>(std::chrono::nanoseconds)>;

namespace detail {

template <typename Task>
struct AttemptValue;
template <typename T>
struct AttemptValue<rt::Task<AttemptOutcome<T>>> {
    using type = T;
};

void log_success_after(std::uint64_t retries);
void log_retrying(std::uint16_t status, std::uint64_t attempt_number, std::uint64_t attempts,
                  std::chrono::nanoseconds delay);
base::Error retries_exhausted(std::uint64_t attempts, std::optional<std::uint16_t> last_status,
                              const std::string& last_body);

}  // namespace detail

// Runs `attempt()` (returning rt::Task<AttemptOutcome<T>>) until it succeeds, fails fatally or the
// retries are used up. `attempt` is kept for the whole call and called once per attempt.
// GCC 12: create the attempt lambda in a statement of its own, not inside the co_await expression.
template <typename Attempt, typename T = typename detail::AttemptValue<std::invoke_result_t<Attempt&>>::type>
rt::Task<base::Result<T>> with_retry(RetryConfig config, Attempt attempt, RetrySleep sleep = {}) {
    using Outcome = AttemptOutcome<T>;
    std::optional<std::uint16_t> last_status;
    std::string last_body;
    const std::uint64_t attempts = std::uint64_t{config.max_retries} + 1;
    for (std::uint64_t a = 0; a < attempts; ++a) {
        rt::Task<Outcome> pending = attempt();
        Outcome outcome = co_await std::move(pending);
        if (auto* success = std::get_if<typename Outcome::Success>(&outcome.state)) {
            if (a > 0) detail::log_success_after(a);
            co_return std::move(success->value);
        }
        if (auto* fatal = std::get_if<typename Outcome::Fatal>(&outcome.state)) co_return std::move(fatal->error);
        auto& retryable = std::get<typename Outcome::Retryable>(outcome.state);
        last_status = retryable.status;
        last_body = std::move(retryable.body);
        if (a + 1 == attempts) break;
        std::chrono::nanoseconds delay = retry_delay(config, static_cast<std::uint32_t>(a), retryable.delay);
        detail::log_retrying(retryable.status, a + 1, attempts, delay);
        if (sleep) {
            rt::Task<void> waiting = sleep(delay);
            co_await std::move(waiting);
        } else {
            co_await rt::sleep(delay);
        }
    }
    co_return detail::retries_exhausted(attempts, last_status, last_body);
}

}  // namespace zelvor::core::llm
