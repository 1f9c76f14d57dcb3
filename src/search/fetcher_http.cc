/*
 * Gets a page over plain HTTP and encodes text for use in a query string. Each fetch builds its
 * own client from the stored timeout, so concurrent calls share no mutable state. A client that
 * cannot be created, a failed send and a non-2xx status all come back as errors, which callers
 * pass on instead of parsing.
 */
#include <string_view>

#include <fmt/format.h>

#include "base/http/http.h"
#include "search/engine.h"

namespace zelvor::search {

namespace {
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
}

HttpFetcher::HttpFetcher(std::chrono::milliseconds timeout) : timeout_(timeout) {}

rt::Task<base::Result<std::string>> HttpFetcher::fetch(std::string url, std::optional<std::string> proxy) {
    base::http::ClientOptions options;
    options.timeout = timeout_;
    options.default_headers = {{"User-Agent", std::string(kUserAgent)},
                               {"Accept", "text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8"},
                               {"Accept-Language", "en-US,en;q=0.9"}};
    // The page address may use either scheme, so the one proxy is set for both.
    if (proxy) {
        options.http_proxy = *proxy;
        options.https_proxy = *proxy;
    }
    auto client = base::http::Client::create(std::move(options));
    if (!client) co_return client.error();
    base::http::Request request;
    request.method = base::http::Method::get;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return response.error();
    if (response->status < 200 || response->status > 299) {
        co_return base::Error(fmt::format("HTTP status {}", response->status));
    }
    co_return std::move(response->body);
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The byte must be unsigned: as a negative char, 0xC3 would give a negative index into kHex.
    // Here it splits into 12 and 3 and is written as "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace zelvor::search
