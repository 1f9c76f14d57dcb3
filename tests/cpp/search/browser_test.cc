/*
 * Checks how a browser executable is found, how pool settings are derived, and how pages are
 * fetched through a real browser. The lookup tests use a made-up environment and small files in a
 * temporary tree. The rendering tests are skipped when no browser is found. They connect fetchers
 * to a shared pool, which starts the browser on the first fetch, and each fetcher's wait strategy
 * decides when the page is ready to be read.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_engine_process.h"
#include "search/browser.h"
#include "search/html_engine.h"
#include "support/temp_tree.h"

namespace zelvor::search {
namespace {

namespace fs = std::filesystem;

// Mode 0755 sets the execute bits, which is what separates these files from the plain one with the
// same name. The lookup is about finding a file, so a bare script line is enough content.
fs::path make_executable(testing::TempTree& tree, std::string_view relative) {
    fs::path path = tree.write(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// The map is moved into the returned function, which can therefore outlive the call. A name that
// is absent gives nullopt, so it stays distinct from a variable set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(FindBrowser, OrderOfPlacesAndWhatTheErrorSays) {
    testing::TempTree tree;
    fs::path from_var = make_executable(tree, "vars/my-chrome");
    fs::path on_path = make_executable(tree, "bin/chromium");
    // Has the right name but no execute permission. The lookup must pass over it on PATH, and must
    // refuse it when CHROME names it directly.
    tree.write("plain/chromium", "not executable");
    fs::path cached_old = make_executable(tree, "home/.zelvor/chromium/119.0.6045.105/chrome-linux64/chrome");
    fs::path cached_new = make_executable(tree, "home/.zelvor/chromium/120.0.6099.109/chrome-linux64/chrome");
    fs::path lightpanda = make_executable(tree, "home/.zelvor/lightpanda/lightpanda");
    std::string home = (tree.root() / "home").string();
    std::string bin = (tree.root() / "bin").string();
    std::string plain = (tree.root() / "plain").string();

    BrowserPoolConfig chrome;
    BrowserPoolConfig light;
    light.backend = BrowserBackend::lightpanda;

    // The next lines take away one source at a time, which shows the order: CHROME first, then
    // PATH, then the cache under the home directory, where the newer version wins.
    EXPECT_EQ(*find_browser(chrome, env_of({{"CHROME", from_var.string()}, {"PATH", bin}, {"HOME", home}})), from_var);
    // The plain directory comes first on PATH, so the search must go on past a file it cannot
    // execute.
    EXPECT_EQ(*find_browser(chrome, env_of({{"PATH", plain + ":" + bin}, {"HOME", home}})), on_path);
    EXPECT_EQ(*find_browser(chrome, env_of({{"PATH", plain}, {"HOME", home}})), cached_new);
    // Without HOME, USERPROFILE gives the home directory.
    EXPECT_EQ(*find_browser(chrome, env_of({{"USERPROFILE", home}})), cached_new);
    // A chromium on PATH is no answer when the other backend is asked for.
    EXPECT_EQ(*find_browser(light, env_of({{"PATH", bin}, {"HOME", home}})), lightpanda);

    BrowserPoolConfig configured;
    // A path in the configuration goes ahead of even the CHROME variable.
    configured.browser_path = on_path.string();
    EXPECT_EQ(*find_browser(configured, env_of({{"CHROME", from_var.string()}})), on_path);

    // A CHROME value that cannot be used is an error, although PATH holds a working file. A wrong
    // setting is reported and not silently replaced by another browser.
    auto bad_var = find_browser(chrome, env_of({{"CHROME", plain + "/chromium"}, {"PATH", bin}}));
    ASSERT_FALSE(bad_var);
    EXPECT_NE(bad_var.error().message().find("CHROME is set but is not an executable file"), std::string::npos);

    // No home directory is given, so the cached browsers in the tree stay out of reach.
    auto none = find_browser(chrome, env_of({{"PATH", plain}}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "No Chrome or Chromium browser found: set CHROME to the browser's path, or install one "
              "(on Debian: apt-get install chromium)");
    auto no_light = find_browser(light, env_of({{"PATH", bin}}));
    ASSERT_FALSE(no_light);
    EXPECT_NE(no_light.error().message().find("set LIGHTPANDA"), std::string::npos);
}

TEST(BrowserPoolConfig, FromHeadlessSettings) {
    HeadlessConfig headless;
    headless.backend = BrowserBackend::lightpanda;
    headless.max_tabs = 2;
    headless.launch_args = std::vector<std::string>{"--lang=en"};
    headless.proxy_url = "http://127.0.0.1:3128";
    auto config = BrowserPoolConfig::from(headless);
    EXPECT_EQ(config.backend, BrowserBackend::lightpanda);
    EXPECT_EQ(config.max_tabs, 2u);
    EXPECT_EQ(config.launch_args, std::vector<std::string>{"--lang=en"});
    EXPECT_EQ(config.proxy_url, "http://127.0.0.1:3128");
    // Zero is replaced by 4, while the 2 set above is kept.
    headless.max_tabs = 0;  // no tab at all could never fetch anything
    EXPECT_EQ(BrowserPoolConfig::from(headless).max_tabs, 4u);
}

using Pair = std::pair<base::Result<std::string>, base::Result<std::string>>;

// The first fetch is spawned so that it can run while the second is awaited; awaiting them one
// after the other would never load the shared browser with two pages. Fetchers and URL are taken
// by value, so the coroutine frame keeps them alive across its suspensions.
rt::Task<Pair> fetch_both(std::shared_ptr<BrowserFetcher> a, std::shared_ptr<BrowserFetcher> b, std::string url) {
    auto first = rt::spawn(a->fetch(url, std::nullopt));
    auto second = co_await b->fetch(url, std::nullopt);
    auto joined = co_await first.join();
    // Joining has its own result around that of the fetch. A failed join is folded into the inner
    // type, so the caller has one result per fetch to check.
    base::Result<std::string> one = joined ? std::move(*joined) : base::Result<std::string>(joined.error());
    co_return std::make_pair(std::move(one), std::move(second));
}

// Chromium renders a loopback page whose results only a script adds.
class ChromiumRender : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running at all, so a machine without a browser
    // reports a skip and not a failure.
    void SetUp() override {
        auto found = find_browser(BrowserPoolConfig{});
        if (!found) GTEST_SKIP() << "chromium is not installed: " << found.error().message();
    }
};

TEST_F(ChromiumRender, PoolRendersScriptResultsAndWaitStrategiesHold) {
    testing::FakeEngineProcess server;
    auto pool = BrowserPool::make(BrowserPoolConfig{});
    EXPECT_FALSE(pool->started());  // nothing starts before the first fetch

    // The results appear only after a script has run, so the fetcher waits up to 5000 ms for a
    // matching element before taking the HTML.
    auto fetcher = BrowserFetcher::with_wait(pool, WaitForSelector{"div.g", std::chrono::milliseconds(5000)});
    auto html = rt::block_on(fetcher->fetch(server.url("/page"), std::nullopt));
    // The outer result belongs to running the task and the inner one to the fetch, so the failure
    // text has to come from whichever of them failed.
    ASSERT_TRUE(html && *html) << (html ? html->error().chain() : html.error().chain());
    EXPECT_TRUE(pool->started());
    auto results = parse_results(GoogleParser::spec(), **html, server.url());
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].url, "https://rendered.example/page");
    EXPECT_EQ((*results)[0].title, "Rendered by script");
    EXPECT_EQ((*results)[0].content, "Only a browser sees this.");

    // A fixed delay also outlasts the script; two fetches at once share the one browser.
    auto delayed = BrowserFetcher::with_wait(pool, WaitDelay{std::chrono::milliseconds(1500)});
    auto both = rt::block_on(fetch_both(delayed, fetcher, server.url("/page")));
    ASSERT_TRUE(both);
    ASSERT_TRUE(both->first) << both->first.error().chain();
    ASSERT_TRUE(both->second) << both->second.error().chain();
    EXPECT_NE(both->first->find("Only a browser sees this."), std::string::npos);
    EXPECT_NE(both->second->find("Only a browser sees this."), std::string::npos);

    // A page that cannot be loaded is an error naming why (port 1 is refused, by the browser or the host).
    auto refused = rt::block_on(fetcher->fetch("http://127.0.0.1:1/", std::nullopt));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the network error is left open.
    EXPECT_EQ(refused->error().message().rfind("Page load failed: net::ERR_", 0), 0u)
        << refused->error().message();
}

// Making a pool with a bad path succeeds; the path is checked on the first fetch, which fails with
// a message naming it. The pool must still count as not started afterwards.
TEST_F(ChromiumRender, MissingConfiguredBrowserFailsTheFetchClearly) {
    BrowserPoolConfig config;
    config.browser_path = "/nonexistent/chrome";
    auto pool = BrowserPool::make(config);
    auto fetched = rt::block_on(BrowserFetcher::with_wait(pool, WaitForLoad{})->fetch("http://127.0.0.1:1/", std::nullopt));
    ASSERT_TRUE(fetched);
    ASSERT_FALSE(*fetched);
    EXPECT_EQ(fetched->error().message(), "Configured browser path is not an executable file: /nonexistent/chrome");
    EXPECT_FALSE(pool->started());
}

}  // namespace
}  // namespace zelvor::search
