/*
 * Checks Regex against results worked out by hand: a pattern is compiled, run over a short
 * subject, and the spans, groups or replaced text are compared with a table. Apart from the
 * compile-error test, the expressions come from must_compile, so a pattern that unexpectedly fails
 * to compile is reported with its message. Spans are half-open byte ranges into the UTF-8 subject,
 * so é advances an offset by two. The last test shares one expression between threads and expects
 * what a single-threaded run found.
 */
#include "base/util/regex.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

using namespace std::string_view_literals;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Reports with ADD_FAILURE because the fatal ASSERT macros can only be used in functions that
// return void.
Regex must_compile(std::string_view pattern, RegexOptions options = {}) {
    auto re = Regex::compile(pattern, options);
    if (!re) ADD_FAILURE() << pattern << ": " << re.error().message();
    return std::move(re).value();
}

// Drops the groups and keeps plain number pairs, so a whole result list can be compared with a
// table row by ==.
Spans spans_of(const std::vector<RegexMatch>& matches) {
    Spans out;
    for (const auto& m : matches) out.emplace_back(m.span.start, m.span.end);
    return out;
}

TEST(Regex, CompileErrorsCarryTheEngineTextForThePatternAsWritten) {
    struct Case {
        std::string_view pattern;
        std::string_view message;
    };
    const Case cases[] = {
        {"(abc", "missing ): (abc"},
        {"a)", "unexpected ): a)"},
        {"[z-a]", "invalid character class range: z-a"},
        {"(a)\\1", "invalid escape sequence: \\1"},   // no back-references
        {"(?=a)", "invalid perl operator: (?="},        // no look-around
        {"a{2,1}", "invalid repetition size: {2,1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Both settings must give the same text, so whatever the option does to the expression may
        // not show up in the message.
        for (bool multiline : {false, true}) {
            auto got = Regex::compile(c.pattern, {.multiline = multiline});
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
            EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
        }
    }
    // The same text compiles as a literal.
    EXPECT_TRUE(Regex::compile("(abc", {.literal = true}));
}

TEST(Regex, OptionsChangeWhatMatches) {
    struct Case {
        std::string_view pattern;
        RegexOptions options;
        std::string_view subject;
        bool matches;
    };
    // Each option is tried on a subject that it turns from a miss into a match or back. In the é
    // row the subject is É, t in upper case, É (C3 89 for C3 A9), so folding has to work on
    // characters beyond ASCII. The last row sets multiline and literal together: ^ is then an
    // ordinary character and is found inside a^x.
    const Case cases[] = {
        {"abc", {}, "xABCx", false},
        {"abc", {.case_insensitive = true}, "xABCx", true},
        {"(?i)abc", {}, "xABCx", true},
        {"\xC3\xA9t\xC3\xA9", {.case_insensitive = true}, "\xC3\x89T\xC3\x89", true},
        {"^b$", {}, "a\nb\nc", false},
        {"^b$", {.multiline = true}, "a\nb\nc", true},
        {"a.b", {}, "a\nb", false},
        {"a.b", {.dot_nl = true}, "a\nb", true},
        {"a.b", {.literal = true}, "axb", false},
        {"a.b", {.literal = true}, "xa.bx", true},
        {"A.B", {.case_insensitive = true, .literal = true}, "a.b", true},
        {"^x", {.multiline = true, .literal = true}, "a^x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.subject));
        EXPECT_EQ(must_compile(c.pattern, c.options).is_match(c.subject), c.matches);
    }
}

TEST(Regex, SearchReportsByteOffsetsOfMatchAndGroups) {
    const Regex re = must_compile("(\\w+)@(\\w+)(\\.com)?");
    EXPECT_EQ(re.group_count(), 3);
    // The offsets below follow from the bytes: "mail " fills 0 to 4, é takes 5 and 6, the space is
    // 7, so bob is [8, 11), @ is 11 and example is [12, 19).
    const std::string_view subject = "mail \xC3\xA9 bob@example now";
    auto m = re.search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->span, (MatchSpan{8, 19}));
    EXPECT_EQ(m->span.in(subject), "bob@example");
    // groups holds the capturing groups only, so index 0 is the first parenthesis and not the
    // whole match, which is in span.
    ASSERT_EQ(m->groups.size(), 3u);
    EXPECT_EQ(m->groups[0], (MatchSpan{8, 11}));
    EXPECT_EQ(m->groups[1], (MatchSpan{12, 19}));
    EXPECT_EQ(m->groups[2], std::nullopt);  // took no part

    // A group that matched empty text is present, not absent.
    auto empty = must_compile("(a*)b").search("b");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->groups[0], (MatchSpan{0, 0}));
    // The same from a null view.
    auto from_null = must_compile("(a*)").search(std::string_view());
    ASSERT_TRUE(from_null);
    EXPECT_EQ(from_null->groups[0], (MatchSpan{0, 0}));

    EXPECT_FALSE(re.search("no address here"));
}

TEST(Regex, SearchFromAnOffsetKeepsTheTextBeforeAsContext) {
    struct Case {
        std::string_view pattern;
        RegexOptions options;
        std::string_view subject;
        std::size_t from;
        std::optional<MatchSpan> span;
    };
    // Offsets in the result still count from the start of the subject, not from the search start.
    // ^a on "aa" from 1 fails because position 1 is not the start of the text, and \ba on "ba a"
    // skips the a at 1 because a b stands before it. Starting at the end (3 of 3) can still match
    // empty text; starting past it (4) gives no match.
    const Case cases[] = {
        {"a", {}, "aXa", 1, MatchSpan{2, 3}},
        {"^a", {}, "aa", 1, std::nullopt},
        {"^a", {.multiline = true}, "x\na", 1, MatchSpan{2, 3}},
        {"\\ba", {}, "ba a", 1, MatchSpan{3, 4}},
        {"a*", {}, "aaa", 3, MatchSpan{3, 3}},
        {"a", {}, "aaa", 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " from " + std::to_string(c.from));
        auto m = must_compile(c.pattern, c.options).search(c.subject, c.from);
        // Fatal on purpose: once both sides agree, a match implies that c.span holds a value, and
        // it may be dereferenced below.
        ASSERT_EQ(m.has_value(), c.span.has_value());
        if (m) {
            EXPECT_EQ(m->span, *c.span);
        }
    }
}

TEST(Regex, FullMatchMustCoverTheWholeSubject) {
    // The shorter alternative comes first, so an ordinary search on "ab" would stop after a with
    // [0, 1). full_match has to go on to the second alternative to reach the end.
    const Regex re = must_compile("a|ab");
    auto m = re.full_match("ab");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->span, (MatchSpan{0, 2}));
    EXPECT_FALSE(re.full_match("abc"));
    EXPECT_FALSE(re.full_match("xab"));
    EXPECT_TRUE(must_compile("\\d+").full_match("123"));
    // In some engines $ also matches before a final newline; here the newline counts as uncovered
    // text.
    EXPECT_FALSE(must_compile("\\d+").full_match("123\n"));
}

TEST(Regex, FindAllAndReplaceAllAgreeOnEmptyMatches) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        Spans spans;
        std::string_view replaced;  // every match replaced by "-"
    };
    // Empty matches are the delicate part. For a* on "baaa" there is an empty match at 0 and then
    // [1, 4), but no further empty match at 4 right behind it, so the text becomes "-b-" and not
    // "-b--". An empty pattern matches once before each character and once at the end, giving
    // three matches for "ab".
    const Case cases[] = {
        {"\\d+", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}, "a-b-c-"},
        {"a*", "baaa", {{0, 0}, {1, 4}}, "-b-"},
        {"", "ab", {{0, 0}, {1, 1}, {2, 2}}, "-a-b-"},
        {"", "", {{0, 0}}, "-"},
        {"x*", "\xC3\xA9\xC3\xA9", {{0, 0}, {2, 2}, {4, 4}}, "-\xC3\xA9-\xC3\xA9-"},  // never inside é
        {"\xC3\xA9", "a\xC3\xA9\xC3\xA9", {{1, 3}, {3, 5}}, "a--"},
        {"\\p{L}+", "h\xC3\xA9llo, w\xC3\xB6rld 42", {{0, 6}, {8, 14}}, "-, - 42"},
        {"zz", "abc", {}, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.subject));
        const Regex re = must_compile(c.pattern);
        // Both calls are held to the same row, so a change in how one of them steps over empty
        // matches shows up against the other.
        EXPECT_EQ(spans_of(re.find_all(c.subject)), c.spans);
        EXPECT_EQ(re.replace_all(c.subject, "-"), c.replaced);
    }
}

TEST(Regex, ReplacementIsLiteral) {
    const Regex re = must_compile("(\\d)");
    // \1, $1 and ${1} are group references in common replacement syntaxes. The pattern has a group
    // that could be filled in, so the test would notice if any of them were expanded.
    EXPECT_EQ(re.replace_all("x1y", "\\1$1${1}\\0"), "x\\1$1${1}\\0y");
    EXPECT_EQ(must_compile("\\b\\d{3}-\\d{2}-\\d{4}\\b").replace_all("ssn 123-45-6789.", "[REDACTED:SSN]"),
              "ssn [REDACTED:SSN].");
}

TEST(Regex, ShorthandClassesAreAsciiAndPropertyClassesAreUnicode) {
    // The anchors make the class cover exactly one character, so é, two bytes long, has to be
    // taken as a whole.
    EXPECT_FALSE(must_compile("^\\w$").is_match("\xC3\xA9"));
    EXPECT_TRUE(must_compile("^\\p{L}$").is_match("\xC3\xA9"));
    EXPECT_FALSE(must_compile("\\d").is_match("\xD9\xA3"));  // ARABIC-INDIC DIGIT THREE
    EXPECT_TRUE(must_compile("\\p{Nd}").is_match("\xD9\xA3"));
    EXPECT_TRUE(must_compile("^.$").is_match("\xF0\x9F\x98\x80"));  // one character, four bytes
}

TEST(Regex, CopiesShareOneExpressionAcrossThreads) {
    const Regex re = must_compile("(\\w+)=(\\d+)");
    const Regex copy = re;  // NOLINT: copying is the point
    EXPECT_EQ(copy.pattern(), "(\\w+)=(\\d+)");
    std::string subject;
    // Builds "key0=0; key1=7; key2=14; " and so on. The "; " is matched by neither class, so each
    // entry gives exactly one match.
    for (int i = 0; i < 200; ++i) subject += "key" + std::to_string(i) + "=" + std::to_string(i * 7) + "; ";
    const Spans expected = spans_of(re.find_all(subject));
    ASSERT_EQ(expected.size(), 200u);
    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<Spans> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, which holds because the threads are joined before those
        // locals go away.
        threads.emplace_back([&, t] {
            const Regex& use = t % 2 == 0 ? re : copy;
            for (int round = 0; round < 20; ++round) results[t] = spans_of(use.find_all(subject));
        });
    }
    // The join has to come before results is read, since it is what makes the threads' writes
    // visible here.
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace zelvor::base::util
