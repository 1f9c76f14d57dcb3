// ahp — the credential of an HTTP or WebSocket harness connection.
#pragma once
#include <optional>
#include <string>

namespace zelvor::ahp {

struct AuthMethod {
    enum class Kind { api_key, bearer_token };
    Kind kind = Kind::bearer_token;
    std::string value;
};

struct AuthConfig {
    AuthMethod method;

    static AuthConfig api_key(std::string key) { return {{AuthMethod::Kind::api_key, std::move(key)}}; }
    static AuthConfig bearer_token(std::string token) { return {{AuthMethod::Kind::bearer_token, std::move(token)}}; }
};

// True when every byte can stand in an HTTP header value: tab, 32..126 and 128..255.
bool is_header_value(std::string_view text);

}  // namespace zelvor::ahp
