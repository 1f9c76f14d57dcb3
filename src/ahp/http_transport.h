// ahp — the HTTP transport: every JSON-RPC message is the JSON body of one POST to the harness URL.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "ahp/auth.h"
#include "ahp/transport.h"
#include "base/http/http.h"

namespace zelvor::ahp {

class HttpTransport final : public TransportLayer {
public:
    // Fixes the client's headers (Content-Type, and X-API-Key or Authorization for a credential) and its
    // whole-request time-out. Sends nothing; the URL is not looked at until the first send.
    // Authentication errors: "Invalid API key", "Invalid bearer token".
    static base::Result<std::shared_ptr<HttpTransport>> new_with_config(std::string url, std::optional<AuthConfig> auth,
                                                                       std::uint64_t timeout_ms);

    rt::Task<base::Result<AhpResponse>> send_request(AhpRequest request) override;
    rt::Task<base::Result<void>> send_notification(AhpNotification notification) override;
    rt::Task<base::Result<void>> close() override;

    // The headers every request carries before its own (tests look at them).
    const base::http::Headers& default_headers() const { return headers_; }

private:
    HttpTransport(std::string url, std::optional<AuthConfig> auth, base::http::Client client, base::http::Headers headers)
        : url_(std::move(url)), auth_(std::move(auth)), client_(std::move(client)), headers_(std::move(headers)) {}

    std::string url_;
    std::optional<AuthConfig> auth_;
    base::http::Client client_;
    base::http::Headers headers_;
};

}  // namespace zelvor::ahp
