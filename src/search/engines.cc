// Where each engine's results are and how to ask for them. Pages change: keep every selector here.
#include "search/html_engine.h"

namespace zelvor::search {

const EngineSpec& DuckDuckGoParser::spec() {
    static const EngineSpec spec{
        .name = "duckduckgo",
        .weight = 1.0,
        .base_url = "https://html.duckduckgo.com",
        .url_template = "{base}/html/?q={query}",
        .result = "div.result",
        .title = "a.result__a",
        .snippet = ".result__snippet",
        .skip = "div.result--ad",
        .unwrap_param = "uddg",
    };
    return spec;
}

// The element matched by `title` need not be a link, so the address comes from the first a[href]
// inside the result.
const EngineSpec& BraveParser::spec() {
    static const EngineSpec spec{
        .name = "brave",
        .weight = 1.0,
        .base_url = "https://search.brave.com",
        .url_template = "{base}/search?q={query}&source=web",
        .result = "div.snippet[data-type=web]",
        .title = ".title",
        .link = "a[href]",
        .snippet = ".snippet-description, .generic-snippet .content",
    };
    return spec;
}

// A link like "/link?url=abc" ends up as base_url plus that path: "abc" is not a web address, so
// the unwrapped value is passed over.
const EngineSpec& SogouParser::spec() {
    static const EngineSpec spec{
        .name = "sogou",
        .weight = 0.8,
        .base_url = "https://www.sogou.com",
        .url_template = "{base}/web?query={query}",
        .result = "div.vrwrap, div.rb",
        .title = "h3 a",
        .snippet = "div.space-txt, p.str_info, div.str-text-info, div.ft",
        .unwrap_param = "url",
    };
    return spec;
}

// `link_attr` is read from the title link first; href is the fallback when that attribute is
// missing.
const EngineSpec& So360Parser::spec() {
    static const EngineSpec spec{
        .name = "so360",
        .weight = 0.8,
        .base_url = "https://www.so.com",
        .url_template = "{base}/s?q={query}",
        .result = "li.res-list",
        .title = "h3 a",
        .link_attr = "data-mdurl",
        .snippet = "p.res-desc, div.res-rich",
    };
    return spec;
}

const EngineSpec& GoogleParser::spec() {
    static const EngineSpec spec{
        .name = "google",
        .weight = 1.2,
        .timeout_seconds = 15,
        .base_url = "https://www.google.com",
        .url_template = "{base}/search?q={query}&hl=en",
        .result = "div.g",
        .title = "h3",
        .link = "a[href]",
        .snippet = "div.VwiC3b, span.aCOpRe, div[data-sncf]",
        .unwrap_param = "q",
    };
    return spec;
}

// The `mu` attribute of the result block wins; the title's href is used when it is missing or
// empty.
const EngineSpec& BaiduParser::spec() {
    static const EngineSpec spec{
        .name = "baidu",
        .weight = 0.9,
        .timeout_seconds = 15,
        .base_url = "https://www.baidu.com",
        .url_template = "{base}/s?wd={query}",
        .result = "div.c-container",
        .title = "h3 a",
        .result_url_attr = "mu",
        .snippet = "div.c-abstract, span.content-right_8Zs40, div.c-span-last",
    };
    return spec;
}

const EngineSpec& BingChinaParser::spec() {
    static const EngineSpec spec{
        .name = "bing_cn",
        .weight = 1.0,
        .timeout_seconds = 15,
        .base_url = "https://cn.bing.com",
        .url_template = "{base}/search?q={query}&ensearch=0",
        .result = "li.b_algo",
        .title = "h2 a",
        .snippet = "div.b_caption p, p.b_lineclamp2, p.b_lineclamp3, p.b_lineclamp4",
    };
    return spec;
}

}  // namespace zelvor::search
