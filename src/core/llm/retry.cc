/*
 * Classifies the status of an answered attempt, works out how long to wait before the next one,
 * and words the resulting log events and errors. A wait comes either from a server's header value,
 * read by parse_retry_after, or from the configured back-off in retry_delay, whose three-argument
 * form reads the wall clock and hands over to the four-argument one. The final error carries its
 * status as a payload, which answered_status and answered_message later look up along the chain of
 * causes. No state is kept between calls, so the result of the four-argument retry_delay depends
 * on its arguments alone.
 */
#include "core/llm/retry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/util/duration.h"
#include "base/util/unicode.h"

namespace zelvor::core::llm {
namespace {

constexpr std::string_view kRetryLog = "zelvor_code_core::retry";
// Multiplied by the attempt number and XORed with the clock reading, so two attempts that read the
// same nanoseconds still tend to get different jitter.
constexpr std::uint64_t kJitterMultiplier = 0x517CC1B727220A95ULL;

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// Converts to nanoseconds with saturation. Up to 9223372036854 ms fit into a signed 64-bit
// nanosecond count; anything longer becomes the largest duration instead of overflowing in the
// conversion.
std::chrono::nanoseconds millis(std::uint64_t ms) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
    if (ms > kMax) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::uint64_t wall_clock_subsec_nanos() {
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // For a clock set before 1970 the remainder would be negative and turn into a huge unsigned
    // number in the cast.
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(since_epoch.count() % 1'000'000'000);
}

}  // namespace

// Exact membership in the configured list; with an empty list no status is retried.
bool is_retryable_status(const RetryConfig& config, std::uint16_t status) {
    return std::find(config.retryable_statuses.begin(), config.retryable_statuses.end(), status) !=
           config.retryable_statuses.end();
}

std::optional<std::uint16_t> answered_status(const base::Error& error) {
    if (const AnsweredStatus* answered = error.find<AnsweredStatus>()) return answered->status;
    return std::nullopt;
}

// Walks from the outermost link to its causes and stops at the first one with the payload, so
// context wrapped around the provider's answer is left out of the text.
std::optional<std::string> answered_message(const base::Error& error) {
    for (std::optional<base::Error> link = error; link; link = link->cause()) {
        if (link->payload<AnsweredStatus>()) return link->message();
    }
    return std::nullopt;
}

// Fixed codes, independent of RetryConfig: a configuration that lists 404 as retryable makes both
// this and is_retryable_status true for it.
bool is_refusal_status(std::uint16_t status) {
    return status == 400 || status == 401 || status == 403 || status == 404 || status == 422;
}

std::uint16_t normalize_status(std::uint16_t status) { return status >= 100 && status <= 999 ? status : 500; }

std::optional<std::chrono::nanoseconds> parse_retry_after(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view text = base::util::trim(*value);
    // from_chars takes no leading "+", which a decimal number may carry.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
    // The number must use up the whole text, so "120s" and an HTTP date are refused, as is
    // "1e999", which is out of range for a double.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(seconds > 0) || seconds > 300) return std::nullopt;  // NaN fails the first test
    // The 300 second limit above keeps the product at 3e11 or less, well within 64 bits. For
    // example, "1.5" gives 1500000000 ns.
    return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

std::string render_status(std::uint16_t status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string render_delay(std::chrono::nanoseconds delay) { return base::util::format_duration(delay); }

std::chrono::nanoseconds retry_delay(const RetryConfig& config, std::uint32_t attempt,
                                     std::optional<std::chrono::nanoseconds> server_delay,
                                     std::uint64_t subsec_nanos) {
    // Neither the cap nor the jitter applies here; for a delay from parse_retry_after, the only
    // bound is that function's 300 seconds.
    if (server_delay) return *server_delay;
    // The clamp keeps the factor at 1024 or less; without it, an attempt number of 64 or more
    // would be an undefined shift.
    const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint32_t>(attempt, 10);
    // Dividing first detects an overflow before it happens. The saturated product is then brought
    // down by the cap below.
    std::uint64_t capped = config.base_delay_ms > std::numeric_limits<std::uint64_t>::max() / factor
                               ? std::numeric_limits<std::uint64_t>::max()
                               : config.base_delay_ms * factor;
    capped = std::min(capped, config.max_delay_ms);
    // The cap comes before the jitter, so a wait can exceed max_delay_ms: with the default
    // settings, attempt 5 gives 32000, capped to 30000, and the wait lies between 22500 and 37500
    // ms.
    const std::uint64_t jitter = capped / 4;
    if (jitter == 0) return millis(capped);
    const std::uint64_t mix = std::uint64_t{attempt} * kJitterMultiplier;  // wraps modulo 2^64
    // The remainder runs from 0 to 2 * jitter, which centres the wait on the capped value. With
    // capped 1000, attempt 0 and 123456789 ns, mix is 0, the remainder modulo 501 is 369, and the
    // wait is 750 + 369 = 1119 ms.
    return millis(capped - jitter + ((subsec_nanos ^ mix) % (2 * jitter + 1)));
}

std::chrono::nanoseconds retry_delay(const RetryConfig& config, std::uint32_t attempt,
                                     std::optional<std::chrono::nanoseconds> server_delay) {
    return retry_delay(config, attempt, server_delay, wall_clock_subsec_nanos());
}

namespace detail {

// The driver passes its 0-based attempt index, which equals the number of failed attempts before:
// a success on the third attempt reports 2.
void log_success_after(std::uint64_t retries) {
    base::log::info(kRetryLog, "LLM API request succeeded after {} retries", retries);
}

// Here attempt_number is 1-based: with max_retries 3, the first failure is logged as attempt 1/4.
void log_retrying(std::uint16_t status, std::uint64_t attempt_number, std::uint64_t attempts,
                  std::chrono::nanoseconds delay) {
    base::log::warn(kRetryLog, "LLM API request failed with {} (attempt {}/{}), retrying in {}",
                    render_status(status), attempt_number, attempts, render_delay(delay));
}

base::Error retries_exhausted(std::uint64_t attempts, std::optional<std::uint16_t> last_status,
                              const std::string& last_body) {
    // The driver records a status for every retryable outcome, so 500 stands in only when a caller
    // passes none.
    const std::uint16_t status = last_status.value_or(500);
    return base::Error::with_payload(AnsweredStatus{status},
                                     fmt::format("LLM API request failed after {} attempts. Last status: {} Body: {}",
                                                 attempts, render_status(status), last_body));
}

}  // namespace detail
}  // namespace zelvor::core::llm
