// ahp — WebSocket URLs: parsing, the credential as a query pair, and a form safe to show.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ahp/auth.h"
#include "base/error/result.h"

namespace zelvor::ahp {

struct WebSocketUrl {
    std::string scheme;  // lower case
    std::string host;    // without brackets for an IPv6 literal
    std::optional<std::uint16_t> port;
    std::string path;   // "/" when the URL has none
    std::string query;  // without "?"; empty when none

    // "{path}?{query}" or "{path}": what the opening request asks for.
    std::string target() const;
    // Host and path only: the URL as logs and errors may show it (the query can hold a credential).
    std::string redacted() const;
};

// A URL with a scheme, "//", a host, an optional port, path, query and fragment (dropped). The error
// text is the parser's, never the URL itself.
base::Result<WebSocketUrl> parse_websocket_url(std::string_view text);

// The URL with the credential added as the query pair "api_key" or "token" (form-encoded). Transport
// error "Invalid WebSocket URL: {}" when the text is not a URL.
base::Result<std::string> build_websocket_url(std::string_view url, const std::optional<AuthConfig>& auth);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, space is "+", the rest %XX.
std::string form_encode(std::string_view text);

}  // namespace zelvor::ahp
