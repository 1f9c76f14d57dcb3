// search — a pool of headless browsers driven over the DevTools protocol, and the page fetcher on top.
//
// The pool starts its browser when a page is first fetched, not before, and keeps it until the pool is
// dropped (the browser's whole process group dies with it). Each fetch opens a tab in a browser
// context of its own that the browser disposes of when the fetch's connection closes, so a cancelled
// fetch leaves no tab behind. At most `max_tabs` fetches run at once; the others wait.
//
// Finding the browser (nothing is downloaded): the configured path; then CHROME (LIGHTPANDA for that
// backend); then the PATH; then the browser cache under the home directory (~/.zelvor/chromium/<version>/
// and ~/.zelvor/lightpanda/).
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "search/engine.h"
#include "search/types.h"

namespace zelvor::search {

struct BrowserPoolConfig {
    BrowserBackend backend = BrowserBackend::chrome;
    std::optional<std::string> browser_path;
    std::size_t max_tabs = 4;
    std::vector<std::string> launch_args;
    std::optional<std::string> proxy_url;
    std::chrono::milliseconds launch_timeout{30000};

    static BrowserPoolConfig from(const HeadlessConfig& headless);
};

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// The browser executable for `config`, or an error naming the variable to set or the package to install.
base::Result<std::filesystem::path> find_browser(const BrowserPoolConfig& config, const EnvLookup& env = process_env);

// How long a fetch waits after navigating before it reads the page.
struct WaitForLoad {};
struct WaitForSelector {
    std::string css;
    std::chrono::milliseconds timeout{5000};  // then the page is read as it is
};
struct WaitDelay {
    std::chrono::milliseconds delay{2000};
};
using WaitStrategy = std::variant<WaitForLoad, WaitForSelector, WaitDelay>;

class BrowserPool : public std::enable_shared_from_this<BrowserPool> {
public:
    static std::shared_ptr<BrowserPool> make(BrowserPoolConfig config);
    ~BrowserPool();

    // The page's HTML after it has loaded and `wait` is satisfied.
    rt::Task<base::Result<std::string>> render(std::string url, WaitStrategy wait);
    // Whether the browser process has been started.
    bool started() const;

    struct State;

private:
    explicit BrowserPool(BrowserPoolConfig config);
    rt::Task<base::Result<std::string>> endpoint();

    BrowserPoolConfig config_;
    std::shared_ptr<State> state_;
};

class BrowserFetcher : public PageFetcher {
public:
    static std::shared_ptr<BrowserFetcher> with_wait(std::shared_ptr<BrowserPool> pool, WaitStrategy wait);
    BrowserFetcher(std::shared_ptr<BrowserPool> pool, WaitStrategy wait) : pool_(std::move(pool)), wait_(std::move(wait)) {}
    // The browser has its own proxy setting; `proxy` is not used here.
    rt::Task<base::Result<std::string>> fetch(std::string url, std::optional<std::string> proxy) override;

private:
    std::shared_ptr<BrowserPool> pool_;
    WaitStrategy wait_;
};

}  // namespace zelvor::search
