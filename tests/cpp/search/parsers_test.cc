/*
 * Feeds saved search pages and a saved Wikipedia answer to the engine parsers and compares the
 * results with literal values. The page tests pass an engine's spec, a page and the spec's own
 * base address to parse_results, so they differ only in spec and page. Wikipedia is parsed through
 * an object built with a host, and it treats an empty body as an error where the page parsers
 * return an empty list. The last test covers the two address helpers: reading a parameter out of a
 * link and building the address of a request.
 */
#include <gtest/gtest.h>

#include "fake_engine_process.h"
#include "search/html_engine.h"

namespace zelvor::search {
namespace {

using testing::search_fixture;

struct Expected {
    std::string url;
    std::string title;
    std::string content;
};

// The spec is held by reference, so the object that spec() refers to has to outlive the table.
struct PageCase {
    const char* name;
    const EngineSpec& spec;
    const char* fixture;
    std::vector<Expected> results;
};

TEST(EngineParsers, SavedPages) {
    // Results are listed in page order and compared by position, so a parser that finds the right
    // entries in another order fails.
    const PageCase cases[] = {
        {"duckduckgo", DuckDuckGoParser::spec(), "duckduckgo.html",
         {
             // The ad is dropped, redirect links are unwrapped, direct links are kept.
             {"https://www.rust-lang.org/", "Rust Programming Language",
              "A language empowering everyone to build reliable and efficient software."},
             {"https://doc.rust-lang.org/book/?search=a&b", "The Rust Programming Language - The Rust Book",
              "by Steve Klabnik & Carol Nichols"},
             {"https://en.wikipedia.org/wiki/Rust_(programming_language)", "Rust (programming language) - Wikipedia",
              "Rust is a general-purpose programming language."},
         }},
        {"brave", BraveParser::spec(), "brave.html",
         {
             {"https://www.rust-lang.org/", "Rust Programming Language", "Rust is blazingly fast and memory-efficient."},
             {"https://github.com/rust-lang/rust", "GitHub - rust-lang/rust: Empowering everyone",
              "This is the main source code repository for Rust."},
         }},
        {"sogou", SogouParser::spec(), "sogou.html",
         {
             {"https://www.sogou.com/link?url=hedJjaC291P3yGwc7N55kLSc2ls_Ks2xsU5JdXWHpoFXdCAWMK8Zm4y&query=rust",
              "Rust 程序设计语言", "Rust 是一门赋予每个人构建可靠且高效软件能力的语言。"},
             {"https://www.runoob.com/rust/rust-tutorial.html", "Rust 教程 | 菜鸟教程",
              "Rust 语言是一种高效、可靠的通用高级语言。"},
             {"https://kaisery.github.io/trpl-zh-cn/", "Rust 程序设计语言 简体中文版", "欢迎阅读《Rust 程序设计语言》。"},
         }},
        {"so360", So360Parser::spec(), "so360.html",
         {
             {"https://www.rust-lang.org/zh-CN/", "Rust 程序设计语言", "一门赋予每个人构建可靠且高效软件能力的语言。"},
             {"https://rustcc.cn/", "Rust语言中文社区", "Rust 中文社区，分享 Rust 资讯。"},
         }},
        {"google", GoogleParser::spec(), "google.html",
         {
             {"https://www.rust-lang.org/", "Rust Programming Language",
              "A language empowering everyone to build reliable and efficient software."},
             {"https://doc.rust-lang.org/book/", "The Rust Programming Language", "The Rust book."},
         }},
        {"baidu", BaiduParser::spec(), "baidu.html",
         {
             // The real address from the result's "mu"; a nested container is not a second result.
             {"https://www.rust-lang.org/zh-CN/", "Rust 程序设计语言", "一门赋予每个人构建可靠且高效软件能力的语言。"},
             {"http://www.baidu.com/link?url=GhIjKl", "Rust 教程 - 菜鸟教程", "Rust 语言是一种高效、可靠的通用高级语言。"},
         }},
        {"bing_cn", BingChinaParser::spec(), "bing_cn.html",
         {
             {"https://www.rust-lang.org/zh-CN/", "Rust 程序设计语言", "一门赋予每个人构建可靠且高效软件能力的语言。"},
             {"https://course.rs/", "Rust语言圣经(Rust Course)", "Rust语言圣经涵盖了 Rust 语言的方方面面。"},
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_results(c.spec, search_fixture(c.fixture), c.spec.base_url);
        // Both checks have to stop the test: the first because parsed is dereferenced next, the
        // second because the loop uses one index for both lists. A failure here also leaves the
        // engines further down the table unchecked.
        ASSERT_TRUE(parsed) << parsed.error().chain();
        ASSERT_EQ(parsed->size(), c.results.size());
        for (std::size_t i = 0; i < parsed->size(); ++i) {
            EXPECT_EQ((*parsed)[i].url, c.results[i].url) << i;
            EXPECT_EQ((*parsed)[i].title, c.results[i].title) << i;
            EXPECT_EQ((*parsed)[i].content, c.results[i].content) << i;
        }
    }
}

// A page without results is a successful parse with an empty list, not an error.
TEST(EngineParsers, PagesWithoutResultsGiveNone) {
    for (const EngineSpec* spec : {&DuckDuckGoParser::spec(), &BraveParser::spec(), &SogouParser::spec(),
                                   &So360Parser::spec(), &GoogleParser::spec(), &BaiduParser::spec(),
                                   &BingChinaParser::spec()}) {
        // The third page breaks off inside a link that has no address. It must produce neither an
        // error nor a half-filled result.
        for (const char* page : {"", "<html><body><p>No results.</p></body></html>", "<div class=\"result\"><a>x"}) {
            auto parsed = parse_results(*spec, page, spec->base_url);
            ASSERT_TRUE(parsed) << spec->name;
            EXPECT_TRUE(parsed->empty()) << spec->name << ": " << page;
        }
    }
}

TEST(EngineParsers, WikipediaApiAnswer) {
    Wikipedia wiki("https://en.wikipedia.org");
    auto parsed = wiki.parse(search_fixture("wikipedia.json"));
    ASSERT_TRUE(parsed) << parsed.error().chain();
    ASSERT_EQ(parsed->size(), 3u);
    // The address joins the host given to the constructor with the page title, spaces turned into
    // underscores and parentheses escaped as %28 and %29.
    EXPECT_EQ((*parsed)[0].url, "https://en.wikipedia.org/wiki/Rust_%28programming_language%29");
    EXPECT_EQ((*parsed)[0].title, "Rust (programming language)");
    EXPECT_EQ((*parsed)[0].content,
              "Rust is a general-purpose programming language emphasizing performance, type safety & concurrency.");
    EXPECT_EQ((*parsed)[1].content, "Tokio is an asynchronous runtime for the Rust \"programming\" language.");

    // An empty body, a body that is not JSON, an error object and an array at the top level are
    // all failures, so a refused request can't pass for a search without hits.
    for (const char* bad : {"", "<html>", "{\"error\":{\"code\":\"maxlag\"}}", "[]"}) {
        EXPECT_FALSE(wiki.parse(bad)) << bad;
    }
}

TEST(EngineParsers, QueryParamAndSearchAddress) {
    EXPECT_EQ(query_param("//d.example/l/?uddg=https%3A%2F%2Fa.example%2F&rut=1", "uddg"), "https://a.example/");
    // The fragment is not part of the last value: "b=2#frag" gives "2".
    EXPECT_EQ(query_param("https://x.example/?a=1&b=2#frag", "b"), "2");
    // The whole name has to match, so "ab=1" does not answer a request for "a".
    EXPECT_EQ(query_param("https://x.example/?ab=1", "a"), std::nullopt);
    EXPECT_EQ(query_param("https://x.example/", "a"), std::nullopt);

    // The third argument replaces the spec's base address, while the path and the parameter name
    // still come from the spec.
    SelectorEngine engine(DuckDuckGoParser::spec(), std::make_shared<HttpFetcher>(), "http://127.0.0.1:9");
    // Query text is form-encoded from its UTF-8 bytes: "+" becomes %2B, a space becomes "+", "&"
    // becomes %26, and each of the two Chinese characters becomes three escaped bytes.
    EXPECT_EQ(engine.url_for(SearchQuery::make("c++ & rust 语言")),
              "http://127.0.0.1:9/html/?q=c%2B%2B+%26+rust+%E8%AF%AD%E8%A8%80");
    EXPECT_EQ(engine.info().name, "duckduckgo");
}

}  // namespace
}  // namespace zelvor::search
