// search — proxies for the engines' requests.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::search {

enum class ProxyKind { http, https, socks5 };

struct ProxyConfig {
    ProxyKind kind = ProxyKind::http;
    std::string host;
    std::uint16_t port = 0;

    // The proxy as a URL the HTTP client takes ("socks5://127.0.0.1:1080"); IPv6 hosts in brackets.
    std::string url() const;
};

// "socks5://h:p" (SOCKS5), "https://h:p" (HTTPS), "http://h:p" or "h:p" (HTTP). The rest is split at
// its last ":"; the port is decimal, fits 16 bits, and may carry one leading "+". Nullopt when it
// does not parse.
std::optional<ProxyConfig> parse_proxy(std::string_view text);

// Hands out its proxies in turn. Thread-safe.
class ProxyPool {
public:
    static std::shared_ptr<ProxyPool> with_proxies(std::vector<ProxyConfig> proxies);

    // The next proxy URL in turn; nullopt when the pool is empty.
    std::optional<std::string> next();
    std::size_t size() const { return proxies_.size(); }

private:
    explicit ProxyPool(std::vector<ProxyConfig> proxies) : proxies_(std::move(proxies)) {}
    std::vector<ProxyConfig> proxies_;
    std::atomic<std::size_t> cursor_{0};
};

}  // namespace zelvor::search
