/*
 * Checks how ranked lists from several engines become one list, and how proxy text is parsed and
 * handed out. Results are merged when their normalized URLs are equal, so the aggregation tests
 * build on the rules in the URL table. Parsed proxies are read back as URLs, the form in which the
 * pool gives them out in turn.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "search/aggregator.h"
#include "search/proxy.h"

namespace zelvor::search {
namespace {

TEST(NormalizeUrl, SamePageSameKey) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The scheme, a leading www, the case of the host, the fragment and a slash at the very end do
    // not matter. The query does, and a slash standing before a query is not at the end, so it
    // keeps two pages apart.
    const Case cases[] = {
        {"https://www.Example.com/", "https://example.com", true},
        {"http://example.com/docs/", "https://example.com/docs", true},
        {"https://example.com/a#section", "https://example.com/a", true},
        {"https://EXAMPLE.com/Path", "https://example.com/path", false},  // paths keep their case
        {"https://example.com/a?x=1", "https://example.com/a?x=2", false},
        {"https://example.com/a/?x=1", "https://example.com/a?x=1", false},
        {"https://example.org/", "https://example.com/", false},
    };
    for (const auto& c : cases) {
        // Only equality of the keys is compared, never their text, so the normalized form can
        // change without breaking this table.
        EXPECT_EQ(normalize_url(c.a) == normalize_url(c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(Aggregate, ScoresSumWeightOverPositionAndRankBestFirst) {
    // Pages a and c appear in two lists with different spellings, so they merge only if their URLs
    // are normalized. The empty list has no weight either and must add nothing.
    std::vector<std::pair<std::string, std::vector<RawResult>>> lists = {
        {"ddg",
         {{"https://a.example/", "A", "short"},
          {"https://b.example/", "B", "b from ddg"},
          {"https://c.example/", "C", ""}}},
        {"wiki", {{"https://c.example", "C wiki", "longer content from wiki"}, {"https://www.a.example/", "", ""}}},
        {"brave", {}},
    };
    std::map<std::string, double> weights = {{"ddg", 1.0}, {"wiki", 0.5}};
    auto merged = aggregate(lists, weights);

    struct Expected {
        const char* url;
        double score;
        std::set<std::string> engines;
        const char* title;
        const char* content;
    };
    // a: 1/1 + 0.5/2; c: 1/3 + 0.5/1; b: 1/2.
    const Expected expected[] = {
        {"https://a.example/", 1.25, {"ddg", "wiki"}, "A", "short"},
        {"https://c.example/", 1.0 / 3 + 0.5, {"ddg", "wiki"}, "C", "longer content from wiki"},
        {"https://b.example/", 0.5, {"ddg"}, "B", "b from ddg"},
    };
    ASSERT_EQ(merged.size(), std::size(expected));
    for (std::size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i].url, expected[i].url) << i;
        EXPECT_NEAR(merged[i].score, expected[i].score, 1e-9) << i;
        EXPECT_EQ(merged[i].engines, expected[i].engines) << i;
        EXPECT_EQ(merged[i].title, expected[i].title) << i;
        EXPECT_EQ(merged[i].content, expected[i].content) << i;
    }
}

// With no weights given, each engine counts as 1. Both pages score 1/1, so the order comes from
// which was seen first. The entry without a URL is dropped.
TEST(Aggregate, UnknownWeightIsOneTiesKeepFirstSeenAndRepeatsCountOnce) {
    std::vector<std::pair<std::string, std::vector<RawResult>>> lists = {
        {"x", {{"https://first.example/", "1", ""}, {"", "no url", ""}, {"https://first.example", "dup", ""}}},
        {"y", {{"https://second.example/", "2", ""}}},
    };
    auto merged = aggregate(lists, {});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].url, "https://first.example/");
    EXPECT_DOUBLE_EQ(merged[0].score, 1.0);  // the repeat at position 2 adds nothing
    EXPECT_EQ(merged[1].url, "https://second.example/");
    EXPECT_DOUBLE_EQ(merged[1].score, 1.0);
}

TEST(ParseProxy, Table) {
    struct Case {
        const char* text;
        std::optional<std::string> url;  // as handed to the HTTP client
    };
    // Text without a scheme is taken as http. The last colon separates the port, so "::1:3128" is
    // host ::1 with port 3128, and the host gains brackets when written out. A port is required
    // and must fit 16 bits, so 65536 is refused. A plus sign is accepted but not written back.
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://proxy.local:443", "https://proxy.local:443"},
        {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
        {"socks5://127.0.0.1:+1080", "socks5://127.0.0.1:1080"},
        {"http://::1:3128", "http://[::1]:3128"},
        {"http://user:pw@127.0.0.1:8080", "http://user:pw@127.0.0.1:8080"},
        {"socks5://user:pw@::1:1080", "socks5://user:pw@[::1]:1080"},
        {"http://127.0.0.1:65536", std::nullopt},
        {"http://127.0.0.1:-1", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1", std::nullopt},
        {"http://:8080", std::nullopt},
        {"http://127.0.0.1:80x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_proxy(c.text);
        // This has to stop the test on a mismatch, because the expected URL is dereferenced below
        // whenever parsing succeeded.
        ASSERT_EQ(parsed.has_value(), c.url.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->url(), *c.url) << c.text;
        }
    }
}

// The third call wraps around to the first proxy. An empty pool gives no proxy instead of failing.
TEST(ProxyPool, HandsOutProxiesInTurn) {
    auto pool = ProxyPool::with_proxies({*parse_proxy("127.0.0.1:1"), *parse_proxy("socks5://127.0.0.1:2")});
    EXPECT_EQ(pool->next(), "http://127.0.0.1:1");
    EXPECT_EQ(pool->next(), "socks5://127.0.0.1:2");
    EXPECT_EQ(pool->next(), "http://127.0.0.1:1");
    EXPECT_EQ(ProxyPool::with_proxies({})->next(), std::nullopt);
}

}  // namespace
}  // namespace zelvor::search
