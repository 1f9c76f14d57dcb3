/*
 * Checks when a failing engine is suspended and how a search reports engines that fail, are
 * suspended or run out of time. The monitor tests pass in their own time points, so they cover a
 * minute without waiting. The search tests use engines with a fixed answer whose call count shows
 * whether they were asked. A search ends either in results that carry errors by engine, or in a
 * SearchError when no engine can be asked.
 */
#include <atomic>
#include <variant>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "search/health.h"
#include "search/search.h"

namespace zelvor::search {
namespace {

using namespace std::chrono_literals;

TEST(HealthMonitor, SuspendsAfterThreeConsecutiveFailuresForSixtySeconds) {
    HealthMonitor health;  // the defaults
    auto t0 = HealthMonitor::Clock::now();
    health.record_failure("e", t0);
    health.record_failure("e", t0);
    // Two failures are still tolerated; the third one starts the suspension.
    EXPECT_TRUE(health.is_available("e", t0));
    health.record_failure("e", t0);
    EXPECT_FALSE(health.is_available("e", t0));
    EXPECT_FALSE(health.is_available("e", t0 + 59s));
    // Failures are counted by engine name, so another engine is unaffected.
    EXPECT_TRUE(health.is_available("other", t0));
    // Once the suspension has run out the engine gets a fresh run of tries.
    EXPECT_TRUE(health.is_available("e", t0 + 60s));
    // The old count must be gone once the suspension is over. If the three failures still counted,
    // the single one at 61 seconds would suspend the engine again at once.
    EXPECT_EQ(health.consecutive_failures("e"), 0u);
    health.record_failure("e", t0 + 61s);
    EXPECT_TRUE(health.is_available("e", t0 + 61s));
}

TEST(HealthMonitor, SuccessClearsTheRunAndSettingsApply) {
    // Two failures in a row suspend for five seconds. The success in between resets the count, so
    // the failure after it is again the first and the next one is the second. At exactly five
    // seconds the engine is available again.
    HealthMonitor health(SearchHealthConfig{2, 5});
    auto t0 = HealthMonitor::Clock::now();
    health.record_failure("e", t0);
    health.record_success("e");
    health.record_failure("e", t0);
    EXPECT_TRUE(health.is_available("e", t0));
    health.record_failure("e", t0);
    EXPECT_FALSE(health.is_available("e", t0 + 4s));
    EXPECT_TRUE(health.is_available("e", t0 + 5s));
}

// An engine that answers from a script and counts its calls.
class ScriptedEngine : public Engine {
public:
    // The answer is a result, so a test can pass either a list or an error. The optional delay
    // makes an engine slow enough to hit a time limit.
    ScriptedEngine(std::string name, double weight, base::Result<std::vector<RawResult>> answer,
                   std::chrono::milliseconds delay = 0ms)
        : answer_(std::move(answer)), delay_(delay) {
        info_.name = std::move(name);
        info_.weight = weight;
        info_.timeout = 5s;
    }
    const EngineInfo& info() const override { return info_; }
    rt::Task<base::Result<std::vector<RawResult>>> search(const SearchQuery& query,
                                                           std::optional<std::string> proxy) const override {
        // Counted before the sleep, so a call that is later cut off by a time limit has still been
        // recorded.
        ++calls;
        last_proxy = proxy;
        if (delay_ > 0ms) co_await rt::sleep(delay_);
        // The stored answer is copied out, so the same engine can be asked repeatedly and replies
        // the same each time.
        co_return answer_;
    }
    // Both records are mutable because search is const. The tests read them after the blocking
    // search call has returned.
    mutable std::atomic<int> calls{0};
    mutable std::optional<std::string> last_proxy;

private:
    EngineInfo info_;
    base::Result<std::vector<RawResult>> answer_;
    std::chrono::milliseconds delay_;
};

// For searches that must end in results. ASSERT macros work only in functions returning void, so
// EXPECT is used, and std::get throws if the outcome is a SearchError after all.
SearchResults run(const Search& search) {
    auto outcome = rt::block_on(search.search(SearchQuery::make("q")));
    EXPECT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<SearchResults>(*outcome));
    return std::get<SearchResults>(*outcome);
}

TEST(Search, FailingEngineIsSuspendedAfterThreeSearchesAndNotAskedAgain) {
    auto good = std::make_shared<ScriptedEngine>("good", 1.0, std::vector<RawResult>{{"https://a.example/", "A", "a"}});
    auto bad = std::make_shared<ScriptedEngine>("bad", 1.0, base::Error("HTTP status 503"));
    Search search;
    search.add_engine(good);
    search.add_engine(bad);
    // Each of these rounds still asks the bad engine and reports its own message, while the good
    // engine's result comes through untouched. The third round completes the run of failures.
    for (int i = 0; i < 3; ++i) {
        auto results = run(search);
        ASSERT_EQ(results.engine_errors.size(), 1u);
        EXPECT_EQ(results.engine_errors[0].first, "bad");
        EXPECT_EQ(results.engine_errors[0].second, "HTTP status 503");
        ASSERT_EQ(results.results.size(), 1u);
    }
    // The bad engine stays at 3 calls while the good one reaches 4. The suspended engine is still
    // listed, now with the suspension text in place of its own error.
    auto fourth = run(search);
    EXPECT_EQ(bad->calls.load(), 3);
    EXPECT_EQ(good->calls.load(), 4);
    ASSERT_EQ(fourth.engine_errors.size(), 1u);
    EXPECT_EQ(fourth.engine_errors[0].second, "engine temporarily suspended after repeated failures");
}

TEST(Search, EveryEngineSuspendedOrNoneIsAnError) {
    Search empty;
    auto none = rt::block_on(empty.search(SearchQuery::make("q")));
    ASSERT_TRUE(none.has_value());
    ASSERT_TRUE(std::holds_alternative<SearchError>(*none));

    // One failure is enough here. The first search still ends in results, though its only engine
    // failed; just the second, with nobody left to ask, is a SearchError.
    Search search(SearchHealthConfig{1, 60});
    search.add_engine(std::make_shared<ScriptedEngine>("bad", 1.0, base::Error("down")));
    run(search);
    auto after = rt::block_on(search.search(SearchQuery::make("q")));
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(std::holds_alternative<SearchError>(*after));
    EXPECT_EQ(std::get<SearchError>(*after).message, "All search engines are temporarily suspended");
}

TEST(Search, TimeLimitReplacesEngineTimeoutAndSlowEngineIsReportedTimedOut) {
    auto slow = std::make_shared<ScriptedEngine>("slow", 1.0, std::vector<RawResult>{{"https://s.example/", "S", ""}},
                                                 10000ms);
    auto fast = std::make_shared<ScriptedEngine>("fast", 2.0, std::vector<RawResult>{{"https://f.example/", "F", ""}});
    Search search;
    // The slow engine sleeps 10 seconds and its own timeout is 5, so the limit of 1 second is the
    // shortest of the three.
    search.set_time_limit(1s);
    search.add_engine(slow);
    search.add_engine(fast);
    search.set_proxy_pool(ProxyPool::with_proxies({*parse_proxy("127.0.0.1:9")}));
    auto results = run(search);
    ASSERT_EQ(results.results.size(), 1u);
    EXPECT_EQ(results.results[0].url, "https://f.example/");
    // Weight 2.0 divided by position 1; the slow engine adds nothing to the list.
    EXPECT_DOUBLE_EQ(results.results[0].score, 2.0);
    ASSERT_EQ(results.engine_errors.size(), 1u);
    EXPECT_EQ(results.engine_errors[0], std::make_pair(std::string("slow"), std::string("timed out")));
    EXPECT_LT(results.elapsed_ms, 9000u);  // cut at the limit, not left to finish
    // The pool holds a single proxy, so the order in which the engines take their turn cannot
    // change this value.
    EXPECT_EQ(fast->last_proxy, "http://127.0.0.1:9");
}

// Weights are kept by name, so the second entry falls on the first, while the engines themselves
// are both kept.
TEST(Search, SameNameTwiceKeepsOneWeightAndTwoEngines) {
    Search search;
    search.add_engine(std::make_shared<ScriptedEngine>("e", 0.7, std::vector<RawResult>{}));
    search.add_engine(std::make_shared<ScriptedEngine>("e", 0.7, std::vector<RawResult>{}));
    EXPECT_EQ(search.engine_count(), 2u);
    EXPECT_EQ(search.weights(), (std::map<std::string, double>{{"e", 0.7}}));
}

}  // namespace
}  // namespace zelvor::search
