/*
 * Converts proxies between text and ProxyConfig and hands them out in rotation. parse_proxy reads
 * one entry, a pool holds the parsed list, and next() renders an entry back to the URL that a
 * fetch takes. The pool's list is not changed after construction, so the atomic cursor is its only
 * moving state.
 */
#include "search/proxy.h"

#include <charconv>

namespace zelvor::search {

std::string ProxyConfig::url() const {
    std::string scheme = kind == ProxyKind::socks5 ? "socks5" : kind == ProxyKind::https ? "https" : "http";
    // Credentials ("user:secret@host") stay in front of the host; a bare IPv6 host goes in brackets.
    auto at = host.rfind('@');
    std::string userinfo = at == std::string::npos ? std::string() : host.substr(0, at + 1);
    std::string name = at == std::string::npos ? host : host.substr(at + 1);
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    return scheme + "://" + userinfo + name + ":" + std::to_string(port);
}

std::optional<ProxyConfig> parse_proxy(std::string_view text) {
    ProxyConfig config;
    std::string_view rest = text;
    if (rest.starts_with("socks5://")) {
        config.kind = ProxyKind::socks5;
        rest.remove_prefix(9);
    } else if (rest.starts_with("https://")) {
        config.kind = ProxyKind::https;
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    }
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view port = rest.substr(colon + 1);
    if (port.starts_with('+')) port.remove_prefix(1);
    if (port.empty()) return std::nullopt;
    // from_chars reports a value above 65535 as out of range, and the end check refuses trailing
    // characters as in "80x".
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), config.port);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    config.host = std::string(rest.substr(0, colon));
    if (config.host.empty()) return std::nullopt;
    return config;
}

std::shared_ptr<ProxyPool> ProxyPool::with_proxies(std::vector<ProxyConfig> proxies) {
    return std::shared_ptr<ProxyPool>(new ProxyPool(std::move(proxies)));
}

std::optional<std::string> ProxyPool::next() {
    if (proxies_.empty()) return std::nullopt;
    // Each caller takes its own tick: with three proxies, ticks 0, 1, 2, 3 pick entries 0, 1, 2,
    // 0.
    return proxies_[cursor_.fetch_add(1) % proxies_.size()].url();
}

}  // namespace zelvor::search
