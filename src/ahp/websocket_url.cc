/*
 * Splits WebSocket URLs into their parts and adds a credential to the query. The parser works on
 * views of the text, cutting off scheme, fragment and authority in turn, and copies the pieces
 * into the result. The builder uses the parser only as a check and then edits the original text,
 * so its output has to be parsed again to get the parts.
 */
#include "ahp/websocket_url.h"

#include <cctype>

#include <fmt/format.h>

#include "ahp/error.h"

namespace zelvor::ahp {

std::string WebSocketUrl::target() const { return query.empty() ? path : path + "?" + query; }

// User info and query are absent here: the parser drops the first, and this method leaves out the
// second. The path is shown in full.
std::string WebSocketUrl::redacted() const {
    std::string host_text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port) host_text += fmt::format(":{}", *port);
    return host_text + path;
}

base::Result<WebSocketUrl> parse_websocket_url(std::string_view text) {
    auto fail = [](std::string_view why) { return base::Error(std::string(why)); };
    // The first colon ends the scheme. "localhost:80" therefore reads as scheme "localhost" and
    // fails below for lack of "//".
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return fail("relative URL without a base");
    }
    WebSocketUrl url;
    for (char ch : text.substr(0, colon)) {
        auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && ch != '+' && ch != '-' && ch != '.') return fail("relative URL without a base");
        url.scheme += static_cast<char>(std::tolower(c));
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return fail("URL has no host");
    rest.remove_prefix(2);
    // The fragment goes first, so that a "/", "?" or "@" inside it cannot be mistaken for part of
    // the address.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The last "@" counts, so one inside a password stays with the user info, which is discarded.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid port number");
            port_text = after.substr(1);
        }
    } else {
        // Without a colon, rfind gives npos and substr takes the whole authority as the host.
        std::size_t port_colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, port_colon));
        if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    }
    if (url.host.empty()) return fail("empty host");
    for (char ch : url.host) {
        auto c = static_cast<unsigned char>(ch);
        // Percent signs are refused because host names are not decoded here. The unsigned cast
        // keeps bytes above 127 from comparing as negative.
        if (c <= 32 || c == 127 || ch == '%' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' || ch == '|') {
            return fail("invalid domain character");
        }
    }
    if (!port_text.empty()) {
        unsigned long value = 0;
        for (char ch : port_text) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) return fail("invalid port number");
            value = value * 10 + static_cast<unsigned long>(ch - '0');
            // Checked after each digit, so the value stays below 655360 and cannot overflow
            // however long the text is. "65536" fails at its last digit, while "00080" gives 80.
            if (value > 65535) return fail("invalid port number");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    // Only the first "?" separates: "/a?b?c" gives path "/a" and query "b?c".
    std::size_t question = tail.find('?');
    url.path = std::string(tail.substr(0, question));
    if (url.path.empty()) url.path = "/";
    if (question != std::string_view::npos) url.query = std::string(tail.substr(question + 1));
    // Path and query go into the HTTP request line as they are, where a space or line break would
    // end the target early.
    for (char ch : tail) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 32 || c == 127) return fail("invalid character in URL");
    }
    return url;
}

// Works byte by byte, so "a b&c" becomes "a+b%26c" and a UTF-8 "é" becomes "%C3%A9".
std::string form_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Without a credential, the text comes back unchanged except for its fragment. A pair of the same
// name already in the query is kept, and the new one is added after it.
base::Result<std::string> build_websocket_url(std::string_view text, const std::optional<AuthConfig>& auth) {
    base::Result<WebSocketUrl> url = parse_websocket_url(text);
    if (!url) return transport_error(fmt::format("Invalid WebSocket URL: {}", url.error().message()));
    std::string out(text);
    // The fragment must go before the pair is appended, or the pair would become part of it and
    // never reach the server.
    if (std::size_t hash = out.find('#'); hash != std::string::npos) out.erase(hash);
    if (!auth) return out;
    std::string pair = auth->method.kind == AuthMethod::Kind::api_key ? "api_key=" : "token=";
    pair += form_encode(auth->method.value);
    if (out.find('?') == std::string::npos) {
        // No path: the query goes after a root path.
        std::size_t authority = out.find("//") + 2;
        if (out.find('/', authority) == std::string::npos) out += '/';
        out += '?';
    } else if (out.back() != '?' && out.back() != '&') {
        out += '&';
    }
    return out + pair;
}

}  // namespace zelvor::ahp
