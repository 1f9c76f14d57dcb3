/*
 * Sends one query to the available engines in parallel, waits for the launched ones and merges
 * their lists by weight. Each task carries the index of its engine, so answers that arrive in any
 * order are put back in the order the engines were added before health is recorded and aggregation
 * runs. One engine's failure ends as an entry in engine_errors and does not stop the others.
 */
#include "search/search.h"

#include <fmt/format.h>

#include "base/rt/join_set.h"
#include "base/rt/time.h"
#include "search/aggregator.h"

namespace zelvor::search {

namespace {

struct EngineOutcome {
    std::size_t index = 0;
    base::Result<std::vector<RawResult>> results = std::vector<RawResult>{};
};

rt::Task<EngineOutcome> run_engine(std::size_t index, std::shared_ptr<const Engine> engine, SearchQuery query,
                                   std::optional<std::string> proxy, std::chrono::seconds limit) {
    // Engine and query are by-value parameters, so they live in this coroutine's frame while the
    // engine's task runs.
    auto task = engine->search(query, std::move(proxy));
    EngineOutcome out;
    out.index = index;
    out.results = co_await rt::with_timeout(limit, std::move(task));
    co_return out;
}

}  // namespace

void Search::add_engine(std::shared_ptr<const Engine> engine) {
    // Read the info before the move below, which leaves `engine` null. A second engine of the same
    // name replaces the weight but still runs on its own.
    weights_[engine->info().name] = engine->info().weight;
    engines_.push_back(std::move(engine));
}

rt::Task<std::variant<SearchResults, SearchError>> Search::search(SearchQuery query) const {
    auto started = std::chrono::steady_clock::now();
    if (engines_.empty()) co_return SearchError{"No search engines configured"};

    SearchResults out;
    rt::JoinSet<EngineOutcome> running;
    std::size_t launched = 0;
    for (std::size_t i = 0; i < engines_.size(); ++i) {
        const EngineInfo& info = engines_[i]->info();
        if (!health_->is_available(info.name)) {
            out.engine_errors.emplace_back(info.name, "engine temporarily suspended after repeated failures");
            continue;
        }
        // Taken after the health check, so a suspended engine uses up no proxy turn.
        std::optional<std::string> proxy = proxies_ ? proxies_->next() : std::nullopt;
        std::chrono::seconds limit = time_limit_ ? *time_limit_ : info.timeout;
        running.spawn(run_engine(i, engines_[i], query, std::move(proxy), limit));
        ++launched;
    }
    if (launched == 0) co_return SearchError{"All search engines are temporarily suspended"};

    // A slot stays empty when its engine was skipped or its task was cancelled; the loop further
    // down then changes neither health nor errors for it.
    std::vector<std::optional<base::Result<std::vector<RawResult>>>> by_engine(engines_.size());
    while (auto next = co_await running.join_next()) {
        if (!*next) continue;  // the task itself could not finish (cancelled): nothing to report
        EngineOutcome& outcome = **next;
        by_engine[outcome.index].emplace(std::move(outcome.results));
    }

    std::vector<std::pair<std::string, std::vector<RawResult>>> lists;
    for (std::size_t i = 0; i < engines_.size(); ++i) {
        if (!by_engine[i]) continue;
        const std::string& name = engines_[i]->info().name;
        auto& result = *by_engine[i];
        if (result) {
            health_->record_success(name);
            lists.emplace_back(name, std::move(*result));
        } else {
            health_->record_failure(name);
            std::string message = result.error().is_timed_out() ? std::string("timed out") : result.error().chain();
            out.engine_errors.emplace_back(name, std::move(message));
        }
    }
    out.results = aggregate(lists, weights_);
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    co_return out;
}

}  // namespace zelvor::search
