// search — engines that read a result page with CSS selectors, and the Wikipedia API engine.
//
// What each engine fetches and which elements of its page hold the results is data: one EngineSpec per
// engine, all of them in engines.cc. HtmlEngine<Parser> builds the engine of Parser::spec() over a page
// fetcher (plain HTTP by default, a browser for the engines whose pages need scripts).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "search/engine.h"

namespace zelvor::search {

struct EngineSpec {
    std::string_view name = {};
    double weight = 1.0;
    int timeout_seconds = 10;
    std::string_view base_url = {};      // scheme and host, no trailing "/"
    std::string_view url_template = {};  // "{base}" and "{query}" (form-encoded) are replaced
    std::string_view result = {};        // one element per result
    std::string_view title = {};         // inside a result; its text is the title
    std::string_view link = {};          // inside a result; empty: the title element
    std::string_view link_attr = "href";
    std::string_view result_url_attr = {};  // an attribute of the result element holding the real URL, tried first
    std::string_view snippet = {};       // inside a result; its text is the content
    std::string_view skip = {};          // results that also match this are dropped (ads)
    std::string_view unwrap_param = {};  // links through the engine's redirect carry the target in this parameter
};

// The results of one page of `spec`'s engine. `base_url` resolves relative links. Fails only when a
// selector of the engine spec cannot be read.
base::Result<std::vector<RawResult>> parse_results(const EngineSpec& spec, std::string_view html,
                                                   std::string_view base_url);

// The value of query parameter `name` of `url`, percent-decoded; nullopt when absent.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

class SelectorEngine : public Engine {
public:
    SelectorEngine(const EngineSpec& spec, std::shared_ptr<PageFetcher> fetcher, std::optional<std::string> base_url);
    const EngineInfo& info() const override { return info_; }
    rt::Task<base::Result<std::vector<RawResult>>> search(const SearchQuery& query,
                                                           std::optional<std::string> proxy) const override;
    // The page address for a query.
    std::string url_for(const SearchQuery& query) const;

private:
    const EngineSpec& spec_;
    std::shared_ptr<PageFetcher> fetcher_;
    std::string base_url_;
    EngineInfo info_;
};

template <typename Parser>
class HtmlEngine {
public:
    // Over plain HTTP.
    static std::shared_ptr<Engine> make(std::optional<std::string> base_url = std::nullopt) {
        return std::make_shared<SelectorEngine>(Parser::spec(), std::make_shared<HttpFetcher>(), std::move(base_url));
    }
    // Over the given fetcher (a browser for the pages that need scripts).
    static std::shared_ptr<Engine> make(std::shared_ptr<PageFetcher> fetcher,
                                        std::optional<std::string> base_url = std::nullopt) {
        return std::make_shared<SelectorEngine>(Parser::spec(), std::move(fetcher), std::move(base_url));
    }
};

struct DuckDuckGoParser { static const EngineSpec& spec(); };
struct BraveParser { static const EngineSpec& spec(); };
struct SogouParser { static const EngineSpec& spec(); };
struct So360Parser { static const EngineSpec& spec(); };
struct GoogleParser { static const EngineSpec& spec(); };
struct BaiduParser { static const EngineSpec& spec(); };
struct BingChinaParser { static const EngineSpec& spec(); };

// Wikipedia's search API (JSON), not a result page.
class Wikipedia : public Engine {
public:
    static std::shared_ptr<Engine> make(std::optional<std::string> base_url = std::nullopt);
    explicit Wikipedia(std::optional<std::string> base_url);
    const EngineInfo& info() const override { return info_; }
    rt::Task<base::Result<std::vector<RawResult>>> search(const SearchQuery& query,
                                                           std::optional<std::string> proxy) const override;
    // The results of one API answer; fails on an answer that is not the API's JSON.
    base::Result<std::vector<RawResult>> parse(std::string_view json) const;

private:
    std::string base_url_;
    EngineInfo info_;
    std::shared_ptr<HttpFetcher> fetcher_;
};

}  // namespace zelvor::search
