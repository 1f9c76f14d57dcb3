/*
 * Checks an error type that carries a message, a chain of contexts, a kind and an optional
 * payload, and a result type that holds either a value or such an error. Two small parsers provide
 * a call path for the propagation test: the inner one fails on a bad character, the outer one adds
 * context and passes the error on.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error/result.h"

namespace zelvor::base {
namespace {

struct Payload {
    int code;
};

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error::msg("not a digit: {}", c);
    return c - '0';
}

Result<int> sum_digits(std::string_view s) {
    int total = 0;
    // ZV_TRY yields the digit or returns the error from sum_digits at once: "1x3" adds 1, stops at
    // "x" and never looks at "3".
    for (char c : s) total += ZV_TRY(std::move(parse_digit(c)).context("Failed to sum digits"));
    return total;
}

TEST(Error, RendersOutermostChainAndRoot) {
    // Each context() call wraps what is there, so the last one added becomes message(), and
    // causes() lists the rest from the outside in.
    Error e = Error("disk full").context("Failed to write session data").context("save failed");
    EXPECT_EQ(e.message(), "save failed");
    EXPECT_EQ(e.chain(), "save failed: Failed to write session data: disk full");
    EXPECT_EQ(e.root_message(), "disk full");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"Failed to write session data", "disk full"}));
    ASSERT_TRUE(e.cause().has_value());
    EXPECT_EQ(e.cause()->message(), "Failed to write session data");
    EXPECT_FALSE(Error("leaf").cause().has_value());
}

TEST(Error, OsErrorText) {
    Error e = Error::from_errno(ENOENT);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.kind(), ErrorKind::io);
    EXPECT_EQ(e.context("open").os_error().value(), ENOENT);
}

TEST(Error, KindAndPayloadSurviveContext) {
    Error e = Error::with_payload(Payload{7}, "boom").context("outer");
    ASSERT_NE(e.find<Payload>(), nullptr);
    EXPECT_EQ(e.find<Payload>()->code, 7);
    // The lookup goes by the stored type itself; the int inside Payload does not count.
    EXPECT_EQ(e.find<int>(), nullptr);
    EXPECT_TRUE(Error::cancelled().context("run").is_cancelled());
    EXPECT_TRUE(Error::timed_out().is_timed_out());
    EXPECT_EQ(Error("x").kind(), ErrorKind::other);
}

TEST(Result, TryPropagatesWithContext) {
    auto ok = sum_digits("123");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 6);
    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "Failed to sum digits: not a digit: x");
}

TEST(Result, VoidAndContext) {
    Result<void> good = ok();
    EXPECT_TRUE(good);
    Result<void> bad = Error("inner");
    Result<void> wrapped = std::move(bad).context("outer");
    EXPECT_EQ(wrapped.error().chain(), "outer: inner");
    Result<std::string> s = std::string("v");
    // Context on a success changes nothing.
    EXPECT_EQ(std::move(s).context("unused").value(), "v");
}

}  // namespace
}  // namespace zelvor::base
