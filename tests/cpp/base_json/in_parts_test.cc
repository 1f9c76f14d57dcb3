// Long arrays read in parts on several threads: the same values and the same first error as reading
// them in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/in_parts.h"
#include "base/json/json.h"
#include "base/json/parser.h"
#include "base/rt/cpus.h"

namespace zelvor::base::json {
namespace {

// Runs one long array through two codecs, InParts and the plain one, and demands equal results
// from both. Two log types with the same members differ only in the codec of their steps, and a
// shared generator builds the JSON that the tests read, write or damage before comparing the two
// sides. Two further tests look beneath the codec, at where an array is cut and at how the parts
// are spread over threads, and another holds the document parser against the free-form parser.
// Tests on the fixture are skipped with one CPU; the last test does not use it and runs anyway.
struct Step {
    std::string name;
    std::int32_t count = 0;
    std::vector<std::string> notes;
    std::optional<nlohmann::json> input;
    static constexpr auto fields = json::fields(json::required("name", &Step::name), json::required("count", &Step::count),
                                                json::with_default("notes", &Step::notes),
                                                json::optional("input", &Step::input));
    bool operator==(const Step&) const = default;
};

// Must keep the same members and field names as InOrderLog, since the tests compare the written
// text, error messages and error positions of the two. Only the codec attached to steps may
// differ.
struct InPartsLog {
    std::string id;
    std::vector<Step> steps;
    static constexpr auto fields = json::fields(json::required("id", &InPartsLog::id),
                                                json::required("steps", &InPartsLog::steps).with<InParts<Step>>());
};

// The reference side: steps has no codec attached here, so whatever this type reads or writes is
// what InPartsLog has to match.
struct InOrderLog {
    std::string id;
    std::vector<Step> steps;
    static constexpr auto fields =
        json::fields(json::required("id", &InOrderLog::id), json::required("steps", &InOrderLog::steps));
};

// Steps whose texts hold escapes of every kind, multi-byte characters and free-form inputs with
// escaped keys, pretty-printed: `n` of them make about n * 400 bytes.
std::vector<std::string> step_texts(std::size_t n) {
    std::vector<std::string> out;
    // Each text depends on its index, so a step lost, repeated or put in the wrong place shows up
    // in a comparison. The count is i % 1000, so step 7990 holds 990 and steps 2000, 5000 and 7000
    // hold 0; the damage table below relies on these values.
    for (std::size_t i = 0; i < n; ++i) {
        std::string step = "    {\n      \"name\": \"step " + std::to_string(i) +
                           R"( line\none\ttab \"quoted\" back\\slash \u00e9\ud83d\ude00 é",)" + "\n      \"count\": " +
                           std::to_string(i % 1000) + ",\n      \"notes\": [\"" + std::string(150 + i % 50, 'x') +
                           R"(", "a\/b"],)" + "\n      \"input\": {\"pa\\u0074h\": \"src/m" + std::to_string(i) +
                           R"(.py", "n": [1, -2, 3.5, true, null], "s": "\r\f\b"})" + "\n    }";
        out.push_back(std::move(step));
    }
    return out;
}

// The id comes first and steps second, which is why the tests can reach the array as members[1].
// With no steps the array holds only white space.
std::string log_text(const std::vector<std::string>& steps) {
    std::string text = "{\n  \"id\": \"log\",\n  \"steps\": [\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) text += ",\n";
        text += steps[i];
    }
    text += "\n  ]\n}";
    return text;
}

class InPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. Without it the expectations of at
        // least two parts or two threads could not be met on a single CPU.
        if (rt::available_cpus() < 2) GTEST_SKIP() << "one CPU: long arrays are read in order";
    }
};

TEST_F(InPartsTest, ALongArrayIsCutIntoPartsOfAboutEqualBytes) {
    const std::string text = log_text(step_texts(8000));  // about 3 MB
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc);
    ValueRef steps = ValueRef(doc->root().members[1].value);
    const std::vector<std::size_t> starts = detail::part_starts(steps);
    // The result holds the index of the first element of each part, not byte offsets: it is
    // compared with steps.size() below.
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts.front(), 0u);
    // Strictly rising starts, beginning at 0 and ending below the element count, mean that no part
    // is empty and no element falls outside the parts.
    for (std::size_t k = 1; k < starts.size(); ++k) EXPECT_LT(starts[k - 1], starts[k]);
    EXPECT_LT(starts.back(), steps.size());

    // Small arrays stay whole.
    const std::string small = log_text(step_texts(100));
    auto small_doc = Document::parse(small);
    ASSERT_TRUE(small_doc);
    EXPECT_EQ(detail::part_starts(ValueRef(small_doc->root().members[1].value)).size(), 1u);
}

// Parts go to a few threads, each taking the next part nobody has taken: a thread held up on its part
// leaves the rest to the others, and no more threads are started than there are CPUs.
TEST_F(InPartsTest, PartsAreSharedOutAmongAFewThreads) {
    constexpr std::size_t kParts = 32;
    std::vector<std::size_t> starts;
    // Parts of ten elements start at 0, 10, up to 310, and the total passed below is 320. Thus
    // begin / 10 is the number of a part, and the last one also ends at begin + 10.
    for (std::size_t k = 0; k < kParts; ++k) starts.push_back(k * 10);
    std::mutex mutex;
    std::condition_variable others_read;
    std::vector<int> times_read(kParts, 0);
    std::size_t read_count = 0;
    std::set<std::thread::id> threads;
    bool first_waited_out = false;
    const bool read_all = detail::read_parts(starts, kParts * 10, ReadContext(), [&](std::size_t begin, std::size_t end, ReadContext&) {
        // The callback runs on several threads, so the counters and the set are touched only under
        // this lock. The wait below releases it, which lets the other threads get in while part 0
        // is held up.
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++times_read[begin / 10];
        ++read_count;
        others_read.notify_all();
        // Part 0 has already counted itself, so the wait ends only when the other 31 parts have
        // been read too. If some of them were queued behind part 0, the count would stay below 32,
        // and the 20 seconds would run out instead of the test hanging.
        if (begin == 0) {
            first_waited_out = !others_read.wait_for(lock, std::chrono::seconds(20), [&] { return read_count == kParts; });
        }
        return end == begin + 10;
    });
    EXPECT_TRUE(read_all);
    EXPECT_FALSE(first_waited_out) << "the parts after a held-up one waited for it";
    EXPECT_EQ(times_read, std::vector<int>(kParts, 1));
    // The thread holding part 0 is blocked until the others are done, so at least one more thread
    // must have read them.
    EXPECT_GE(threads.size(), 2u);
    EXPECT_LE(threads.size(), std::min(rt::available_cpus(), detail::kMaxParts));
}

TEST_F(InPartsTest, ReadsWhatReadingInOrderReads) {
    const std::string text = log_text(step_texts(8000));
    auto parts = read<InPartsLog>(text);
    auto in_order = read<InOrderLog>(text);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_TRUE(in_order) << in_order.error().message();
    ASSERT_EQ(parts->steps.size(), 8000u);
    EXPECT_EQ(parts->steps, in_order->steps);
    EXPECT_EQ(parts->steps[7999].name, "step 7999 line\none\ttab \"quoted\" back\\slash \u00e9\U0001F600 é");
    EXPECT_EQ(parts->steps[123].input->at("path"), "src/m123.py");
    // Written back, the same text as the plain codec writes.
    EXPECT_EQ(write(*parts), write(*in_order));
}

// Written, a long array is written in parts on a few threads; the text is the plain codec's, compact
// and pretty, at every length around the one from which it is written apart, and a value too deep to
// write fails the same way.
TEST_F(InPartsTest, WritesWhatWritingInOrderWrites) {
    const std::vector<std::string> texts = step_texts(3000);
    std::vector<Step> all;
    {
        // Read with the plain codec, so that a fault in reading by parts cannot affect this test
        // of writing.
        auto read_back = read<InOrderLog>(log_text(texts));
        ASSERT_TRUE(read_back) << read_back.error().message();
        all = read_back->steps;
    }
    // 1023, 1024 and 1025 lie on both sides of 1024, and 2049 is one more than twice that. The
    // empty and one-element arrays cover the brackets and commas at the small end.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                          std::size_t{2049}, std::size_t{3000}}) {
        SCOPED_TRACE(n);
        InPartsLog parts{"log", std::vector<Step>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n))};
        InOrderLog in_order{"log", parts.steps};
        EXPECT_EQ(write(parts), write(in_order));
        EXPECT_EQ(write_pretty(parts), write_pretty(in_order));
        EXPECT_EQ(to_value(parts), to_value(in_order));
        // Inside more containers, after other items.
        std::vector<std::vector<InPartsLog>> nested{{}, {InPartsLog{"a", {}}, parts}};
        std::vector<std::vector<InOrderLog>> nested_in_order{{}, {InOrderLog{"a", {}}, in_order}};
        EXPECT_EQ(write_pretty(nested), write_pretty(nested_in_order));
    }
    InPartsLog deep{"log", all};
    nlohmann::json too_deep = nlohmann::json::array();
    // Wrapping an empty array kMaxWriteDepth times gives kMaxWriteDepth + 1 levels, too many even
    // before the containers around it are counted. It is put at step 2500 of 3000, so the error
    // arises well after the start and must still reach the caller.
    for (unsigned i = 0; i < kMaxWriteDepth; ++i) too_deep = nlohmann::json::array({too_deep});
    deep.steps[2500].input = too_deep;
    EXPECT_THROW((void)write(deep), DepthError);
    EXPECT_THROW((void)write_pretty(deep), DepthError);
}

TEST_F(InPartsTest, AFailureAnywhereGivesTheFirstErrorOfTheText) {
    const std::vector<std::string> good = step_texts(8000);
    // Replaces the first occurrence of from within one step. An empty from stands for replacing
    // the whole element.
    struct Damage {
        std::size_t step;
        std::string from, to;
    };
    struct Case {
        const char* what;
        std::vector<Damage> damage;
    };
    // The case with two errors lists step 7000 before step 2000 on purpose: the order in the text
    // decides, not the order in the table or which thread fails first. In the range case,
    // 99999999999 is above 2147483647, the largest std::int32_t.
    const Case cases[] = {
        {"type error in the first part", {{10, "\"count\": 10", "\"count\": \"10\""}}},
        {"type error in the last part", {{7990, "\"count\": 990", "\"count\": -1.5"}}},
        {"duplicate field in a middle part", {{4000, "\"notes\":", "\"name\": \"again\",\n      \"notes\":"}}},
        {"missing field", {{6000, "\"name\": \"step 6000", "\"title\": \"step 6000"}}},
        {"value out of range", {{5000, "\"count\": 0", "\"count\": 99999999999"}}},
        {"errors in two parts: the earlier one counts",
         {{7000, "\"count\": 0", "\"count\": null"}, {2000, "\"count\": 0", "\"count\": []"}}},
        {"an element that is not a record", {{3000, "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> steps = good;
        for (const Damage& d : c.damage) {
            if (d.from.empty()) {
                steps[d.step] = "    [1, 2]";
                continue;
            }
            const std::size_t at = steps[d.step].find(d.from);
            // Stops here if the generator no longer writes the expected text; replace would throw
            // on npos.
            ASSERT_NE(at, std::string::npos) << d.from;
            steps[d.step].replace(at, d.from.size(), d.to);
        }
        const std::string text = log_text(steps);
        auto parts = read<InPartsLog>(text);
        auto in_order = read<InOrderLog>(text);
        ASSERT_FALSE(in_order);
        ASSERT_FALSE(parts);
        EXPECT_EQ(parts.error().message(), in_order.error().message());
        // The position is compared as well as the message, so an error found inside a later part
        // must be reported relative to the whole text.
        EXPECT_EQ(parts.error().find<ReadError>()->position, in_order.error().find<ReadError>()->position);
    }
}

// A long text is parsed in parts from guessed element starts: the document, its positions and its
// errors are those of parsing it in order (the free-form parser reads in order, with the same errors).
TEST_F(InPartsTest, ALongTextParsedInPartsIsTheTextParsedInOrder) {
    auto records = [](std::size_t n, const std::string& indent, bool nested) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += ",\n";
            out += indent + "{\n" + indent + "  \"n\": " + std::to_string(i) + ",\n" + indent + "  \"s\": \"" +
                   std::string(300, 'a' + static_cast<char>(i % 26)) + "\\n\\u00e9\"";
            if (nested) {
                // These inner objects also follow a comma and a line break, but stand four blanks
                // deeper than the records, so they must not be taken for elements of the outer
                // array.
                out += ",\n" + indent + "  \"kids\": [\n" + indent + "    {\"k\": 1},\n" + indent + "    {\"k\": [2, {}]}\n" +
                       indent + "  ]";
            }
            out += "\n" + indent + "}";
        }
        return out;
    };
    const std::string at_depth_1 = "[\n" + records(6000, "  ", false) + "\n]";
    // The tail elements have the same indentation as the records but belong to another array, so
    // indentation alone does not prove that a guessed start is right.
    const std::string at_depth_2 = "{\n  \"id\": \"x\",\n  \"items\": [\n" + records(5000, "    ", true) +
                                   "\n  ],\n  \"tail\": [\n    {\"t\": 1},\n    {\"t\": 2}\n  ]\n}";
    // Indented as if one level up: every guess is wrong, the text is read in order.
    const std::string misindented = "{\"a\": {\"items\": [\n" + records(5000, "    ", false) + "\n]}}";
    std::string deep_late = at_depth_2;
    {
        const std::size_t at = deep_late.find("\"n\": 4900,");
        // The outer object, the items array and the record make three levels, so 124 brackets
        // reach 127 and the 125 of the next text reach 128. A part begun in the middle must count
        // the levels around it to come to the same verdict.
        deep_late.insert(at, "\"deep\": " + std::string(124, '[') + std::string(124, ']') + ", ");
    }
    std::string too_deep_late = at_depth_2;
    {
        const std::size_t at = too_deep_late.find("\"n\": 4900,");
        too_deep_late.insert(at, "\"deep\": " + std::string(125, '[') + std::string(125, ']') + ", ");
    }
    auto damaged = [&](const std::string& text, const std::string& from, const std::string& to) {
        std::string out = text;
        const std::size_t at = out.find(from);
        // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
        // that returns a string.
        EXPECT_NE(at, std::string::npos) << from;
        out.replace(at, from.size(), to);
        return out;
    };
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"records at depth 1", at_depth_1},
        {"records at depth 2 with nested arrays", at_depth_2},
        {"misindented", misindented},
        {"nesting at the limit in a late part", deep_late},
        {"nesting past the limit in a late part", too_deep_late},
        {"syntax error in a late part", damaged(at_depth_2, "\"n\": 4000,", "\"n\": 4000,,")},
        {"syntax error in the first part", damaged(at_depth_2, "\"n\": 10,", "\"n\": 1 0,")},
        {"trailing comma at the end of the array", damaged(at_depth_1, "\n  }\n]", "\n  },\n]")},
        {"the array left open", at_depth_1.substr(0, at_depth_1.size() - 2)},
        {"bad escape in a middle part", damaged(at_depth_1, "\"n\": 3000,\n    \"s\": \"", "\"n\": 3000,\n    \"s\": \"\\x")},
        {"text after the end", at_depth_2 + " x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.text.size(), std::size_t{1} << 20);  // long enough to be read in parts
        auto doc = Document::parse(c.text);
        auto in_order = parse(c.text);
        // Both must succeed or both fail; on a mismatch the message printed comes from the side
        // that failed.
        ASSERT_EQ(bool(doc), bool(in_order)) << (doc ? in_order.error().message() : doc.error().message());
        if (!doc) {
            EXPECT_EQ(doc.error().message(), in_order.error().message());
            continue;
        }
        EXPECT_EQ(ValueRef(doc->root()).to_json(), *in_order);
        // Every value stands where its text does.
        std::vector<const Node*> pending{&doc->root()};
        // Walks the tree with its own stack instead of recursion. The order of visits does not
        // matter, as each node is checked on its own.
        while (!pending.empty()) {
            const Node* n = pending.back();
            pending.pop_back();
            // The end is exclusive, so the last byte of a value is at end - 1.
            const char first = c.text[n->begin], last = c.text[n->end - 1];
            if (n->kind == NodeKind::object) {
                ASSERT_TRUE(first == '{' && last == '}') << n->begin;
                for (std::size_t i = 0; i < n->size; ++i) {
                    const Member& m = n->members[i];
                    // key_end is just past the closing quote, so the key with its quotes takes
                    // size + 2 bytes before it: for n that is three bytes. This holds because the
                    // keys in these texts have no escapes.
                    ASSERT_EQ(c.text.substr(m.key_end - m.key().size() - 2, m.key().size() + 2), "\"" + std::string(m.key()) + "\"");
                    pending.push_back(&m.value);
                }
            } else if (n->kind == NodeKind::array) {
                ASSERT_TRUE(first == '[' && last == ']') << n->begin;
                for (std::size_t i = 0; i < n->size; ++i) pending.push_back(&n->elements[i]);
            } else if (n->kind == NodeKind::string) {
                ASSERT_TRUE(first == '"' && last == '"') << n->begin;
                ASSERT_EQ(n->end - n->begin, n->boolean ? n->size + 2 : n->size + 2);
            }
        }
    }
}

TEST(InParts, ValuesNotOfATextAndNonArraysReadAsThePlainCodecDoes) {
    nlohmann::json value = {{"id", "v"}, {"steps", nlohmann::json::array()}};
    // The names alone come to 3000 * 400 bytes, about 1.2 MB, so the array is long although no
    // text lies behind it. Notes and input are left out, which also exercises the default and the
    // optional field.
    for (int i = 0; i < 3000; ++i) value["steps"].push_back({{"name", std::string(400, 'n')}, {"count", i}});
    auto parts = from_value<InPartsLog>(value);
    auto in_order = from_value<InOrderLog>(value);
    ASSERT_TRUE(parts);
    ASSERT_TRUE(in_order);
    EXPECT_EQ(parts->steps, in_order->steps);

    auto not_array = read<InPartsLog>(R"({"id": "x", "steps": {"a": 1}})");
    ASSERT_FALSE(not_array);
    // The 21 bytes before the brace of the map give the column. The message is spelled out here,
    // so it is checked without help from the plain codec.
    EXPECT_EQ(not_array.error().message(), "invalid type: map, expected a sequence at line 1 column 21");
}

}  // namespace
}  // namespace zelvor::base::json
