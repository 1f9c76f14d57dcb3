// search — Search: runs one query on all its engines at once and merges what they find.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/rt/task.h"
#include "search/engine.h"
#include "search/health.h"
#include "search/proxy.h"
#include "search/types.h"

namespace zelvor::search {

class Search {
public:
    Search() = default;
    explicit Search(SearchHealthConfig health) : health_(std::make_shared<HealthMonitor>(health)) {}

    // Every engine then runs under this limit instead of its own timeout.
    void set_time_limit(std::chrono::seconds limit) { time_limit_ = limit; }
    // Records the engine's built-in weight under its name (one entry per name).
    void add_engine(std::shared_ptr<const Engine> engine);
    // The engines' HTTP requests go through these proxies, one per engine request in turn.
    void set_proxy_pool(std::shared_ptr<ProxyPool> pool) { proxies_ = std::move(pool); }
    // Share a health monitor between searches (by default each search has its own).
    void set_health_monitor(std::shared_ptr<HealthMonitor> monitor) { health_ = std::move(monitor); }

    const std::map<std::string, double>& weights() const { return weights_; }
    std::size_t engine_count() const { return engines_.size(); }

    // Results merged across engines, best first. A suspended, failed or timed-out engine is listed in
    // engine_errors. The search fails only when it has no engine or every engine is suspended.
    rt::Task<std::variant<SearchResults, SearchError>> search(SearchQuery query) const;

private:
    std::vector<std::shared_ptr<const Engine>> engines_;
    std::map<std::string, double> weights_;
    std::optional<std::chrono::seconds> time_limit_;
    std::shared_ptr<ProxyPool> proxies_;
    std::shared_ptr<HealthMonitor> health_ = std::make_shared<HealthMonitor>();
};

}  // namespace zelvor::search
