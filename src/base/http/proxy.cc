#include <array>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/http/headers.h"
#include "base/http/http.h"

namespace zelvor::base::http {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

Result<Text> part(CURLU* url, CURLUPart which) {
    char* out = nullptr;
    CURLUcode rc = curl_url_get(url, which, &out, 0);
    if (rc != CURLUE_OK) return Error(curl_url_strerror(rc), ErrorKind::invalid_input);
    return Text(out);
}

}  // namespace

Result<std::string> parse_proxy_url(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return Error("the URL holds a NUL byte", ErrorKind::invalid_input);
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed) return Error("out of memory parsing a URL");
    // A bare "host:port" means an HTTP proxy (the library's own default scheme would be https).
    std::string text = url.find("://") == std::string_view::npos ? "http://" + std::string(url) : std::string(url);
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Error(curl_url_strerror(rc), ErrorKind::invalid_input);

    Result<Text> scheme = part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme) return std::move(scheme).error();
    static constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    bool known = false;
    for (std::string_view s : kSchemes) known = known || detail::ascii_iequals(s, scheme->get());
    if (!known) {
        return Error(fmt::format("unsupported proxy scheme: {}", scheme->get()), ErrorKind::invalid_input);
    }
    Result<Text> host = part(parsed.get(), CURLUPART_HOST);
    if (!host) return std::move(host).error();
    if (*host->get() == '\0') return Error("No host part in the URL", ErrorKind::invalid_input);

    Result<Text> whole = part(parsed.get(), CURLUPART_URL);
    if (!whole) return std::move(whole).error();
    return std::string(whole->get());
}

}  // namespace zelvor::base::http
