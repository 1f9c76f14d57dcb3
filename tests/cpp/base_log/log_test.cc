/*
 * Checks event logging end to end: formatting, level thresholds, capture, forwarding, redaction,
 * spans and use after a fork. Most tests install a CaptureSink, emit through the level functions
 * and read back the stored events. The stderr and forwarding tests use no capture, because a
 * capture also takes events below the threshold. Sinks and thresholds are process-wide, so order
 * matters: the forwarding test silences the stderr sink and leaves forwarding off, and the test of
 * the default stderr sink has to run before it. Tests that rely on the default threshold skip
 * themselves when ZELVOR_LOG is set.
 */
#include "base/log/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/stderr_sink.h"

namespace zelvor::base::log {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Counts how often it is formatted, to prove disabled levels format nothing.
struct Counted {
    // Points at a counter owned by the test, which must outlive the logging call. Going through a
    // pointer lets the const formatter below still count.
    int* formatted;
};

}  // namespace
}  // namespace zelvor::base::log

// A specialization has to stand outside the log namespaces, hence the closing and reopening around
// it, and must come before the first call that formats a Counted. Parsing of the format spec is
// inherited from the string_view formatter.
template <>
struct fmt::formatter<zelvor::base::log::Counted> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const zelvor::base::log::Counted& c, Ctx& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace zelvor::base::log {
namespace {

// A variable that is set but empty counts as set too.
bool env_sets_level() { return std::getenv("ZELVOR_LOG") != nullptr; }

TEST(Log, CaptureKeepsLevelTargetMessageAndTypedFieldsInOrder) {
    CaptureSink capture;
    std::string tool = "read";
    // The field list comes between the format string and its arguments, so `tool` is passed twice:
    // once as a field and once to fill the first placeholder.
    warn("zelvor_code_core::llm::openai", "Failed to parse tool arguments JSON for tool '{}': {}",
         {{"tool", tool},
          {"count", -3},
          {"bytes", std::numeric_limits<std::uint64_t>::max()},
          {"ratio", 0.25},
          {"ok", false},
          {"note", "literal"}},
         tool, "EOF while parsing");

    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    EXPECT_EQ(e.level, Level::warn);
    EXPECT_EQ(e.target, "zelvor_code_core::llm::openai");
    EXPECT_EQ(e.message, "Failed to parse tool arguments JSON for tool 'read': EOF while parsing");
    ASSERT_EQ(e.fields.size(), 6u);
    std::vector<std::string> names;
    for (const auto& f : e.fields) names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"tool", "count", "bytes", "ratio", "ok", "note"}));
    // Values are compared together with their types: a plain int comes back as signed 64-bit, the
    // largest uint64 stays unsigned, and a literal comes back as text. field() gives a null
    // pointer for a name the event lacks, so it is dereferenced only for names listed above.
    EXPECT_EQ(*e.field("tool"), FieldValue(std::string("read")));
    EXPECT_EQ(*e.field("count"), FieldValue(std::int64_t{-3}));
    EXPECT_EQ(*e.field("bytes"), FieldValue(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(*e.field("ratio"), FieldValue(0.25));
    EXPECT_EQ(*e.field("ok"), FieldValue(false));
    EXPECT_EQ(*e.field("note"), FieldValue(std::string("literal")));
    EXPECT_EQ(e.field("missing"), nullptr);
}

TEST(Log, EveryLevelReachesACapture) {
    // The capture is what lets trace, debug and info through; by default they fall below the warn
    // threshold.
    CaptureSink capture;
    trace("t", "a");
    debug("t", "b {}", 1);
    info("t", "c", {{"k", 1}});
    warn("t", "d");
    error("t", "e {} {}", "x", 2);
    std::vector<std::pair<Level, std::string>> got;
    for (const auto& e : capture.events()) got.emplace_back(e.level, e.message);
    EXPECT_EQ(got, (std::vector<std::pair<Level, std::string>>{
                       {Level::trace, "a"}, {Level::debug, "b 1"}, {Level::info, "c"}, {Level::warn, "d"},
                       {Level::error, "e x 2"}}));
}

TEST(Log, DisabledLevelFormatsNothing) {
    if (env_sets_level()) GTEST_SKIP() << "ZELVOR_LOG is set; the default threshold is not in force";
    int formatted = 0;
    debug("t", "{}", Counted{&formatted});  // default threshold is warn, no capture installed
    EXPECT_FALSE(enabled(Level::debug));
    EXPECT_EQ(formatted, 0);
    {
        CaptureSink capture;
        debug("t", "{}", Counted{&formatted});
        // Installing the capture enabled debug, and the argument was formatted exactly once.
        EXPECT_EQ(formatted, 1);
        ASSERT_EQ(capture.events().size(), 1u);
        EXPECT_EQ(capture.events()[0].message, "counted");
    }
    // The capture ended with the block, so debug is disabled again and the count has to stay at 1.
    debug("t", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
}

TEST(Log, CaptureSeesOnlyWhatIsEmittedWhileInstalledFromAnyThread) {
    // Held by pointer so that it can be destroyed before `later` is created, which no block could
    // do while keeping the events in this order.
    auto outer = std::make_unique<CaptureSink>();
    info("t", "one");
    {
        CaptureSink inner;
        // Joined at once, so the event is complete before the capture is read.
        std::thread([] { info("t", "two", {{"thread", true}}); }).join();
        ASSERT_EQ(inner.events().size(), 1u);
        EXPECT_EQ(inner.events()[0].message, "two");
        inner.clear();
        EXPECT_TRUE(inner.events().empty());
    }
    info("t", "three");
    std::vector<std::string> got;
    for (const auto& e : outer->events()) got.push_back(e.message);
    // "two" is here as well: a nested capture does not hide events from the outer one, and
    // clearing the inner leaves the outer's events alone.
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    outer.reset();
    CaptureSink later;
    EXPECT_TRUE(later.events().empty());
}

TEST(LogFormat, LineHasLevelTargetMessageAndQuotedFields) {
    struct Case {
        Event event;
        std::string_view line;
    };
    // Level names are padded on the left to five characters, so " WARN" lines up with "ERROR". The
    // timestamp is not part of this text. Strings are quoted even when empty; numbers and booleans
    // are bare.
    const Case cases[] = {
        {{Level::warn, "a::b", "hello", {}}, " WARN a::b: hello"},
        {{Level::error, "t", "m", {{"n", std::int64_t{-7}}, {"u", std::uint64_t{18446744073709551615u}}}},
         "ERROR t: m n=-7 u=18446744073709551615"},
        {{Level::info, "t", "m", {{"ok", true}, {"x", 1.5}}}, " INFO t: m ok=true x=1.5"},
        // Text is quoted and escaped: a newline or a fake " k=v" cannot break the line apart.
        {{Level::debug, "t", "m", {{"s", std::string("two words")}, {"q", std::string("a\"b\nc=d")}}},
         "DEBUG t: m s=\"two words\" q=\"a\\\"b\\nc=d\""},
        {{Level::trace, "t", "m", {{"empty", std::string()}}}, "TRACE t: m empty=\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(detail::format_line(c.event), c.line);
    }
}

TEST(LogFormat, ThresholdNamesFromTheEnvironment) {
    // Numbers rise with severity from trace at 0 to error at 4, and off is 5, above them all. Case
    // and surrounding whitespace are ignored, so " info\n" gives 2, but a digit such as "3" is not
    // accepted as a name.
    const std::pair<std::string_view, std::optional<int>> cases[] = {
        {"error", 4}, {"warn", 3},  {"info", 2},        {"debug", 1},        {"trace", 0},
        {"off", 5},   {"DEBUG", 1}, {" info\n", 2},     {"", std::nullopt},  {"warning", std::nullopt},
        {"3", std::nullopt},       {"debug,x", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(detail::parse_threshold(text), want);
    }
}

TEST(LogStderr, DefaultSinkWritesOneTimestampedLine) {
    if (env_sets_level()) GTEST_SKIP() << "ZELVOR_LOG is set; the default threshold is not in force";
    CaptureStderr();
    error("zelvor::test", "boom {}", {{"n", 3}, {"path", "/tmp/x y"}}, 42);
    info("zelvor::test", "below the default threshold");
    std::string out = GetCapturedStderr();
    // regex_match must cover the whole output, so a second line from the info call would make it
    // fail.
    std::regex line(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ERROR zelvor::test: boom 42 n=3 path="/tmp/x y"\n$)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// What the forwarding sink was handed, for the tests below (a sink is a plain function).
std::mutex g_forwarded_mutex;
// Guarded by g_forwarded_mutex. It is not emptied between uses, so expected lists include the
// earlier messages.
std::vector<Event> g_forwarded;

// May run on whichever thread logs, hence the lock. It keeps a copy of the event for reading after
// the call; since it is noexcept, a failed allocation here would end the process.
void remember_forwarded(const Event& event) noexcept {
    std::lock_guard lock(g_forwarded_mutex);
    g_forwarded.push_back(event);
}

// Copies the messages out under the lock, so callers compare them without holding it.
std::vector<std::string> forwarded_messages() {
    std::lock_guard lock(g_forwarded_mutex);
    std::vector<std::string> out;
    for (const Event& e : g_forwarded) out.push_back(e.message);
    return out;
}

TEST(LogForward, SinkTakesEventsFromItsThresholdAndTheStderrSinkStops) {
    if (env_sets_level()) GTEST_SKIP() << "ZELVOR_LOG is set; the stderr sink stays";
    install_forward_sink(&remember_forwarded, static_cast<int>(Level::info));
    EXPECT_FALSE(enabled(Level::debug));
    EXPECT_TRUE(enabled(Level::info));
    CaptureStderr();
    int formatted = 0;
    debug("zelvor::test", "{}", Counted{&formatted});
    info("zelvor::test", "one {}", {{"n", 1}}, 1);
    std::thread([] { error("zelvor::test", "two"); }).join();
    // "two" is an error and would pass the stderr sink's default threshold, so empty output shows
    // that sink has stopped.
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(forwarded_messages(), (std::vector<std::string>{"one 1", "two"}));

    // The threshold can move either way after installation, without installing the sink again.
    set_forward_threshold(static_cast<int>(Level::trace));
    EXPECT_TRUE(enabled(Level::trace));
    trace("zelvor::test", "three");
    set_forward_threshold(detail::kOff);
    EXPECT_FALSE(enabled(Level::error));
    error("zelvor::test", "four");
    EXPECT_EQ(forwarded_messages(), (std::vector<std::string>{"one 1", "two", "three"}));
    // Needed because g_forwarded is read directly here. Calling forwarded_messages() after this
    // line would deadlock, as the mutex is not recursive.
    std::lock_guard lock(g_forwarded_mutex);
    EXPECT_EQ(detail::format_message(g_forwarded[0]), "one 1 n=1");
}

TEST(LogRedaction, EveryTextOfAnEventPassesEachRegisteredRedactorWhileItIsHeld) {
    CaptureSink capture;
    auto replace = [](std::string from, std::string to) {
        // Captures copies, since the returned function outlives the parameters of `replace`.
        return [from, to](std::string_view text) {
            std::string out(text);
            // The search resumes after the inserted text, so a replacement containing `from` is
            // not replaced again. In "bad key sk-123 of alice" the match is at 8 and, with "[KEY]"
            // five long, the search goes on from 13. `from` must not be empty, or the loop would
            // not end.
            for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
                out.replace(at, from.size(), to);
            }
            return out;
        };
    };
    std::shared_ptr<void> keys = keep_redacting(replace("sk-123", "[KEY]"));
    // Declared outside the block so that the registration lasts beyond it, until the reset.
    std::shared_ptr<void> names;
    {
        names = keep_redacting(replace("alice", "[NAME]"));
        warn("t", "call failed: {}", {{"error", "bad key sk-123 of alice"}, {"n", 7}}, "sk-123");
    }
    names.reset();
    warn("t", "alice sk-123");
    keys.reset();
    warn("t", "sk-123");
    // Read after both handles are gone, yet the first two events are still redacted: the text is
    // changed when it is emitted, not when it is read.
    auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "call failed: [KEY]");
    EXPECT_EQ(*events[0].field("error"), FieldValue(std::string("bad key [KEY] of [NAME]")));
    EXPECT_EQ(*events[0].field("n"), FieldValue(std::int64_t{7}));
    EXPECT_EQ(events[1].message, "alice [KEY]");
    EXPECT_EQ(events[2].message, "sk-123");
}

TEST(Span, RecordsOnlyDeclaredFields) {
    Span span("llm.call", {"zelvor.llm.prompt_tokens", "zelvor.llm.stop_reason"});
    span.record("zelvor.llm.prompt_tokens", std::uint64_t{10});
    span.record("zelvor.llm.total_tokens", std::uint64_t{30});  // not declared: skipped
    span.record("zelvor.llm.prompt_tokens", std::uint64_t{12});  // replaces
    EXPECT_EQ(span.recorded("zelvor.llm.prompt_tokens"), FieldValue(std::uint64_t{12}));
    EXPECT_EQ(span.recorded("zelvor.llm.total_tokens"), std::nullopt);
    EXPECT_EQ(span.recorded("zelvor.llm.stop_reason"), std::nullopt);  // declared, never set
    EXPECT_TRUE(span.declares("zelvor.llm.stop_reason"));
    // Names match whole; a prefix of a declared name is not declared.
    EXPECT_FALSE(span.declares("zelvor.llm"));
}

TEST(Span, CurrentSpanFollowsNestingOnTheEnteringThreadOnly) {
    EXPECT_EQ(current_span(), nullptr);
    Span outer("outer", {"a"});
    Span inner("inner", {"b"});
    {
        auto g1 = outer.enter();
        EXPECT_EQ(current_span(), &outer);
        {
            auto g2 = inner.enter();
            EXPECT_EQ(current_span(), &inner);
            // Starts as a non-null value, so the null seen afterwards can only have come from the
            // thread.
            Span* seen_elsewhere = &inner;
            std::thread([&] { seen_elsewhere = current_span(); }).join();
            EXPECT_EQ(seen_elsewhere, nullptr);
            // The telemetry pattern: record on whatever is current, skipping undeclared names.
            current_span()->record("a", 1);
            current_span()->record("b", 2);
        }
        EXPECT_EQ(current_span(), &outer);
    }
    EXPECT_EQ(current_span(), nullptr);
    // `outer` declares "a", but the record went to `inner`, which does not; a skipped field is not
    // handed up to the enclosing span.
    EXPECT_EQ(outer.recorded("a"), std::nullopt);
    EXPECT_EQ(inner.recorded("b"), FieldValue(std::int64_t{2}));
}

TEST(Fork, AChildForkedWhileOthersLogCanLogItself) {
    CaptureSink capture;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&] {
            for (int n = 1; !stop.load(); ++n) {
                debug("zelvor::test", "busy {}", n);
                // Keeps the capture from growing without limit while the threads spin.
                if (n % 1000 == 0) capture.clear();
            }
        });
    }
    int failures = 0;
    // A fork catches a lock held by another thread only by chance, so it is repeated.
    for (int round = 0; round < 20; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(10);  // a child hung on a lock taken over from another thread dies here
            // The child counts in a capture of its own, because the inherited one may already hold
            // events from the busy threads.
            CaptureSink mine;
            info("zelvor::test", "from the child");
            ::_exit(mine.events().size() == 1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by the alarm did not exit normally, so it counts as a failure just like a
        // non-zero status.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    // Must come before the joins, as the busy loops end only on this flag.
    stop.store(true);
    for (auto& t : busy) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace zelvor::base::log
