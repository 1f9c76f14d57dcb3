// Dead-letter queue, lane storage files, local metrics, alerts and telemetry.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "lane/alerts.h"
#include "lane/dlq.h"
#include "lane/metrics.h"
#include "lane/storage.h"
#include "lane/telemetry.h"
#include "lane_test_support.h"
#include "support/temp_tree.h"

namespace zelvor::lane {
namespace {

using lane_test::run;
using testing::TempTree;

// Only the id varies between tests. failed_at is the current time, so a test that compares the
// written form has to set it first.
DeadLetter letter(std::string id) {
    return DeadLetter{std::move(id), "bash", "skill", "Command execution error: x", 4, base::util::utc_now()};
}

TEST(DeadLetterQueueTest, DropsTheOldestWhenFull) {
    // With room for two, the third push drops "a" and leaves b, c, oldest first.
    DeadLetterQueue dlq(2);
    EXPECT_TRUE(dlq.list().empty());
    dlq.push(letter("a"));
    dlq.push(letter("b"));
    dlq.push(letter("c"));
    auto ids = [](const std::vector<DeadLetter>& v) {
        std::vector<std::string> out;
        for (const auto& l : v) out.push_back(l.command_id);
        return out;
    };
    EXPECT_EQ(ids(dlq.list()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(ids(dlq.list()), (std::vector<std::string>{"b", "c"}));  // listing removes nothing

    // A capacity of 0 still keeps the newest letter: pushing b replaces a instead of leaving the
    // queue empty.
    DeadLetterQueue zero(0);
    zero.push(letter("a"));
    zero.push(letter("b"));
    EXPECT_EQ(ids(zero.list()), (std::vector<std::string>{"b"}));
}

TEST(DeadLetterQueueTest, JsonFormKeepsFieldOrder) {
    DeadLetter l = letter("id-1");
    // 1767225600500 ms is 2026-01-01T00:00:00 UTC plus 500 ms, which is why the written time ends
    // in .500Z.
    l.failed_at = base::util::from_unix_millis(1767225600500);
    EXPECT_EQ(json::write(l),
              R"({"command_id":"id-1","command_type":"bash","lane_id":"skill","error":"Command execution error: x",)"
              R"("attempts":4,"failed_at":"2026-01-01T00:00:00.500Z"})");
}

// created_at is fixed, so two calls with the same id give equal records. The round trip relies on
// this when it compares a loaded record with a fresh stored("one").
StoredCommand stored(std::string id) {
    StoredCommand c;
    c.id = std::move(id);
    c.command_type = "bash";
    c.lane_id = "skill";
    c.created_at = base::util::from_unix_millis(1767225600000);
    return c;
}

TEST(LocalStorageTest, RoundTripThroughTheFiles) {
    TempTree tree;
    // Neither "nested" nor "lanes" exists yet, so open has to create the parents as well.
    std::filesystem::path dir = tree.root() / "nested" / "lanes";
    auto storage = run(LocalStorage::open(dir)).value();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_FALSE(std::filesystem::exists(storage->commands_path()));  // written by the first change

    ASSERT_TRUE(run(storage->save_command(stored("one"))));
    ASSERT_TRUE(run(storage->save_command(stored("two"))));
    ASSERT_TRUE(run(storage->save_dead_letter(StoredDeadLetter{"x", "bash", "skill", "boom", 4,
                                                                 base::util::from_unix_millis(1767225600000)})));
    std::string text = tree.read("nested/lanes/commands.json");
    // The first 19 characters pin the two-space indent and show that "one", saved first, comes
    // first in the file.
    EXPECT_EQ(text.substr(0, 19), "[\n  {\n    \"id\": \"on");
    // stored() leaves last_attempt_at unset; an unset value is written as null, not left out.
    EXPECT_NE(text.find("\"last_attempt_at\": null"), std::string::npos);
    EXPECT_NE(text.back(), '\n');

    // Nothing but the two files: each was replaced through a temporary file that is gone.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"commands.json", "dead_letters.json"}));

    // Nothing closes or flushes the first storage before this open, so each save must have reached
    // the disk by the time it returned.
    auto reopened = run(LocalStorage::open(dir)).value();
    auto commands = run(reopened->load_commands()).value();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], stored("one"));
    auto letters = run(reopened->load_dead_letters()).value();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].attempts, 4u);

    ASSERT_TRUE(run(reopened->remove_command("one")));
    // Removing an id that was never stored succeeds, so callers need not check for it first.
    ASSERT_TRUE(run(reopened->remove_command("never-stored")));
    ASSERT_TRUE(run(reopened->remove_command("two")));
    // Removing the last command leaves an empty array in the file; only clear_all deletes the file
    // itself.
    EXPECT_EQ(tree.read("nested/lanes/commands.json"), "[]");
    ASSERT_TRUE(run(reopened->clear_all()));
    EXPECT_FALSE(std::filesystem::exists(reopened->commands_path()));
    ASSERT_TRUE(run(reopened->clear_all()));  // nothing left to delete: still fine
}

TEST(LocalStorageTest, ReadsFilesStrictlyAndSkipsBadOnes) {
    // 01:00 at offset +01:00 is midnight UTC. The record is valid, so an offset other than Z must
    // be accepted.
    const std::string record =
        R"({"id":"a","command_type":"t","lane_id":"l","payload":{},"retry_count":0,"created_at":"2026-01-01T01:00:00+01:00"})";
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> ids;  // what loads
    };
    // One bad record discards the whole file, good neighbours included. payload may be any JSON
    // value, such as 1, but has to be present. 4294967296 is 2^32, one more than an unsigned
    // 32-bit count can hold, and must not wrap to 0.
    const Case cases[] = {
        {"plain", "[" + record + "]", {"a"}},
        {"missing last_attempt_at and an extra key",
         R"([{"id":"b","command_type":"t","lane_id":"l","payload":1,"retry_count":2,"created_at":"2026-01-01T00:00:00Z","extra":true}])",
         {"b"}},
        {"one record without payload loads nothing",
         "[" + record + R"(,{"id":"c","command_type":"t","lane_id":"l","retry_count":0,"created_at":"2026-01-01T00:00:00Z"}])",
         {}},
        {"retry_count beyond 32 bits",
         R"([{"id":"d","command_type":"t","lane_id":"l","payload":{},"retry_count":4294967296,"created_at":"2026-01-01T00:00:00Z"}])",
         {}},
        {"malformed", "[{", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.write("commands.json", c.text);
        auto storage = run(LocalStorage::open(tree.root())).value();
        std::vector<std::string> ids;
        // A file that cannot be read as commands is not an error to the caller: value() succeeds
        // and the list is empty.
        std::vector<StoredCommand> loaded = run(storage->load_commands()).value();
        for (const auto& command : loaded) ids.push_back(command.id);
        EXPECT_EQ(ids, c.ids);
    }

    // When two records share an id, the later one wins and a single command is loaded.
    TempTree twice;
    twice.write("commands.json", R"([{"id":"a","command_type":"first","lane_id":"l","payload":{},"retry_count":0,"created_at":"2026-01-01T00:00:00Z"},
{"id":"a","command_type":"second","lane_id":"l","payload":{},"retry_count":0,"created_at":"2026-01-01T00:00:00Z"}])");
    auto storage = run(LocalStorage::open(twice.root())).value();
    auto commands = run(storage->load_commands()).value();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command_type, "second");
    EXPECT_EQ(base::util::format_rfc3339(commands[0].created_at), "2026-01-01T00:00:00Z");
}

TEST(LocalStorageTest, DirectoryThatCannotBeCreated) {
    TempTree tree;
    // A regular file stands where a parent directory is needed, so creation fails whatever rights
    // the test runs with.
    tree.write("file", "x");
    auto storage = run(LocalStorage::open(tree.root() / "file" / "sub"));
    ASSERT_FALSE(storage);
    // rfind with position 0 tests for a prefix. What follows is the detail of the failure, which
    // is not pinned here.
    EXPECT_EQ(storage.error().message().rfind("Failed to create storage directory: ", 0), 0u) << storage.error().message();
    EXPECT_EQ(LaneError::from_error(storage.error()).kind(), LaneError::Kind::other);
}

TEST(LocalMetricsTest, CountersGaugesAndPercentiles) {
    LocalMetrics m;
    // A counter that was never incremented has no value, which differs from a value of 0.
    EXPECT_FALSE(m.get_counter("c"));
    m.increment_counter("c", 2);
    m.increment_counter("c", 3);
    EXPECT_EQ(m.get_counter("c"), 5u);
    m.set_gauge("g", 1.5);
    // A gauge keeps the last value set, while a counter adds up: 2 + 3 gives 5 above.
    m.set_gauge("g", 2.5);
    EXPECT_EQ(m.get_gauge("g"), 2.5);

    struct Case {
        std::vector<double> samples;
        double p50, p90, p95, p99;
    };
    std::vector<double> hundred;
    // The samples go in from 100 down to 1, so the percentiles come out right only if the values
    // are sorted first.
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    // The expected values are the sorted sample at index n × p, rounded down. For the hundred
    // values p50 is index 50, which holds 51; for ten values p95 is index 9.5, taken as 9, which
    // holds 10.
    const Case cases[] = {
        {{7}, 7, 7, 7, 7},
        {{10, 3, 1, 2, 4, 5, 6, 7, 8, 9}, 6, 10, 10, 10},
        {hundred, 51, 91, 96, 100},
        {{1, 2}, 2, 2, 2, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "h" + std::to_string(n++);
        for (double v : c.samples) m.record_histogram(name, v);
        HistogramStats s = *m.get_histogram_stats(name);
        EXPECT_EQ(s.count, c.samples.size());
        // Percentiles are recorded samples, not averages between neighbours, so exact comparison
        // of doubles works.
        EXPECT_EQ(s.p50, c.p50) << name;
        EXPECT_EQ(s.p90, c.p90) << name;
        EXPECT_EQ(s.p95, c.p95) << name;
        EXPECT_EQ(s.p99, c.p99) << name;
    }
    HistogramStats one = *m.get_histogram_stats("h0");
    EXPECT_EQ(one.sum, 7);
    EXPECT_EQ(one.min, 7);
    EXPECT_EQ(one.max, 7);
    EXPECT_EQ(one.mean, 7);

    // NaN spoils the sum but compares false with everything, so min and max stay at the extremes
    // expected here, the largest and the lowest finite double.
    m.record_histogram("nan", std::nan(""));
    HistogramStats nan = *m.get_histogram_stats("nan");
    EXPECT_TRUE(std::isnan(nan.sum));
    EXPECT_EQ(nan.min, std::numeric_limits<double>::max());
    EXPECT_EQ(nan.max, -std::numeric_limits<double>::max());

    MetricsSnapshot snap = m.snapshot();
    EXPECT_EQ(snap.counters.at("c"), 5u);
    // Five histograms: h0 to h3 from the cases, and "nan".
    EXPECT_EQ(snap.histograms.size(), 5u);
    m.reset();
    snap = m.snapshot();
    EXPECT_TRUE(snap.counters.empty() && snap.gauges.empty() && snap.histograms.empty());
}

TEST(AlertManagerTest, QueueDepthSettings) {
    auto alerts = AlertManager::with_queue_depth_alerts(50, 100);
    QueueDepthAlertSetting depth = alerts->queue_depth();
    EXPECT_TRUE(depth.enabled);
    EXPECT_EQ(depth.lower, 50u);
    EXPECT_EQ(depth.higher, 100u);
    ThresholdAlertSetting second = alerts->second_threshold();
    EXPECT_FALSE(second.enabled);
    // The threshold that was not asked for is disabled, and its lower limit is one that no finite
    // value can exceed.
    EXPECT_EQ(second.lower, std::numeric_limits<double>::max());
    EXPECT_EQ(alerts->callback_count(), 0u);
}

}  // namespace
}  // namespace zelvor::lane
