/*
 * Maps the engine names a user may write to canonical names and builds the engine for one of them.
 * Names go through canonical_engine_name first, because make_engine and engine_needs_browser
 * compare against canonical names without trimming or resolving aliases. Endpoints are looked up
 * by the same name and override the engine's default base URL.
 */
#include "search/registry.h"

#include "search/html_engine.h"

namespace zelvor::search {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

struct Alias {
    std::string_view name;
    std::string_view canonical;
};
constexpr Alias kAliases[] = {
    {"ddg", "ddg"},     {"brave", "brave"},   {"wiki", "wiki"},   {"sogou", "sogou"},     {"360", "so360"},
    {"so360", "so360"}, {"g", "google"},      {"google", "google"}, {"baidu", "baidu"},   {"bing_cn", "bing_cn"},
};

std::optional<std::string> endpoint(const EngineEndpoints& endpoints, std::string_view canonical) {
    auto it = endpoints.find(canonical);
    if (it == endpoints.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<std::string_view> canonical_engine_name(std::string_view name) {
    name = trim(name);
    // Matching is exact and case-sensitive after trimming: " g " gives "google", "Google" gives
    // nullopt.
    for (const Alias& alias : kAliases) {
        if (alias.name == name) return alias.canonical;
    }
    return std::nullopt;
}

// Keep this in step with make_engine: these are the names it handles after its check for a browser
// pool.
bool engine_needs_browser(std::string_view canonical) {
    return canonical == "google" || canonical == "baidu" || canonical == "bing_cn";
}

std::shared_ptr<Engine> make_engine(std::string_view canonical, const EngineEndpoints& endpoints,
                                    const std::shared_ptr<BrowserPool>& browser) {
    auto base = endpoint(endpoints, canonical);
    if (canonical == "ddg") return HtmlEngine<DuckDuckGoParser>::make(base);
    if (canonical == "brave") return HtmlEngine<BraveParser>::make(base);
    if (canonical == "wiki") return Wikipedia::make(base);
    if (canonical == "sogou") return HtmlEngine<SogouParser>::make(base);
    if (canonical == "so360") return HtmlEngine<So360Parser>::make(base);
    // From here on a pool is required; without one the result is null, as it is for an unknown
    // name.
    if (!browser) return nullptr;
    if (canonical == "google") {
        // The awaited selector equals `result` in GoogleParser's spec, so the two need to change
        // together.
        auto fetcher = BrowserFetcher::with_wait(browser, WaitForSelector{"div.g", std::chrono::milliseconds(5000)});
        return HtmlEngine<GoogleParser>::make(fetcher, base);
    }
    if (canonical == "baidu") {
        auto fetcher =
            BrowserFetcher::with_wait(browser, WaitForSelector{"div.c-container", std::chrono::milliseconds(5000)});
        return HtmlEngine<BaiduParser>::make(fetcher, base);
    }
    if (canonical == "bing_cn") {
        auto fetcher = BrowserFetcher::with_wait(browser, WaitDelay{std::chrono::milliseconds(2000)});
        return HtmlEngine<BingChinaParser>::make(fetcher, base);
    }
    return nullptr;
}

}  // namespace zelvor::search
