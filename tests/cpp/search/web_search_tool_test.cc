/*
 * Runs the web_search tool against a local fixture server and checks the text or JSON it hands
 * back. The fixture points several engine keys at different paths of that one server, so a test
 * picks a working, failing, empty or slow engine by naming it. Each call runs the tool's coroutine
 * to its end and yields a ToolOutput, where bad arguments and failed searches show up as succeeded
 * being false with a message in content. The server and its request log are shared by the whole
 * suite, so a test that counts requests has to start from the count it finds.
 */
#include <gtest/gtest.h>

#include "core/tools/builtin/web_search_tool.h"
#include "fake_engine_process.h"
#include "search/types.h"

namespace zelvor::core::tools::builtin {
namespace {

using nlohmann::json;

class WebSearchToolTest : public ::testing::Test {
protected:
    // One server process serves all tests of the suite, which is why the pointer is static and not
    // set up per test.
    static void SetUpTestSuite() { server_ = new testing::FakeEngineProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // ddg and wiki answer from the fixture pages; brave's server is down; so360 answers slowly.
    std::shared_ptr<WebSearchTool> tool(search::EngineEndpoints extra = {}) {
        WebSearchToolOptions options;
        options.endpoints = {{"ddg", server_->url()},
                             {"wiki", server_->url()},
                             {"brave", server_->url("/fail")},
                             {"sogou", server_->url("/empty")},
                             {"so360", server_->url("/slow")}};
        for (auto& [k, v] : extra) options.endpoints[k] = v;
        return std::make_shared<WebSearchTool>(std::move(options));
    }

    // The outcome has two layers, one from block_on and one from the tool itself. Refused
    // arguments still fill both, because the tool reports them inside ToolOutput. The default
    // context carries no search settings.
    ToolOutput call(const Tool& t, const json& args, ToolContext context = ToolContext()) {
        auto out = rt::block_on(t.execute(args, context));
        EXPECT_TRUE(out && *out);
        return std::move(**out);
    }

    static testing::FakeEngineProcess* server_;
};
testing::FakeEngineProcess* WebSearchToolTest::server_ = nullptr;

TEST_F(WebSearchToolTest, DefaultEnginesMergedAndRankedAsText) {
    // Without an "engines" argument and without settings, the tool asks ddg and wiki, which give
    // three results each.
    auto out = call(*tool(), json{{"query", "rust programming"}});
    ASSERT_TRUE(out.succeeded) << out.content;
    // The heading is compared only up to the elapsed time, which differs from run to run.
    const std::string head = "Search results for \"rust programming\" (6 results, ";
    ASSERT_EQ(out.content.substr(0, head.size()), head) << out.content;
    // The body starts after "ms):" and two newlines, six characters in all, hence the 6.
    auto body = out.content.substr(out.content.find("ms):\n\n") + 6);
    std::string wiki = server_->url("/wiki/");
    // Results of the two engines alternate, DuckDuckGo first. The Rust article appears as both 2
    // and 5 because its two addresses differ in host and in escaping, so they are not merged.
    EXPECT_EQ(body,
              "1. Rust Programming Language\n   URL: https://www.rust-lang.org/\n"
              "   A language empowering everyone to build reliable and efficient software.\n   (via duckduckgo)\n\n"
              "2. Rust (programming language)\n   URL: " + wiki + "Rust_%28programming_language%29\n"
              "   Rust is a general-purpose programming language emphasizing performance, type safety & concurrency.\n"
              "   (via wikipedia)\n\n"
              "3. The Rust Programming Language - The Rust Book\n   URL: https://doc.rust-lang.org/book/?search=a&b\n"
              "   by Steve Klabnik & Carol Nichols\n   (via duckduckgo)\n\n"
              "4. Tokio (software)\n   URL: " + wiki + "Tokio_%28software%29\n"
              "   Tokio is an asynchronous runtime for the Rust \"programming\" language.\n   (via wikipedia)\n\n"
              "5. Rust (programming language) - Wikipedia\n   URL: https://en.wikipedia.org/wiki/Rust_(programming_language)\n"
              "   Rust is a general-purpose programming language.\n   (via duckduckgo)\n\n"
              "6. Example Domain\n   URL: " + wiki + "Example_Domain\n   An example page.\n   (via wikipedia)\n\n");
}

TEST_F(WebSearchToolTest, FailedAndTimedOutEnginesAreListedAfterTheResults) {
    // The alias "360" is accepted and reported under the engine's own name, so360. One second is
    // enough for the fixture page but not for the slow path.
    auto out = call(*tool(), json{{"query", "rust"}, {"engines", {"ddg", "brave", "360"}}, {"limit", 1}, {"timeout", 1}});
    ASSERT_TRUE(out.succeeded) << out.content;
    // The count is taken after the limit is applied: DuckDuckGo alone has three results, but the
    // heading says 1.
    EXPECT_NE(out.content.find("(1 results, "), std::string::npos) << out.content;
    const std::string tail =
        "   (via duckduckgo)\n\n\nEngine errors:\n  - brave: HTTP status 500\n  - so360: timed out\n";
    // Without this check a shorter answer would make the unsigned subtraction below wrap around,
    // and substr would throw.
    ASSERT_GE(out.content.size(), tail.size());
    EXPECT_EQ(out.content.substr(out.content.size() - tail.size()), tail) << out.content;

    // Sogou answers with an empty page, and one answering engine is enough for success, even with
    // no results and another engine failing.
    auto none = call(*tool(), json{{"query", "rust"}, {"engines", {"sogou", "brave"}}});
    EXPECT_TRUE(none.succeeded);
    EXPECT_EQ(none.content, "No results found for query: \"rust\"\nEngine errors:\n  - brave: HTTP status 500\n");

    // No engine answered at all (one refused, one unreachable, one too slow): that is no search, not an
    // empty result, and each engine's failure is named.
    auto nobody = call(*tool({{"ddg", "http://127.0.0.1:1/"}}), json{{"query", "rust"}, {"engines", {"brave", "ddg", "360"}}, {"timeout", 1}});
    EXPECT_FALSE(nobody.succeeded) << nobody.content;
    // The comparison stops after "duckduckgo: " because the wording of a connection failure
    // depends on the system. The end of the text is checked separately.
    const std::string head = "Search failed: no search engine answered\nEngine errors:\n  - brave: HTTP status 500\n  - duckduckgo: ";
    EXPECT_EQ(nobody.content.substr(0, head.size()), head) << nobody.content;
    EXPECT_TRUE(nobody.content.ends_with("\n  - so360: timed out\n")) << nobody.content;
}

TEST_F(WebSearchToolTest, JsonFormatEnginesAsTextAndLimits) {
    // Engines may also come as one comma-separated string. Names are trimmed and blank pieces
    // dropped, so " ddg , wiki ,," means ddg and wiki.
    auto out = call(*tool(), json{{"query", "rust"}, {"engines", " ddg , wiki ,,"}, {"format", "json"}, {"limit", 2}});
    ASSERT_TRUE(out.succeeded) << out.content;
    json list = json::parse(out.content);
    ASSERT_EQ(list.size(), 2u);
    // The whole object is compared, so an added field fails the test as much as a wrong value
    // does.
    EXPECT_EQ(list[0], (json{{"content", "A language empowering everyone to build reliable and efficient software."},
                             {"engines", {"duckduckgo"}},
                             {"score", 1.0},
                             {"title", "Rust Programming Language"},
                             {"url", "https://www.rust-lang.org/"}}));
    EXPECT_EQ(list[1]["engines"], json({"wikipedia"}));
    // Both entries lead their own engine's list, yet Wikipedia's scores 0.8 against 1.0, which
    // puts DuckDuckGo first.
    EXPECT_DOUBLE_EQ(list[1]["score"].get<double>(), 0.8);
    // Parsing ignores white space, so the indentation has to be checked on the raw text.
    EXPECT_EQ(out.content.substr(0, 8), "[\n  {\n  ") << "two-space indentation";

    // A limit of zero is taken literally and not replaced by the default. It gives the no-results
    // text and still counts as success.
    auto zero = call(*tool(), json{{"query", "rust"}, {"limit", 0}});
    EXPECT_TRUE(zero.succeeded);
    EXPECT_EQ(zero.content, "No results found for query: \"rust\"");
    auto as_text = call(*tool(), json{{"query", "rust"}, {"limit", "2"}, {"format", "json"}});
    EXPECT_EQ(json::parse(as_text.content).size(), 6u);  // not a number: the default of 10
}

TEST_F(WebSearchToolTest, ArgumentFailures) {
    struct Case {
        json args;
        std::string content;
    };
    // A query of the wrong type is reported like a missing one, while a blank query has its own
    // message. An empty engine list does not fall back to the defaults, and the message repeats
    // the list as it was given.
    const Case cases[] = {
        {json{{"query", "x"}, {"engine", "ddg"}},
         "web_search: unknown parameter 'engine' - did you mean 'engines'? Use 'engines' (plural) as the field name, "
         "not 'engine' (singular)"},
        {json{{"engines", {"ddg"}}}, "query parameter is required"},
        {json{{"query", 5}}, "query parameter is required"},
        {json{{"query", " \t\n"}}, "query must not be empty"},
        {json{{"query", "x"}, {"engines", json::array()}}, "No valid engines found in: []"},
        {json{{"query", "x"}, {"engines", {"google", "bing"}}}, "No valid engines found in: [\"google\", \"bing\"]"},
    };
    for (const auto& c : cases) {
        auto out = call(*tool(), c.args);
        EXPECT_FALSE(out.succeeded) << c.args.dump();
        EXPECT_EQ(out.content, c.content) << c.args.dump();
    }
}

TEST_F(WebSearchToolTest, SettingsGiveDefaultsAndDisableAnEngineUnderEveryName) {
    // Settings reach the tool through the call's context, not its options, so one tool object can
    // serve calls with different settings.
    search::SearchConfig config;
    config.engines["ddg"] = search::SearchEngineConfig{};
    config.engines["google"] = search::SearchEngineConfig{false, 1.0, std::nullopt};
    config.engines["360"] = search::SearchEngineConfig{false, 1.0, std::nullopt};
    ToolContext context = ToolContext().with_search_config(std::make_shared<const search::SearchConfig>(config));
    auto t = tool();

    auto defaults = call(*t, json{{"query", "rust"}, {"format", "json"}}, context);
    ASSERT_TRUE(defaults.succeeded) << defaults.content;
    // Wikipedia, a default engine when there are no settings, drops out once the settings enable
    // only ddg.
    for (const auto& item : json::parse(defaults.content)) EXPECT_EQ(item["engines"], json({"duckduckgo"}));

    // Disabling "google" also blocks "g" and padded spellings, and disabling "360" also blocks
    // "so360". The message keeps the names exactly as typed, spaces included.
    auto skipped = call(*t, json{{"query", "rust"}, {"engines", {"g", " google", "so360", "google "}}}, context);
    EXPECT_FALSE(skipped.succeeded);
    EXPECT_EQ(skipped.content, "No valid engines found in: [\"g\", \" google\", \"so360\", \"google \"]");
}

TEST_F(WebSearchToolTest, BrowserEnginesNeedHeadlessSettingsAndShareOnePool) {
    // An endpoint alone does not make google usable: without headless settings the name is refused
    // and no pool is created.
    auto t = tool({{"google", server_->url()}});
    auto without = call(*t, json{{"query", "rust"}, {"engines", {"google"}}});
    EXPECT_EQ(without.content, "No valid engines found in: [\"google\"]");
    EXPECT_EQ(t->browser_pool(), nullptr);

    search::SearchConfig config;
    config.headless = search::HeadlessConfig{};
    // A path that does not exist makes the browser start fail in the same way on every machine, so
    // the test needs no browser installed.
    config.headless->browser_path = "/nonexistent/chrome";
    ToolContext context = ToolContext().with_search_config(std::make_shared<const search::SearchConfig>(config));
    auto first = call(*t, json{{"query", "rust"}, {"engines", {"g"}}}, context);
    EXPECT_FALSE(first.succeeded);  // its only engine failed
    EXPECT_EQ(first.content,
              "Search failed: no search engine answered\nEngine errors:\n"
              "  - google: Configured browser path is not an executable file: /nonexistent/chrome\n");
    // The pool exists although the browser could not be started, so it belongs to the tool and not
    // to a successful search.
    auto pool = t->browser_pool();
    ASSERT_NE(pool, nullptr);
    call(*t, json{{"query", "rust"}, {"engines", {"baidu", "ddg"}}}, context);
    EXPECT_EQ(t->browser_pool(), pool);  // kept from the first call
    call(*t, json{{"query", "rust"}, {"engines", {"ddg"}}}, context);
    EXPECT_EQ(t->browser_pool(), pool);
}

TEST_F(WebSearchToolTest, ProxyArgumentCarriesTheEngineRequests) {
    // The engine's own address leads nowhere; only the proxy (the fixture server) can answer.
    auto t = tool({{"ddg", "http://127.0.0.1:1"}});
    // Earlier tests have already left requests in the shared log, so only the growth from here on
    // counts.
    std::size_t before = server_->requests().size();
    auto direct = call(*t, json{{"query", "via proxy"}, {"engines", {"ddg"}}});
    EXPECT_NE(direct.content.find("  - duckduckgo: "), std::string::npos) << direct.content;

    // The spaces around the proxy address check that it is trimmed before it is parsed.
    auto proxied = call(*t, json{{"query", "via proxy"}, {"engines", {"ddg"}}, {"proxy", " " + server_->url() + " "}});
    ASSERT_TRUE(proxied.succeeded);
    EXPECT_NE(proxied.content.find("1. Rust Programming Language"), std::string::npos) << proxied.content;
    json requests = server_->requests();
    // One new entry shows that the proxied search sent a single request and that the direct
    // attempt never reached the server.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back()["proxied"].get<bool>());
    // A plain HTTP proxy receives the full address as its request target, which shows where the
    // request was really meant to go.
    EXPECT_EQ(requests.back()["target"], "http://127.0.0.1:1/html/?q=via+proxy");

    // A proxy that does not parse is ignored.
    auto ignored = call(*t, json{{"query", "x"}, {"engines", {"ddg"}}, {"proxy", "not a proxy"}});
    // The search goes ahead without the proxy and fails at the dead address, so the error comes
    // from the engine and not from argument checking.
    EXPECT_NE(ignored.content.find("  - duckduckgo: "), std::string::npos);
}

TEST_F(WebSearchToolTest, NameDescriptionAndSchema) {
    auto t = tool();
    EXPECT_EQ(t->name(), "web_search");
    json schema = t->parameters();
    EXPECT_EQ(schema["required"], json({"query"}));
    // This matches the tool's behaviour of refusing unknown parameters such as "engine".
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["properties"]["format"]["enum"], json({"text", "json"}));
    EXPECT_EQ(schema["examples"].size(), 3u);
    EXPECT_EQ(schema["examples"][1], (json{{"query", "ZELVOR Code GitHub"}, {"engines", {"ddg", "wiki"}}, {"limit", 5},
                                          {"format", "json"}}));
    // The description names the defaults by their short keys, so changing the default engines
    // means changing this text too.
    EXPECT_NE(schema["properties"]["engines"]["description"].get<std::string>().find("Default: [\"ddg\",\"wiki\"]."),
              std::string::npos);
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
