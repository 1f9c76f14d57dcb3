// Memory items: defaults, builders, the JSON form both ways, and the relevance score.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/util/clock.h"
#include "memory/memory_item.h"

namespace zelvor::memory {
namespace {

using namespace std::chrono_literals;
using base::util::UtcTime;

// Checks how a memory item is made, changed, stored and ranked. Items start from create, pass
// through chained with_ calls, and go to JSON and back through base::json, where the written text
// is compared as a whole, so a renamed or reordered member fails here. Scoring is checked mainly
// through relevance_at, which takes the current time as an argument and so gives repeatable
// results.
TEST(MemoryItem, CreateFillsDefaults) {
    MemoryItem a = MemoryItem::create("Find ÄBC");
    MemoryItem b = MemoryItem::create("abc");
    ASSERT_EQ(a.id.size(), 36u);
    // These are the dash positions of a UUID in text form, 8-4-4-4-12 digits; the character at 14
    // is its version, and 4 means random.
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.id[pos], '-') << pos;
    EXPECT_EQ(a.id[14], '4');
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.content_lower, "find äbc");
    EXPECT_FLOAT_EQ(a.importance, 0.5f);
    EXPECT_EQ(a.memory_type, MemoryType::episodic);
    EXPECT_TRUE(a.tags.empty());
    EXPECT_TRUE(a.metadata.empty());
    EXPECT_EQ(a.access_count, 0u);
    EXPECT_FALSE(a.last_accessed.has_value());
    EXPECT_LE(std::chrono::abs(base::util::utc_now() - a.timestamp), 60s);
}

// An importance outside 0 to 1 is clamped, but one that is not finite is ignored and the earlier
// value stays. Tags are appended even when already there, while a repeated metadata key
// overwrites.
TEST(MemoryItem, Builders) {
    struct Case {
        float given;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.35f, 0.35f}, {nan, 0.8f}, {inf, 0.8f}, {-inf, 0.8f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Setting 0.8 first tells an ignored value apart from the default of 0.5: NaN must leave
        // 0.8 behind.
        MemoryItem item = MemoryItem::create("x").with_importance(0.8f).with_importance(c.given);
        EXPECT_EQ(item.importance, c.expected);
    }
    MemoryItem item = MemoryItem::create("x").with_tag("t").with_tag("t").with_metadata("k", "1").with_metadata("k", "2");
    EXPECT_EQ(item.tags, (std::vector<std::string>{"t", "t"}));
    EXPECT_EQ(item.metadata.at("k"), "2");
}

TEST(MemoryItem, WritesMembersInOrder) {
    MemoryItem item = MemoryItem::create("abc");
    item.id = "m1";
    item.timestamp = *base::util::parse_rfc3339("2025-03-01T14:05:09Z");
    EXPECT_EQ(base::json::write(item),
              R"({"id":"m1","content":"abc","timestamp":"2025-03-01T14:05:09Z","importance":0.5,"tags":[],)"
              R"("memory_type":"episodic","metadata":{},"access_count":0,"last_accessed":null})");
    // 0.35f widened to double is about 0.34999999404, so the writer has to print the float's own
    // short form, 0.35.
    item = std::move(item).with_importance(0.35f).with_tag("a").with_metadata("k", "v");
    item.memory_type = MemoryType::procedural;
    item.timestamp = *base::util::parse_rfc3339("2025-03-01T14:05:09.5Z");
    item.last_accessed = item.timestamp;
    item.access_count = 3;
    EXPECT_EQ(base::json::write_pretty(item),
              "{\n"
              "  \"id\": \"m1\",\n"
              "  \"content\": \"abc\",\n"
              "  \"timestamp\": \"2025-03-01T14:05:09.500Z\",\n"
              "  \"importance\": 0.35,\n"
              "  \"tags\": [\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"memory_type\": \"procedural\",\n"
              "  \"metadata\": {\n"
              "    \"k\": \"v\"\n"
              "  },\n"
              "  \"access_count\": 3,\n"
              "  \"last_accessed\": \"2025-03-01T14:05:09.500Z\"\n"
              "}");
}

TEST(MemoryItem, ReadsTheJsonForm) {
    // Holds the required members except timestamp and access_count, without the outer braces, so
    // that a case can add or leave out those two.
    const std::string base_members =
        R"("id":"m","content":"c","importance":1,"tags":["x"],"memory_type":"semantic","metadata":{"k":"v"})";
    struct Case {
        std::string text;
        std::string error;  // empty: must read
    };
    // Times with an offset are turned to UTC: 16:05:09+02:00 is 14:05:09Z. An unknown member such
    // as score is skipped and last_accessed may be missing or null, but a missing access_count is
    // an error. 4294967296 is 2^32, one more than a u32 holds. Variant names are case-sensitive,
    // and metadata values must be strings.
    const Case cases[] = {
        {"{" + base_members + R"(,"timestamp":"2025-03-01T16:05:09+02:00","access_count":2})", ""},
        {"{" + base_members + R"(,"timestamp":"2025-03-01T14:05:09Z","access_count":2,"score":9,"last_accessed":null})", ""},
        {"{" + base_members + R"(,"timestamp":"2025-03-01T14:05:09Z"})", "missing field `access_count`"},
        {"{" + base_members + R"(,"timestamp":"2025-03-01T14:05:09Z","access_count":-1})", "expected u32"},
        {"{" + base_members + R"(,"timestamp":"2025-03-01T14:05:09Z","access_count":4294967296})", "expected u32"},
        {"{" + base_members + R"(,"timestamp":"yesterday","access_count":2})", "RFC 3339"},
        {"{" + base_members + R"(,"timestamp":"2025-03-01T14:05:09Z","access_count":2,"id":"again"})",
         "duplicate field `id`"},
        {R"({"id":"m","content":"c","importance":0.5,"tags":[],"memory_type":"Semantic","metadata":{},)"
         R"("timestamp":"2025-03-01T14:05:09Z","access_count":0})",
         "unknown variant `Semantic`"},
        {R"({"id":"m","content":"c","importance":0.5,"tags":[],"memory_type":"semantic","metadata":{"k":1},)"
         R"("timestamp":"2025-03-01T14:05:09Z","access_count":0})",
         "invalid type: integer `1`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto item = base::json::read<MemoryItem>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(item) << item.error().chain();
            EXPECT_EQ(item->importance, 1.0f);
            EXPECT_EQ(item->memory_type, MemoryType::semantic);
            EXPECT_EQ(base::util::format_rfc3339(item->timestamp), "2025-03-01T14:05:09Z");
            EXPECT_FALSE(item->last_accessed.has_value());
            EXPECT_EQ(item->access_count, 2u);
            // Reading does not fill content_lower, so it stays empty although content is set.
            EXPECT_TRUE(item->content_lower.empty());
        } else {
            ASSERT_FALSE(item);
            EXPECT_NE(item.error().chain().find(c.error), std::string::npos) << item.error().chain();
        }
    }
}

TEST(MemoryItem, RelevanceScore) {
    UtcTime now = base::util::utc_now();
    struct Case {
        float importance;
        std::chrono::hours age;
        float expected;
    };
    // The expected values fit 0.7 * importance + 0.3 * exp(-age / 30 days): for importance 1 at 30
    // days, 0.7 + 0.3 * 0.3679 = 0.8104.
    const Case cases[] = {
        {0.5f, 0h, 0.65f},
        {1.0f, 30 * 24h, 0.8104f},
        {0.0f, 60 * 24h, 0.0406f},
        {0.5f, -30 * 24h, 1.1655f},  // from the future: recency above 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        EXPECT_NEAR(relevance_at(c.importance, now - c.age, now), c.expected, 1e-4);
    }
    // Whole seconds only: half a second of age counts as none.
    EXPECT_EQ(relevance_at(0.5f, now - 500ms, now), relevance_at(0.5f, now, now));
    // No time is passed in here; the tolerance leaves room for some 860 seconds between creation
    // and scoring.
    EXPECT_NEAR(MemoryItem::create("x").relevance_score(), 0.65f, 1e-4);
    // The far ends of the clock's span do not overflow.
    EXPECT_EQ(relevance_at(0.5f, UtcTime::min(), UtcTime::max()), 0.35f);
    // A hugely negative age drives the exponential past what a float holds, hence infinity; in the
    // opposite order it vanishes and leaves 0.7 * 0.5.
    EXPECT_TRUE(std::isinf(relevance_at(0.5f, UtcTime::max(), UtcTime::min())));
}

}  // namespace
}  // namespace zelvor::memory
