/*
 * Runs one query over several search engines and formats the merged results as text or JSON. A
 * call settles its engine names, limits and proxy from the arguments, with the search settings in
 * the context filling the gaps, then adds every usable engine to a searcher made for that call. An
 * engine that is switched off or cannot be made is logged and left out; the call fails early only
 * when none remains. The browser pool is the one thing that calls of the same tool share and
 * change, so it sits behind a mutex.
 */
#include "core/tools/builtin/web_search_tool.h"

#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "core/tools/builtin/tool_args.h"
#include "search/proxy.h"
#include "search/search.h"
#include "search/types.h"

namespace zelvor::core::tools::builtin {
namespace {

using nlohmann::json;

constexpr std::string_view kWebSearchToolLog = "zelvor_code_core::tools::builtin::web_search";
constexpr std::uint64_t kDefaultLimit = 10;
constexpr std::uint64_t kMaxLimit = 50;
constexpr std::uint64_t kMaxTimeout = 60;

// Returns a view into `text`, so the caller must keep the underlying string alive. For "  ab " the
// first kept index is 2 and the last is 3, which gives a length of 3 - 2 + 1 = 2. Blank input
// returns early, so the second search always finds a character.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Writes the names as a JSON-like list for the error message, for example ["ddg", "wiki"], or []
// for none. dump() adds the quotes and escapes special characters within a name.
std::string list_notation(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += json(names[i]).dump();
    }
    return out + "]";
}

// The engine of this name is switched off in the settings, under this name or any other name of it.
bool disabled(const search::SearchConfig* config, const std::string& name) {
    // Without settings nothing is switched off.
    if (config == nullptr) return false;
    auto canonical = search::canonical_engine_name(name);
    for (const auto& [key, settings] : config->engines) {
        if (settings.enabled) continue;
        // The plain comparison comes first because a name without a canonical form can still match
        // its own entry. The canonical comparison below catches a different alias of the same
        // engine.
        if (key == name) return true;
        if (canonical && search::canonical_engine_name(key) == canonical) return true;
    }
    return false;
}

// Absent, or neither array nor string, gives `defaults`. An array or string is taken as the
// caller's choice even when it yields no names, so [] does not bring the defaults back and ends in
// the "No valid engines" error. Duplicates and order are kept.
std::vector<std::string> engine_list(const json& args, std::vector<std::string> defaults) {
    auto it = args.is_object() ? args.find("engines") : args.end();
    if (it == args.end()) return defaults;
    std::vector<std::string> names;
    if (it->is_array()) {
        for (const auto& item : *it) {
            // Items that are not strings are dropped without failing the call: ["ddg", 7] gives
            // just "ddg".
            if (item.is_string()) names.push_back(item.get<std::string>());
        }
        return names;
    }
    // A comma-separated string is accepted too, although the schema asks for an array. "ddg,
    // ,wiki" splits into "ddg", a blank and "wiki"; the blank is dropped and two names remain.
    // `rest` is a view of the string inside `args`, which is not changed here.
    if (it->is_string()) {
        std::string_view rest = it->get_ref<const std::string&>();
        while (true) {
            auto comma = rest.find(',');
            // On the last piece `comma` is npos, and substr(0, npos) then takes all that is left.
            // The loop must stop before remove_prefix, since npos + 1 wraps to 0 and `rest` would
            // never get shorter.
            std::string_view piece = trim(rest.substr(0, comma));
            if (!piece.empty()) names.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return names;
    }
    return defaults;
}

std::string engines_joined(const search::SearchResult& result) {
    std::string out;
    for (const auto& engine : result.engines) {
        if (!out.empty()) out += ", ";
        out += engine;
    }
    return out;
}

}  // namespace

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const {
    return "Search the web using multiple search engines. Aggregates results from multiple engines (DuckDuckGo, "
           "Wikipedia, Brave, Sogou, 360, Google, Baidu, Bing China, etc.). Supports proxy configuration for "
           "anti-crawler protection. Returns deduplicated and ranked results. Headless engines (google, baidu, "
           "bing_cn) use a browser to render JavaScript.";
}

json WebSearchTool::parameters() const {
    // The maximum of 50 results and 60 seconds stands only in the descriptions. execute lowers
    // larger values instead of refusing them, so these texts and the constants have to change
    // together.
    json properties = {
        {"query",
         {{"type", "string"}, {"description", "Required. The search query. Always provide this exact field name: 'query'."}}},
        {"engines",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Optional. List of search engines to use. Default: [\"ddg\",\"wiki\"]. Available: ddg (DuckDuckGo), "
           "brave (Brave Search), wiki (Wikipedia), sogou (Sogou), 360 / so360 (360 Search), g / google (Google, "
           "headless), baidu (Baidu, headless), bing_cn (Bing China, headless)."}}},
        {"limit",
         {{"type", "integer"}, {"description", "Optional. Maximum number of results to return. Default: 10. Maximum: 50."}}},
        {"timeout",
         {{"type", "integer"}, {"description", "Optional. Search timeout in seconds. Default: 10. Maximum: 60."}}},
        {"proxy",
         {{"type", "string"},
          {"description", "Optional. Proxy URL, for example http://127.0.0.1:8080 or socks5://127.0.0.1:1080."}}},
        {"format",
         {{"type", "string"}, {"enum", {"text", "json"}}, {"description", "Optional. Output format. Default: text."}}},
    };
    json examples = json::array({
        {{"query", "rust async runtime"}},
        {{"query", "ZELVOR Code GitHub"}, {"engines", {"ddg", "wiki"}}, {"limit", 5}, {"format", "json"}},
        {{"query", "最新新闻"}, {"engines", {"baidu", "bing_cn"}}, {"limit", 10}},
    });
    return json{{"type", "object"},
                {"additionalProperties", false},
                {"required", {"query"}},
                {"properties", std::move(properties)},
                {"examples", std::move(examples)}};
}

std::shared_ptr<search::BrowserPool> WebSearchTool::browser_pool() const {
    std::lock_guard lock(pool_mutex_);
    // The pointer is copied while the lock is held, and the caller's copy keeps the pool alive on
    // its own.
    return browser_pool_;
}

std::shared_ptr<search::BrowserPool> WebSearchTool::keep_pool(std::shared_ptr<search::BrowserPool> pool) const {
    std::lock_guard lock(pool_mutex_);
    // Test and assignment happen under one lock, so when two calls arrive together with a pool
    // each, both leave with the same one. A later pool is not kept, even if it was built from
    // different settings.
    if (!browser_pool_) browser_pool_ = std::move(pool);
    return browser_pool_;
}

rt::Task<base::Result<ToolOutput>> WebSearchTool::execute(const json& args, const ToolContext& context) const {
    // 1. Argument names (the object's keys come in ascending order).
    if (args.is_object()) {
        // This list must match the properties in parameters(): a parameter added only there would
        // be rejected here. Arguments that are not an object skip this check and fail at the
        // missing query.
        static constexpr std::string_view kKnown[] = {"query", "engines", "limit", "timeout", "proxy", "format"};
        for (const auto& [key, value] : args.items()) {
            if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) {
                co_return ToolOutput::error(fmt::format(
                    "web_search: unknown parameter '{}' - did you mean 'engines'? Use 'engines' (plural) as the field "
                    "name, not 'engine' (singular)",
                    key));
            }
        }
    }
    // 2. The query, used untrimmed from here on.
    auto query = string_arg(args, "query");
    if (!query) co_return ToolOutput::error("query parameter is required");
    // Only the test uses the trimmed text; a query of blanks is refused before any engine is set
    // up.
    if (trim(*query).empty()) co_return ToolOutput::error("query must not be empty");

    // 3. Defaults.
    const search::SearchConfig* config = context.search_config.get();
    std::vector<std::string> default_engines{"ddg", "wiki"};
    std::uint64_t default_timeout = 10;
    std::optional<search::HeadlessConfig> headless;
    if (config != nullptr) {
        // Settings replace the built-in pair instead of extending it. If they enable no engine,
        // the default list is empty, and a call that names no engines itself ends in the "No valid
        // engines" error.
        default_engines.clear();
        for (const auto& [name, settings] : config->engines) {
            if (settings.enabled) default_engines.push_back(name);
        }
        default_timeout = config->timeout;
        headless = config->headless;
    }

    // 4, 5. Engines, limit, time limit, format, proxy.
    std::vector<std::string> names = engine_list(args, std::move(default_engines));
    // A limit of 200 becomes 50; a negative or non-integer one counts as absent and gives 10.
    std::uint64_t limit = std::min(count_arg(args, "limit").value_or(kDefaultLimit), kMaxLimit);
    // The cap covers the timeout from the settings as well as the argument: 90 in the settings
    // becomes 60.
    std::uint64_t timeout = std::min(count_arg(args, "timeout").value_or(default_timeout), kMaxTimeout);
    // Only the exact value "json" selects JSON further down; any other string gives text.
    std::string format = string_arg(args, "format").value_or("text");
    std::optional<std::string> proxy_arg = string_arg(args, "proxy");

    // 6. A browser, only when a browser-driven engine is asked for and one is configured.
    std::shared_ptr<search::BrowserPool> browser;
    if (headless) {
        bool wants_browser = false;
        for (const auto& name : names) {
            auto canonical = search::canonical_engine_name(name);
            if (canonical && search::engine_needs_browser(*canonical)) wants_browser = true;
        }
        // A pool is made on each call that gets here, but keep_pool returns the one kept from the
        // first, and that is the one the engines receive.
        if (wants_browser) browser = keep_pool(search::BrowserPool::make(search::BrowserPoolConfig::from(*headless)));
    }

    // 7. The search and its engines.
    search::Search searcher;
    searcher.set_time_limit(std::chrono::seconds(timeout));
    for (const auto& name : names) {
        // Applies to names given in the call as well, so an argument cannot bring back an engine
        // that the settings switch off.
        if (disabled(config, name)) {
            base::log::debug(kWebSearchToolLog, "Skipping disabled engine: {}", name);
            continue;
        }
        auto canonical = search::canonical_engine_name(name);
        // Null covers both a name without a canonical form and an engine that make_engine does not
        // provide. `browser` may itself be null here, which is why the warning below mentions the
        // headless settings in that case. The loop goes on, so one bad name does not stop the
        // other engines.
        std::shared_ptr<search::Engine> engine =
            canonical ? search::make_engine(*canonical, options_.endpoints, browser) : nullptr;
        if (!engine) {
            if (browser) {
                base::log::warn(kWebSearchToolLog, "Unknown or unavailable search engine: {}", name);
            } else {
                base::log::warn(kWebSearchToolLog, "Unknown or unavailable search engine: {} (headless engines require headless config)",
                                name);
            }
            continue;
        }
        searcher.add_engine(std::move(engine));
    }
    // 8.
    if (searcher.engine_count() == 0) {
        // Lists the names as they were asked for, including those skipped as disabled, so the
        // caller sees which request led to nothing.
        co_return ToolOutput::error(fmt::format("No valid engines found in: {}", list_notation(names)));
    }

    // 9. The proxy carries every engine's HTTP requests (browser-driven engines use the browser's own).
    if (proxy_arg && !trim(*proxy_arg).empty()) {
        if (auto proxy = search::parse_proxy(trim(*proxy_arg))) {
            std::vector<search::ProxyConfig> proxies{*proxy};
            searcher.set_proxy_pool(search::ProxyPool::with_proxies(std::move(proxies)));
            base::log::debug(kWebSearchToolLog, "Proxy applied to the engines' requests");
        }
    }

    // 10, 11.
    auto outcome = co_await searcher.search(search::SearchQuery::make(*query));
    // Both this pointer and `found` below refer into `outcome`, which therefore has to stay in
    // place until the output has been built.
    if (auto* error = std::get_if<search::SearchError>(&outcome)) {
        co_return ToolOutput::error(fmt::format("Search failed: {}", error->message));
    }
    auto& found = std::get<search::SearchResults>(outcome);

    // 12.
    if (found.results.size() > limit) found.results.resize(limit);
    std::string errors;
    if (!found.engine_errors.empty()) {
        // The block starts with its own line break so that it can be attached to any of the
        // messages below; without engine errors it stays empty and adds nothing.
        errors = "\nEngine errors:\n";
        for (const auto& [engine, message] : found.engine_errors) errors += fmt::format("  - {}: {}\n", engine, message);
    }
    // Every engine failed: nothing was searched, so this is no empty result but a failed search.
    if (found.results.empty() && !found.engine_errors.empty() && found.engine_errors.size() >= searcher.engine_count()) {
        co_return ToolOutput::error(fmt::format("Search failed: no search engine answered{}", errors));
    }
    // With no results from two engines, one error leads here: a success with that error listed
    // after the message. Two errors would have taken the failure above.
    if (found.results.empty()) {
        co_return ToolOutput::success(fmt::format("No results found for query: \"{}\"{}", *query, errors));
    }
    // Engine errors are not part of this form; text added after the array would make the output
    // invalid JSON.
    if (format == "json") {
        json list = json::array();
        for (const auto& result : found.results) {
            json engines = json::array();
            for (const auto& engine : result.engines) engines.push_back(engine);
            // JSON has no notation for NaN or infinity, so a score that is not finite is written
            // as null.
            json item = {{"title", result.title},
                         {"url", result.url},
                         {"content", result.content},
                         {"engines", std::move(engines)},
                         {"score", std::isfinite(result.score) ? json(result.score) : json()}};
            list.push_back(std::move(item));
        }
        co_return ToolOutput::success(list.dump(2));
    }
    std::string text = fmt::format("Search results for \"{}\" ({} results, {}ms):\n\n", *query, found.results.size(),
                                   found.elapsed_ms);
    std::size_t number = 0;
    for (const auto& result : found.results) {
        text += fmt::format("{}. {}\n   URL: {}\n   {}\n   (via {})\n\n", ++number, result.title, result.url,
                            result.content, engines_joined(result));
    }
    // Partial failures are added after the results, so the reader can tell that some engines are
    // missing from the list.
    text += errors;
    co_return ToolOutput::success(std::move(text));
}

std::shared_ptr<Tool> make_web_search_tool() { return std::make_shared<WebSearchTool>(); }

// The options are fixed for the life of the tool, and its endpoints are handed to make_engine for
// every engine of every call. Each tool made here keeps its own browser pool.
std::shared_ptr<Tool> make_web_search_tool(WebSearchToolOptions options) {
    return std::make_shared<WebSearchTool>(std::move(options));
}

}  // namespace zelvor::core::tools::builtin
