// search — web meta-search over several public search engines.
// Owns: SearchQuery, SearchResult, SearchResults, the settings (SearchConfig and its parts), Engine and
//       PageFetcher interfaces, Search (parallel querying under one time limit), aggregation, engine
//       health, proxies, the HTTP fetcher, the HTML engines and the headless-browser pool.
// Not here: the web_search tool (core/tools/builtin/web_search_tool.h).
// Uses: base/rt, base/http, base/html, base/process, Boost.Beast (browser only, inside browser.cc).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelvor::search {

// One query, for the first page of results.
struct SearchQuery {
    std::string text;

    static SearchQuery make(std::string text) {
        SearchQuery query;
        query.text = std::move(text);
        return query;
    }
};

// One result, after merging: the engines that returned it and its score.
struct SearchResult {
    std::string url;
    std::string title;
    std::string content;
    std::set<std::string> engines;
    double score = 0.0;
};

// The outcome of a search: ranked results, the engines that failed (name, message), the elapsed time.
struct SearchResults {
    std::vector<SearchResult> results;
    std::vector<std::pair<std::string, std::string>> engine_errors;
    std::uint64_t elapsed_ms = 0;
};

// A search that could not run at all (no usable engine).
struct SearchError {
    std::string message;
};

struct SearchEngineConfig {
    bool enabled = true;
    double weight = 1.0;
    std::optional<std::uint64_t> timeout;  // seconds
};

struct SearchHealthConfig {
    std::uint32_t max_failures = 3;
    std::uint64_t suspend_seconds = 60;
};

enum class BrowserBackend { chrome = 0, lightpanda = 1 };

struct HeadlessConfig {
    BrowserBackend backend = BrowserBackend::chrome;
    std::optional<std::string> browser_path;
    std::optional<std::uint64_t> max_tabs;
    std::optional<std::vector<std::string>> launch_args;
    std::optional<std::string> proxy_url;
};

// The web-search settings of an agent, copied into each session's tool context.
struct SearchConfig {
    std::uint64_t timeout = 10;  // seconds
    std::optional<SearchHealthConfig> health;
    std::optional<HeadlessConfig> headless;
    // Iterated in key order: that order is the default engine order of the web_search tool.
    std::map<std::string, SearchEngineConfig> engines;
};

// The built-in settings of one engine.
struct EngineInfo {
    std::string name;
    double weight = 1.0;
    std::chrono::seconds timeout{10};
};

}  // namespace zelvor::search
