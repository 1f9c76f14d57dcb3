/*
 * Turns a query into a list of results, either by running CSS selectors over a fetched HTML page
 * or by reading the JSON of Wikipedia's search API. Both engines follow the same path: build the
 * address from the base URL and the form-encoded query, await the fetcher, then hand the body to a
 * parser that does no I/O. Fetch errors are returned unchanged. Single entries that lack a usable
 * title or address are skipped, while a bad selector or a wrongly shaped JSON answer fails the
 * whole search.
 */
#include "search/html_engine.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/html/document.h"
#include "base/html/selector.h"

namespace zelvor::search {

namespace {

// A space is held back until the next visible character arrives, which drops leading and trailing
// runs: "  a \n b " gives "a b". Other bytes, UTF-8 included, pass through unchanged.
std::string collapse_space(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
            space = !out.empty();
        } else {
            if (space) out.push_back(' ');
            space = false;
            out.push_back(c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes are kept as they stand rather than rejected: "a%2Fb+c" gives "a/b c", while
// "100%" and "%zz" come out unchanged.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "//" has to be tested before "/", or "//a.org/x" would be glued to the base. Other relative
// forms such as "page.html" are returned as they are, and parse_results then drops them because
// they are not web addresses.
std::string absolute(std::string_view link, std::string_view base) {
    if (link.starts_with("//")) return "https:" + std::string(link);
    if (link.starts_with("/")) return std::string(base) + std::string(link);
    return std::string(link);
}

bool is_web_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

struct CompiledSpec {
    base::html::Selector result, title, snippet;
    std::optional<base::html::Selector> link, skip;
};

// Stops at the first selector that does not parse. An empty `link` or `skip` means the spec does
// not use it, so it is left unset instead of being parsed.
base::Result<CompiledSpec> compile(const EngineSpec& spec) {
    auto result = base::html::Selector::parse(spec.result);
    if (!result) return result.error();
    auto title = base::html::Selector::parse(spec.title);
    if (!title) return title.error();
    auto snippet = base::html::Selector::parse(spec.snippet);
    if (!snippet) return snippet.error();
    CompiledSpec out{std::move(*result), std::move(*title), std::move(*snippet), std::nullopt, std::nullopt};
    if (!spec.link.empty()) {
        auto link = base::html::Selector::parse(spec.link);
        if (!link) return link.error();
        out.link.emplace(std::move(*link));
    }
    if (!spec.skip.empty()) {
        auto skip = base::html::Selector::parse(spec.skip);
        if (!skip) return skip.error();
        out.skip.emplace(std::move(*skip));
    }
    return out;
}

// The walk starts at the parent because the node itself already matches `result` when
// parse_results calls this; starting at the node would discard all results.
bool inside_match(const base::html::Selector& selector, base::html::Node node) {
    for (base::html::Node up = node.parent(); up && up.is_element(); up = up.parent()) {
        if (selector.matches(up)) return true;
    }
    return false;
}

}  // namespace

// The first parameter with the name wins, and names are compared without decoding. The fragment is
// cut off first, so in "?a=1#&b=2" there is no `b`. A bare "?a" yields an empty string, which
// differs from nullopt.
std::optional<std::string> query_param(std::string_view url, std::string_view name) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(q + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

base::Result<std::vector<RawResult>> parse_results(const EngineSpec& spec, std::string_view html,
                                                   std::string_view base_url) {
    auto selectors = compile(spec);
    if (!selectors) return selectors.error().context(fmt::format("{}: bad selector", spec.name));
    auto document = base::html::Document::parse(html);
    if (!document) return document.error();

    std::vector<RawResult> out;
    for (base::html::Node item : selectors->result.select_all(document->root())) {
        if (selectors->skip && selectors->skip->matches(item)) continue;
        if (inside_match(selectors->result, item)) continue;  // a block nested in a result is part of it
        base::html::Node title = selectors->title.select_first(item);
        if (!title) continue;
        // Without a `link` selector the title element supplies the address, so `title` must then
        // match an element that carries the link attribute.
        base::html::Node link = selectors->link ? selectors->link->select_first(item) : title;
        std::string url;
        if (!spec.result_url_attr.empty()) {
            if (auto v = item.attr(spec.result_url_attr)) url = std::string(*v);
        }
        // Reached when the spec names no attribute on the result element, or when that attribute
        // is missing or empty.
        if (url.empty() && link) {
            auto v = link.attr(spec.link_attr);
            if (!v && spec.link_attr != "href") v = link.attr("href");
            if (v) url = std::string(*v);
        }
        if (url.empty()) continue;
        url = absolute(url, base_url);
        if (!spec.unwrap_param.empty()) {
            // Unwrapping runs after the link was made absolute, and the target replaces it only if
            // it is itself a web address. Otherwise the redirect link is kept, so the result is
            // not lost.
            if (auto target = query_param(url, spec.unwrap_param); target && is_web_url(*target)) url = *target;
        }
        // Drops what could not be resolved, such as "javascript:" links and page-relative paths.
        if (!is_web_url(url)) continue;
        RawResult result;
        result.url = std::move(url);
        result.title = collapse_space(title.text_content());
        if (base::html::Node snippet = selectors->snippet.select_first(item)) {
            result.content = collapse_space(snippet.text_content());
        }
        if (result.title.empty()) continue;
        out.push_back(std::move(result));
    }
    return out;
}

// spec_ is a reference, so the spec must outlive the engine; the ones in engines.cc are statics. A
// given base_url replaces the spec's own both in the page address and when relative links are
// resolved.
SelectorEngine::SelectorEngine(const EngineSpec& spec, std::shared_ptr<PageFetcher> fetcher,
                               std::optional<std::string> base_url)
    : spec_(spec), fetcher_(std::move(fetcher)), base_url_(base_url ? *base_url : std::string(spec.base_url)) {
    info_.name = std::string(spec.name);
    info_.weight = spec.weight;
    info_.timeout = std::chrono::seconds(spec.timeout_seconds);
}

std::string SelectorEngine::url_for(const SearchQuery& query) const {
    std::string url(spec_.url_template);
    auto replace = [&url](std::string_view key, const std::string& value) {
        if (auto at = url.find(key); at != std::string::npos) url.replace(at, key.size(), value);
    };
    replace("{base}", base_url_);
    replace("{query}", form_encode(query.text));
    return url;
}

rt::Task<base::Result<std::vector<RawResult>>> SelectorEngine::search(const SearchQuery& query,
                                                                       std::optional<std::string> proxy) const {
    std::string url = url_for(query);
    auto page = co_await fetcher_->fetch(std::move(url), std::move(proxy));
    if (!page) co_return page.error();
    co_return parse_results(spec_, *page, base_url_);
}

namespace {
constexpr std::string_view kWikipediaBase = "https://en.wikipedia.org";

// The API's snippets mark the matched words with <span> tags: drop every tag and decode the few
// entities it writes.
std::string strip_tags(std::string_view html) {
    // Tags go before entities are decoded; the other way round, an escaped "&lt;b&gt;" would turn
    // into a tag and vanish instead of staying visible as "<b>".
    std::string text;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) text.push_back(c);
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#039;", '\''}, {"&#39;", '\''}};
        bool replaced = false;
        if (text[i] == '&') {
            for (auto [entity, c] : kEntities) {
                if (std::string_view(text).substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    // The loop's own ++i steps over the entity's last character. Output is not
                    // scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
                    i += entity.size() - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(text[i]);
    }
    return collapse_space(out);
}

// Spaces become underscores before encoding, since form_encode would write "+", which in a path is
// a literal plus sign. "C++ (x)" gives "C%2B%2B_%28x%29".
std::string title_path(std::string_view title) {
    std::string path;
    for (char c : title) path.push_back(c == ' ' ? '_' : c);
    return form_encode(path);
}
}  // namespace

std::shared_ptr<Engine> Wikipedia::make(std::optional<std::string> base_url) {
    return std::make_shared<Wikipedia>(std::move(base_url));
}

Wikipedia::Wikipedia(std::optional<std::string> base_url)
    : base_url_(base_url ? *base_url : std::string(kWikipediaBase)), fetcher_(std::make_shared<HttpFetcher>()) {
    info_.name = "wikipedia";
    info_.weight = 0.8;
    info_.timeout = std::chrono::seconds(10);
}

base::Result<std::vector<RawResult>> Wikipedia::parse(std::string_view json) const {
    // The final `false` turns exceptions off, so bad JSON arrives as a discarded value and is
    // reported as an error result.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base::Error("Wikipedia answer is not JSON");
    auto query = doc.find("query");
    // `contains` must come before operator[], which would insert a null entry for a missing key.
    // An empty list passes as a success with no results; an object without the list is a failure.
    if (query == doc.end() || !query->is_object() || !query->contains("search") || !(*query)["search"].is_array()) {
        return base::Error("Wikipedia answer has no search results list");
    }
    std::vector<RawResult> out;
    for (const auto& item : (*query)["search"]) {
        if (!item.is_object() || !item.contains("title") || !item["title"].is_string()) continue;
        RawResult result;
        result.title = item["title"].get<std::string>();
        result.url = base_url_ + "/wiki/" + title_path(result.title);
        if (item.contains("snippet") && item["snippet"].is_string()) result.content = strip_tags(item["snippet"].get<std::string>());
        out.push_back(std::move(result));
    }
    return out;
}

rt::Task<base::Result<std::vector<RawResult>>> Wikipedia::search(const SearchQuery& query,
                                                                  std::optional<std::string> proxy) const {
    std::string url = base_url_ + "/w/api.php?action=query&list=search&format=json&utf8=1&srlimit=10&srsearch=" +
                      form_encode(query.text);
    auto body = co_await fetcher_->fetch(std::move(url), std::move(proxy));
    if (!body) co_return body.error();
    co_return parse(*body);
}

}  // namespace zelvor::search
