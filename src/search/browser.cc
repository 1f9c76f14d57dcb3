/*
 * Finds a browser executable, starts it on demand and drives it over a DevTools websocket to
 * return a page's HTML. A fetch goes through the pool's render, which first gets the browser's
 * address from endpoint, then takes a tab permit and opens a connection of its own. The process,
 * its address and the permits live in a shared State, where a mutex lets one caller launch while
 * the others wait. Within a connection the order is fixed: context, tab, attach, navigate, wait,
 * read.
 */
#include "search/browser.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/process/child.h"
#include "base/process/command.h"
#include "base/rt/mutex.h"
#include "base/rt/semaphore.h"
#include "base/rt/time.h"

namespace zelvor::search {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "zelvor_search::browser";

bool is_executable(const fs::path& path) {
    std::error_code ec;
    // The error_code form turns a missing or unreadable path into false instead of an exception.
    // Directories often carry the execute bit too, hence the regular-file test.
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Directories are the outer loop and names the inner one, so an earlier PATH directory wins over
// an earlier name. With "/a:/b", "/a/chrome" is chosen before "/b/chromium".
std::optional<fs::path> on_path(const std::vector<std::string>& names, const EnvLookup& env) {
    auto path = env("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty PATH entries are passed over, not read as the current directory.
        if (!dir.empty()) {
            for (const auto& name : names) {
                fs::path candidate = fs::path(dir) / name;
                if (is_executable(candidate)) return candidate;
            }
        }
        // Tested after the lookup so that the last entry, which has no colon behind it, is still
        // searched.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// The newest executable named one of `names` beneath `dir` (versions sort by name, highest last).
std::optional<fs::path> in_cache(const fs::path& dir, const std::vector<std::string>& names) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::optional<fs::path> best;
    // With the error_code forms a failing step ends the walk without throwing, and the best match
    // found so far is returned.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Entries directly in dir have depth 0, so a match can lie at most at dir/a/b/c/d/name,
        // which is depth 4. Anything deeper is neither compared nor entered.
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        for (const auto& name : names) {
            if (it->path().filename() == name && is_executable(it->path()) && (!best || it->path() > *best)) {
                best = it->path();
            }
        }
    }
    return best;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

BrowserPoolConfig BrowserPoolConfig::from(const HeadlessConfig& headless) {
    BrowserPoolConfig config;
    config.backend = headless.backend;
    config.browser_path = headless.browser_path;
    // A missing, zero or negative setting leaves the default of 4 tabs. The check also keeps a
    // negative number from turning into a huge unsigned one.
    if (headless.max_tabs && *headless.max_tabs > 0) config.max_tabs = static_cast<std::size_t>(*headless.max_tabs);
    if (headless.launch_args) config.launch_args = *headless.launch_args;
    config.proxy_url = headless.proxy_url;
    return config;
}

base::Result<fs::path> find_browser(const BrowserPoolConfig& config, const EnvLookup& env) {
    bool chrome = config.backend == BrowserBackend::chrome;
    // An explicit choice that cannot be run is an error, here and for the environment variable
    // below. The search does not move on to another browser the user did not ask for.
    if (config.browser_path) {
        if (is_executable(*config.browser_path)) return fs::path(*config.browser_path);
        return base::Error(fmt::format("Configured browser path is not an executable file: {}", *config.browser_path),
                           base::ErrorKind::invalid_input);
    }
    std::string variable = chrome ? "CHROME" : "LIGHTPANDA";
    // A variable that is set but empty counts as unset.
    if (auto value = env(variable); value && !value->empty()) {
        if (is_executable(*value)) return fs::path(*value);
        return base::Error(fmt::format("{} is set but is not an executable file: {}", variable, *value),
                           base::ErrorKind::invalid_input);
    }
    std::vector<std::string> names = chrome ? std::vector<std::string>{"chromium", "chromium-browser", "google-chrome",
                                                                        "google-chrome-stable", "chrome"}
                                            : std::vector<std::string>{"lightpanda"};
    if (auto found = on_path(names, env)) return *found;
    auto home = env("HOME");
    if (!home || home->empty()) home = env("USERPROFILE");
    if (home && !home->empty()) {
        fs::path cache = fs::path(*home) / ".zelvor" / (chrome ? "chromium" : "lightpanda");
        // The cache is searched for a shorter list of names than the PATH when the backend is
        // Chrome; for Lightpanda the list is the same.
        std::vector<std::string> cached = chrome ? std::vector<std::string>{"chrome", "chromium"} : names;
        if (auto found = in_cache(cache, cached)) return *found;
    }
    if (chrome) {
        return base::Error(
            "No Chrome or Chromium browser found: set CHROME to the browser's path, or install one "
            "(on Debian: apt-get install chromium)");
    }
    return base::Error("No Lightpanda browser found: set LIGHTPANDA to the path of the lightpanda executable");
}

// ---------------------------------------------------------------------------------------------------
// The browser process.

struct BrowserPool::State {
    // Zero is raised to one, because a semaphore without permits would leave every render waiting
    // forever.
    explicit State(std::size_t tabs) : tabs(tabs == 0 ? 1 : tabs) {}
    ~State() {
        // The process has to go before its profile directory is removed, or it could still be
        // writing files there during the removal.
        child.reset();  // kills the browser's process group
        if (!profile.empty()) {
            std::error_code ec;
            fs::remove_all(profile, ec);
        }
    }
    // Held for the whole launch, so simultaneous first fetches start one browser between them.
    rt::Mutex start;
    rt::Semaphore tabs;
    // Its presence is what endpoint tests to decide whether to launch, so a failed launch has to
    // clear it.
    std::optional<base::process::Child> child;
    std::string endpoint;  // ws://127.0.0.1:<port>/<path>
    fs::path profile;
    // Atomic because started() reads it without taking the start mutex.
    std::atomic<bool> started{false};
};

namespace {

struct WsUrl {
    std::string host;
    std::string port;
    std::string target;
};

std::optional<WsUrl> split_ws_url(std::string_view url) {
    if (!url.starts_with("ws://")) return std::nullopt;
    url.remove_prefix(5);
    auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return WsUrl{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
                 slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
}

// A free loopback port, for a browser that must be told which port to listen on.
base::Result<std::uint16_t> free_port() {
    try {
        asio::io_context io;
        // Port 0 asks the system to choose one. The acceptor closes on return, which frees the
        // port for the browser to bind.
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        return base::Error(fmt::format("Could not pick a port for the browser: {}", e.what()));
    }
}

// One DevTools connection. Commands are sent one at a time; events are read past and dropped.
class Cdp {
public:
    explicit Cdp(rt::Executor executor) : ws_(executor) {}

    rt::Task<base::Result<void>> connect(const std::string& url) {
        auto parts = split_ws_url(url);
        if (!parts) co_return base::Error(fmt::format("Unusable DevTools address: {}", url));
        try {
            asio::ip::tcp::resolver resolver(ws_.get_executor());
            auto endpoints = co_await resolver.async_resolve(parts->host, parts->port, asio::use_awaitable);
            co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
            // A page's whole HTML arrives as one reply, so the limit is set to 64 MiB. A longer
            // message makes the read fail, and call reports that as a lost connection.
            ws_.read_message_max(64 * 1024 * 1024);
            co_await ws_.async_handshake(parts->host + ":" + parts->port, parts->target, asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            // An aborted operation means cancellation. It is thrown on so that it ends the whole
            // fetch and does not look like an ordinary connection error.
            if (e.code() == asio::error::operation_aborted) throw;
            co_return base::Error(fmt::format("Could not connect to the browser: {}", e.code().message()));
        }
        co_return base::Result<void>();
    }

    rt::Task<base::Result<json>> call(std::string method, json params, std::optional<std::string> session = {}) {
        // Each command takes the next number, and the loop below reads until a reply carries it.
        // Events have no id and are passed over. Calls on one connection must not overlap, since
        // one could consume the other's reply.
        int id = next_id_++;
        json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        // With a session the command goes to the attached tab; without one it goes to the browser
        // itself.
        if (session) message["sessionId"] = *session;
        try {
            std::string text = message.dump();
            // asio::buffer only refers to the text, so the string has to live until the write has
            // finished.
            co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
            for (;;) {
                beast::flat_buffer buffer;
                co_await ws_.async_read(buffer, asio::use_awaitable);
                // Parsing with exceptions off yields a discarded value for malformed text, which
                // the object test then skips.
                json reply = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                if (!reply.is_object()) continue;
                auto rid = reply.find("id");
                if (rid == reply.end() || !rid->is_number_integer() || rid->get<int>() != id) continue;
                if (auto error = reply.find("error"); error != reply.end()) {
                    std::string text2 = error->is_object() && error->contains("message") && (*error)["message"].is_string()
                                            ? (*error)["message"].get<std::string>()
                                            : error->dump();
                    co_return base::Error(fmt::format("{} failed: {}", method, text2));
                }
                auto result = reply.find("result");
                // A reply without a result becomes an empty object, so callers can look up keys
                // without checking for null first.
                co_return result == reply.end() ? json::object() : *result;
            }
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            co_return base::Error(fmt::format("Browser connection lost during {}: {}", method, e.code().message()));
        }
    }

    // The value of a script evaluated in the page of `session`.
    rt::Task<base::Result<json>> evaluate(std::string expression, std::string session) {
        // returnByValue asks for the value itself; otherwise an object would come back as a handle
        // into the page.
        json params = {{"expression", std::move(expression)}, {"returnByValue", true}};
        auto reply = co_await call("Runtime.evaluate", std::move(params), std::move(session));
        if (!reply) co_return reply.error();
        if (reply->contains("exceptionDetails")) co_return base::Error("Script failed in the page");
        // call has already removed the outer envelope, so {"result":{"value":"complete"}} gives
        // "complete" here. A script that yields undefined has no value and gives null.
        co_return reply->value("/result/value"_json_pointer, json());
    }

private:
    beast::websocket::stream<beast::tcp_stream> ws_;
    int next_id_ = 1;
};

rt::Task<base::Result<std::string>> read_active_port(fs::path profile, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    fs::path file = profile / "DevToolsActivePort";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::string port, path;
        // A file that is absent or only partly written fails one of these tests and is read again
        // after the pause.
        if (in && std::getline(in, port) && std::getline(in, path) && !port.empty() && !path.empty()) {
            co_return fmt::format("ws://127.0.0.1:{}{}", port, path);
        }
        co_await rt::sleep(std::chrono::milliseconds(50));
    }
    co_return base::Error("The browser did not open its DevTools port in time");
}

rt::Task<base::Result<void>> wait_for_listener(std::string endpoint, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto executor = co_await asio::this_coro::executor;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt gets a fresh connection, since a stream whose connect failed is not reused.
        // The probe closes when it goes out of scope, and render later opens its own.
        Cdp probe(executor);
        if (co_await probe.connect(endpoint)) co_return base::Result<void>();
        co_await rt::sleep(std::chrono::milliseconds(100));
    }
    co_return base::Error("The browser did not start listening in time");
}

}  // namespace

BrowserPool::BrowserPool(BrowserPoolConfig config)
    : config_(std::move(config)), state_(std::make_shared<State>(config_.max_tabs)) {}

BrowserPool::~BrowserPool() = default;

std::shared_ptr<BrowserPool> BrowserPool::make(BrowserPoolConfig config) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<BrowserPool>(new BrowserPool(std::move(config)));
}

bool BrowserPool::started() const { return state_->started.load(); }

rt::Task<base::Result<std::string>> BrowserPool::endpoint() {
    // This copy keeps the mutex and the process handle alive while the coroutine is suspended.
    std::shared_ptr<State> state = state_;
    auto guard = co_await state->start.lock();
    if (state->child) co_return state->endpoint;

    // Looked up at launch time, so after a failure the next call searches again and can find a
    // browser installed since.
    auto path = find_browser(config_);
    if (!path) co_return path.error();
    auto executor = co_await asio::this_coro::executor;
    base::process::Command command(path->string());
    // Nothing reads the browser's output, and an undrained pipe could fill up and block it.
    command.stdin_mode(base::process::Stdio::null)
        .stdout_mode(base::process::Stdio::null)
        .stderr_mode(base::process::Stdio::null);
    std::string endpoint;
    if (config_.backend == BrowserBackend::chrome) {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a string literal.
        char dir_template[] = "/tmp/zelvor-browser-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) co_return base::Error::from_errno(errno).context("Browser profile");
        // Recorded before the launch, so the State destructor removes the directory even when the
        // spawn fails.
        state->profile = dir_template;
        // Debugging port 0 lets Chrome pick a free port and report it in the profile directory,
        // where read_active_port looks for it.
        command.args({"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                      "--disable-extensions", "--disable-background-networking", "--mute-audio",
                      "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                      "--user-data-dir=" + state->profile.string()});
        // The browser refuses to start as root with its sandbox on.
        if (::geteuid() == 0) command.arg("--no-sandbox");
        if (config_.proxy_url) command.arg("--proxy-server=" + *config_.proxy_url);
        command.args(config_.launch_args);
        command.arg("about:blank");
    } else {
        auto port = free_port();
        if (!port) co_return port.error();
        command.args({"serve", "--host", "127.0.0.1", "--port", std::to_string(*port)});
        command.args(config_.launch_args);
        // The port is passed to this backend, so the address is known before the process starts
        // and only readiness has to be awaited.
        endpoint = fmt::format("ws://127.0.0.1:{}/", *port);
    }
    auto child = command.spawn(executor);
    if (!child) co_return child.error().context(fmt::format("Could not start the browser {}", path->string()));
    base::log::info(kLogTarget, "Started headless browser {}", path->string());
    // Stored before the wait for readiness, so the process has an owner if the wait is cancelled.
    state->child.emplace(std::move(*child));
    if (config_.backend == BrowserBackend::chrome) {
        auto found = co_await read_active_port(state->profile, config_.launch_timeout);
        if (!found) {
            // Clearing the child ends the unresponsive process and lets the next call launch again
            // instead of returning an address that was never set.
            state->child.reset();
            co_return found.error();
        }
        endpoint = std::move(*found);
    } else {
        auto ready = co_await wait_for_listener(endpoint, config_.launch_timeout);
        if (!ready) {
            state->child.reset();
            co_return ready.error();
        }
    }
    state->endpoint = endpoint;
    // Set only once the address is known, so started() stays false during a launch and after a
    // failed one.
    state->started = true;
    co_return endpoint;
}

rt::Task<base::Result<std::string>> BrowserPool::render(std::string url, WaitStrategy wait) {
    std::shared_ptr<State> state = state_;
    auto where = co_await endpoint();
    if (!where) co_return where.error();
    // Taken after the launch, so waiting for the browser uses up no tab. It is declared before the
    // connection and so destroyed after it: the next fetch gets the permit once this connection is
    // gone.
    auto permit = co_await state->tabs.acquire();

    auto executor = co_await asio::this_coro::executor;
    Cdp cdp(executor);
    auto connected = co_await cdp.connect(*where);
    if (!connected) co_return connected.error();

    // A context of its own, gone with this connection: no tab outlives the fetch, no cookies are shared.
    json context_params = {{"disposeOnDetach", true}};
    auto context = co_await cdp.call("Target.createBrowserContext", std::move(context_params));
    if (!context) co_return context.error();
    // The tab opens blank so that the session is attached before the real page starts loading.
    json target_params = {{"url", "about:blank"}, {"browserContextId", (*context)["browserContextId"]}};
    auto target = co_await cdp.call("Target.createTarget", std::move(target_params));
    if (!target) co_return target.error();
    // Flattened sessions share this websocket and are told apart by the sessionId field that call
    // adds.
    json attach_params = {{"targetId", (*target)["targetId"]}, {"flatten", true}};
    auto attached = co_await cdp.call("Target.attachToTarget", std::move(attach_params));
    if (!attached) co_return attached.error();
    std::string session = attached->value("sessionId", "");

    json navigate_params = {{"url", url}};
    auto navigated = co_await cdp.call("Page.navigate", std::move(navigate_params), session);
    if (!navigated) co_return navigated.error();
    // A navigation that fails, for instance on an unknown host, still gets a successful reply with
    // errorText filled in, so the error check above does not catch it.
    if (auto error = navigated->find("errorText"); error != navigated->end() && error->is_string() &&
                                                   !error->get<std::string>().empty()) {
        co_return base::Error(fmt::format("Page load failed: {}", error->get<std::string>()));
    }

    // Wait until the document has been parsed (bounded; a page that never settles is read as it is).
    auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only the load strategy holds out for "complete". The other two go on at "interactive",
    // because their own wait follows.
    bool want_complete = std::holds_alternative<WaitForLoad>(wait);
    while (std::chrono::steady_clock::now() < ready_by) {
        auto ready = co_await cdp.evaluate("document.readyState", session);
        if (!ready) co_return ready.error();
        if (ready->is_string() && (*ready == "complete" || (!want_complete && *ready == "interactive"))) break;
        co_await rt::sleep(std::chrono::milliseconds(50));
    }
    if (auto* selector = std::get_if<WaitForSelector>(&wait)) {
        // Dumping the selector as JSON quotes and escapes it into a script string, so a[href="x"]
        // becomes "a[href=\"x\"]" and its quotes do not end the argument early.
        std::string probe = fmt::format("document.querySelector({}) !== null", json(selector->css).dump());
        auto until = std::chrono::steady_clock::now() + selector->timeout;
        for (;;) {
            auto found = co_await cdp.evaluate(probe, session);
            if (!found) co_return found.error();
            // The time is checked after the probe, so the selector is tried at least once even
            // with a zero timeout. Running out of time is not an error.
            if (*found == true || std::chrono::steady_clock::now() >= until) break;
            co_await rt::sleep(std::chrono::milliseconds(100));
        }
    } else if (auto* delay = std::get_if<WaitDelay>(&wait)) {
        co_await rt::sleep(delay->delay);
    }

    // Reads the document as it stands now, with the changes made by scripts, not the source the
    // server sent.
    auto html = co_await cdp.evaluate("document.documentElement.outerHTML", session);
    if (!html) co_return html.error();
    if (!html->is_string()) co_return base::Error("The page has no document");
    co_return html->get<std::string>();
}

std::shared_ptr<BrowserFetcher> BrowserFetcher::with_wait(std::shared_ptr<BrowserPool> pool, WaitStrategy wait) {
    return std::make_shared<BrowserFetcher>(std::move(pool), std::move(wait));
}

rt::Task<base::Result<std::string>> BrowserFetcher::fetch(std::string url, std::optional<std::string> proxy) {
    // wait_ is copied into each render, so one fetcher can serve many fetches. Fetchers on the
    // same pool share its browser and its tab limit.
    return pool_->render(std::move(url), wait_);
}

}  // namespace zelvor::search
