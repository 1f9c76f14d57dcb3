// Session queue configuration JSON, lane routing and the host's JSON forms.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/queue/config.h"
#include "core/queue/events.h"
#include "core/queue/session_lane_queue.h"

namespace zelvor::core::queue {
namespace {

TEST(SessionQueueConfigTest, DefaultIsWrittenWithAllSixteenKeys) {
    SessionQueueConfig config = SessionQueueConfig::defaults();
    // Comparing the exact text pins the key order too. Unset options appear as null and empty maps
    // as {}, so no key is dropped.
    EXPECT_EQ(write_queue_config(config, false),
              R"({"controlMaxConcurrency":2,"queryMaxConcurrency":4,"executeMaxConcurrency":2,"generateMaxConcurrency":1,)"
              R"("laneHandlers":{},"enableDlq":false,"dlqMaxSize":null,"enableMetrics":false,"enableAlerts":false,)"
              R"("defaultTimeoutMs":null,"storagePath":null,"retryPolicy":null,"rateLimit":null,"priorityBoost":null,)"
              R"("pressureThreshold":null,"laneTimeouts":{}})");
    // Leaving out the second argument selects the indented form; the 34 characters compared cover
    // the opening brace, the first setting and the indent of the next.
    std::string pretty = write_queue_config(config);
    EXPECT_EQ(pretty.substr(0, 34), "{\n  \"controlMaxConcurrency\": 2,\n  ");
    auto back = read_queue_config(pretty);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, config);
}

TEST(SessionQueueConfigTest, EverySettingRoundTrips) {
    SessionQueueConfig config;
    config.control_max_concurrency = 9;
    // Zero has to survive as a value: if it were taken for a missing key, the reader would put 12
    // here and the comparison would fail.
    config.query_max_concurrency = 0;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 5000};
    config.lane_handlers[SessionLane::Generate] = {TaskHandlerMode::Hybrid, 1};
    config.enable_dlq = true;
    config.dlq_max_size = 7;
    config.enable_metrics = true;
    config.enable_alerts = true;
    config.default_timeout_ms = 1500;
    config.storage_path = "/tmp/q";
    config.retry_policy = RetryPolicyConfig{"exponential", 5, 50, 20};
    config.rate_limit = RateLimitConfig{"per_minute", 30};
    // The deadline stays unset so that a null inside a nested object is covered as well.
    config.priority_boost = PriorityBoostConfig{"deadline", std::nullopt};
    config.pressure_threshold = 11;
    config.lane_timeouts[SessionLane::Execute] = 42;
    std::string text = write_queue_config(config);
    EXPECT_NE(text.find("\"priorityBoost\": {\n    \"strategy\": \"deadline\",\n    \"deadlineMs\": null\n  }"),
              std::string::npos)
        << text;
    auto back = read_queue_config(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, config);
    // This second trip goes through the value functions instead of the text ones, with a dump and
    // a parse in between, so both routes have to agree on the same configuration.
    auto from_value = queue_config_from_value(nlohmann::json::parse(json::dump(queue_config_to_value(config))));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, config);
}

TEST(SessionQueueConfigTest, MissingKeysTakeTheReaderDefaults) {
    auto empty = read_queue_config("{}");
    ASSERT_TRUE(empty);
    // The reader's fallbacks of 4, 12, 4 and 2 differ from the 2, 4, 2 and 1 of defaults().
    // Reading "{}" is therefore not the same as taking the defaults, and a change to one set does
    // not carry over to the other.
    EXPECT_EQ(empty->control_max_concurrency, 4u);
    EXPECT_EQ(empty->query_max_concurrency, 12u);
    EXPECT_EQ(empty->execute_max_concurrency, 4u);
    EXPECT_EQ(empty->generate_max_concurrency, 2u);
    EXPECT_TRUE(empty->lane_handlers.empty());
    EXPECT_FALSE(empty->enable_dlq || empty->enable_metrics || empty->enable_alerts);
    EXPECT_NE(*empty, SessionQueueConfig::defaults());

    // One given limit leaves the others at the reader's fallbacks, and unknown keys are ignored
    // whatever type of value they hold.
    auto query_only = read_queue_config(R"({"queryMaxConcurrency": 8, "enable_dlq": true, "other": [1]})");
    ASSERT_TRUE(query_only);
    EXPECT_EQ(query_only->control_max_concurrency, 4u);
    EXPECT_EQ(query_only->query_max_concurrency, 8u);
    EXPECT_FALSE(query_only->enable_dlq);  // snake_case keys are not ours

    auto nested = read_queue_config(R"({"retryPolicy": {"strategy": "x"}})");
    ASSERT_TRUE(nested);
    // The strategy alone is enough for a retry policy: the numbers 3 and 100 are filled in and the
    // last field stays unset.
    EXPECT_EQ(nested->retry_policy, (RetryPolicyConfig{"x", 3, 100, std::nullopt}));
}

TEST(SessionQueueConfigTest, ReadErrorsNameTheProblem) {
    struct Case {
        const char* text;
        const char* message_start;
    };
    // Lane names and handler modes must match in case, and a repeated key is an error rather than
    // the last one winning. The retry count 4294967296 is 2^32, one more than an unsigned 32-bit
    // integer can hold.
    const Case cases[] = {
        {R"({"laneHandlers": {"Query": {"mode": "External"}}})", "missing field `timeout_ms`"},
        {R"({"laneHandlers": {"query": {"mode": "External", "timeout_ms": 1}}})",
         "unknown variant `query`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
        {R"({"laneHandlers": {"Query": {"mode": "external", "timeout_ms": 1}}})", "unknown variant `external`"},
        {R"({"enableDlq": true, "enableDlq": false})", "duplicate field `enableDlq`"},
        {R"({"queryMaxConcurrency": null})", "invalid type: null, expected usize"},
        {R"({"queryMaxConcurrency": -1})", "invalid value: integer `-1`, expected usize"},
        {R"({"retryPolicy": {"strategy": "x", "maxRetries": 4294967296}})", "invalid value: integer `4294967296`"},
        {R"({"rateLimit": {"maxOperations": 3}})", "missing field `limitType`"},
        {R"({"laneTimeouts": null})", "invalid type: null, expected a map"},
        {R"({"enableMetrics": 1)", ""},  // malformed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read_queue_config(c.text);
        ASSERT_FALSE(got);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that leaves the rest of the message open. The empty prefix of the malformed case
        // matches any message, so that case checks just that reading fails.
        EXPECT_EQ(got.error().message().rfind(c.message_start, 0), 0u) << got.error().message();
    }
    // Null is accepted for the optional settings.
    auto nulls = read_queue_config(R"({"dlqMaxSize": null, "storagePath": null, "retryPolicy": null})");
    ASSERT_TRUE(nulls);
    // These settings can be unset, so null means absent; for a plain number or a map the table
    // above shows that null is an error.
    EXPECT_FALSE(nulls->dlq_max_size || nulls->storage_path || nulls->retry_policy);
}

TEST(SessionLaneTest, ReadOnlyToolsGoToQueryEverythingElseToExecute) {
    for (const char* tool : {"read", "grep", "glob", "ls", "search", "list_files", "web_fetch", "web_search"}) {
        EXPECT_EQ(from_tool_name(tool), SessionLane::Query) << tool;
    }
    // The match is on the exact name: a capital letter, a prefix around "read" or an empty name
    // all fall through to Execute.
    for (const char* tool : {"Read", "bash", "write", "edit", "git", "task", "program", "mcp__srv__read", ""}) {
        EXPECT_EQ(from_tool_name(tool), SessionLane::Execute) << tool;
    }
    EXPECT_EQ(lane_id(SessionLane::Control), "control");
    // The ids of Execute and Generate are "skill" and "prompt", not their lowercased names. Events
    // and statistics use the names while dead letters and stored commands use the ids, so the two
    // must not be mixed when comparing.
    EXPECT_EQ(lane_id(SessionLane::Execute), "skill");
    EXPECT_EQ(lane_id(SessionLane::Generate), "prompt");
    EXPECT_EQ(lane_from_id("query"), SessionLane::Query);
    // The lookup takes the id spelling, which is lower case; the JSON name "Query" finds nothing.
    EXPECT_FALSE(lane_from_id("Query"));
}

TEST(QueueJsonFormsTest, TasksStatusEventsAndMetrics) {
    ExternalTask task;
    task.task_id = "s-1";
    task.session_id = "s";
    task.lane = SessionLane::Query;
    task.command_type = "read";
    task.payload = {{"path", "a.txt"}};
    task.timeout_ms = 5000;
    EXPECT_EQ(json::write(task),
              R"({"task_id":"s-1","session_id":"s","lane":"Query","command_type":"read","payload":{"path":"a.txt"},"timeout_ms":5000})");

    LaneStatus status{SessionLane::Query, 0, 0, 4, TaskHandlerMode::Internal};
    EXPECT_EQ(json::write(status), R"({"lane":"Query","pending":0,"active":0,"max_concurrency":4,"handler_mode":"Internal"})");
    EXPECT_EQ(stats_json(SessionQueueStats{}), R"({"total_pending":0,"total_active":0,"external_pending":0,"lanes":{}})");

    // The event is a variant, and the "type" text is derived from the alternative it holds, not
    // from a field of the struct.
    SessionQueueEvent done = ExternalTaskCompletedEvent{"s-1", "s", true};
    EXPECT_EQ(json::write(done), R"({"type":"external_task_completed","task_id":"s-1","session_id":"s","success":true})");

    lane::MetricsSnapshot snap;
    // The counters go in as b then a, so the expected text also shows that keys come out sorted.
    snap.counters["b"] = 2;
    snap.counters["a"] = 1;
    // JSON has no notation for infinity; the gauge is written as 0 so that the output can still be
    // parsed.
    snap.gauges["g"] = std::numeric_limits<double>::infinity();
    lane::HistogramStats empty_histogram;
    snap.histograms["h"] = empty_histogram;
    EXPECT_EQ(json::dump(metrics_snapshot_json(snap)),
              R"({"counters":{"a":1,"b":2},"gauges":{"g":0},"histograms":{"h":{"count":0,"max":0,"mean":0.0,"min":0,)"
              R"("p50":0.0,"p90":0.0,"p95":0.0,"p99":0.0,"sum":0.0}}})");
    EXPECT_EQ(json::dump(metrics_snapshot_json(lane::MetricsSnapshot{})), R"({"counters":{},"gauges":{},"histograms":{}})");
}

}  // namespace
}  // namespace zelvor::core::queue
