/*
 * Fetches one URL with GET and hands the page back as Markdown, plain text or unconverted HTML. A
 * call checks its arguments, opens a streamed response and collects the body under a size cap. The
 * collected bytes then go through two steps in a fixed order: decoding to UTF-8, which needs the
 * raw bytes and the declared charset, and conversion, which works on the decoded text. Whether the
 * response counts as HTML is decided once from its Content-Type and steers both steps.
 */
#include "core/tools/builtin/web_fetch_tool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/html/convert.h"
#include "base/http/http.h"
#include "base/rt/blocking.h"
#include "base/util/charset.h"
#include "base/util/utf8.h"
#include "core/llm/retry.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;

constexpr std::string_view kWebFetchToolDescription =
    "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. 5MB download "
    "size limit and capped tool output. Configurable timeout (max 120 seconds).";

constexpr std::string_view kExampleUrl = "https://example.com/docs/page.html";

enum class Format { markdown, text, html };

// An unknown format such as "pdf" is no error: it gives Markdown, the same as a missing one.
Format format_from(const Json& args) {
    const std::string value = string_arg(args, "format").value_or("markdown");
    if (value == "html") return Format::html;
    if (value == "text") return Format::text;
    return Format::markdown;
}

std::chrono::seconds timeout_from(const Json& args) {
    std::optional<std::uint64_t> seconds = count_arg(args, "timeout");
    if (!seconds) return kWebFetchDefaultTimeout;
    // The cap is applied to the unsigned 64-bit count before it becomes a chrono value, so a huge
    // argument cannot overflow the signed seconds. 500 becomes 120, and 15 stays 15.
    return std::chrono::seconds(std::min<std::uint64_t>(*seconds, kWebFetchMaxTimeout.count()));
}

// The header's value when it holds only visible ASCII and tabs, else empty.
std::string content_type_of(const base::http::Headers& headers) {
    std::optional<std::string_view> value = base::http::find_header(headers, "content-type");
    if (!value) return {};
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        // One byte outside the range discards the whole value. The response then counts as not
        // HTML and as declaring no charset, so its body is returned without conversion.
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
    }
    return std::string(*value);
}

// The page as UTF-8: by its byte-order mark, else the charset the response declares, else the one the
// page itself declares; UTF-8 when none is given or the one given is unknown.
std::string decode_page(std::string_view body, const std::string& content_type, bool is_html) {
    if (std::optional<base::util::ByteOrderMark> mark = base::util::byte_order_mark(body)) {
        // The mark itself is cut off so that it does not end up in the text. If decoding fails,
        // the steps below start again from the whole body, mark included.
        std::optional<std::string> text = base::util::decode_charset(body.substr(mark->length), mark->charset);
        if (text) return std::move(*text);
    }
    std::optional<std::string> declared = base::util::charset_of_content_type(content_type);
    // The page's own declaration is consulted only when the header names no charset. A header
    // charset that cannot be decoded goes straight to the lossy UTF-8 reading, not back to the
    // page.
    if (!declared && is_html) declared = base::util::charset_of_html_head(body);
    if (declared) {
        if (std::optional<std::string> text = base::util::decode_charset(body, *declared)) return std::move(*text);
    }
    return base::util::decode_utf8_lossy(body);
}

// A body that is not HTML, such as JSON or a text file, passes through unchanged whatever format
// was asked for. When Markdown conversion fails, the plain text rendering takes its place, so this
// step has no error of its own to report.
std::string convert(std::string body, Format format, bool is_html) {
    if (!is_html || format == Format::html) return body;
    if (format == Format::text) return html_to_text(body);
    Result<std::string> markdown = base::html::html_to_markdown(body);
    if (markdown) return std::move(*markdown);
    return html_to_text(body);
}

class WebFetchTool final : public Tool {
public:
    std::string name() const override { return "web_fetch"; }
    std::string description() const override { return std::string(kWebFetchToolDescription); }

    nlohmann::json parameters() const override {
        // The default of 30 and the maximum of 120 are repeated here as text; they must be kept in
        // step with the constants that timeout_from applies.
        Json properties = {
            {"url",
             {{"type", "string"},
              {"description",
               "Required. The URL to fetch content from. Must start with http:// or https://. Always provide this "
               "exact field name: 'url'."}}},
            {"format",
             {{"type", "string"},
              {"enum", {"markdown", "text", "html"}},
              {"description", "Optional. Output format. Default: markdown."}}},
            {"timeout",
             {{"type", "integer"}, {"description", "Optional. Timeout in seconds. Default: 30. Maximum: 120."}}},
        };
        Json examples = Json::array({{{"url", kExampleUrl}}, {{"url", kExampleUrl}, {"format", "text"}, {"timeout", 15}}});
        return Json{{"type", "object"},
                    {"additionalProperties", false},
                    {"properties", std::move(properties)},
                    {"required", {"url"}},
                    {"examples", std::move(examples)}};
    }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext&) const override {
        std::optional<std::string> url = string_arg(args, "url");
        if (!url) co_return ToolOutput::error("url parameter is required");
        if (!url->starts_with("http://") && !url->starts_with("https://")) {
            co_return ToolOutput::error("URL must start with http:// or https://");
        }
        const Format format = format_from(args);

        base::http::ClientOptions options;
        options.timeout = timeout_from(args);
        options.default_headers = {{"User-Agent", std::string(kWebFetchUserAgent)}};
        Result<base::http::Client> client = base::http::Client::create(std::move(options));
        // A client with default options is the fallback when the configured one cannot be created;
        // the timeout and User-Agent set above do not apply to it. The message below reports the
        // error of this second attempt.
        if (!client) client = base::http::Client::create();
        if (!client) co_return ToolOutput::error(fmt::format("Failed to fetch URL {}: {}", *url, client.error().message()));

        base::http::Request request;
        request.method = base::http::Method::get;
        request.url = *url;
        Result<base::http::StreamedResponse> response = co_await client->send_streaming(std::move(request));
        if (!response) {
            co_return ToolOutput::error(fmt::format("Failed to fetch URL {}: {}", *url, response.error().message()));
        }
        if (response->status < 200 || response->status > 299) {
            co_return ToolOutput::error(fmt::format("HTTP {} for URL: {}", llm::render_status(response->status), *url));
        }
        const std::string content_type = content_type_of(response->headers);
        // A substring search, because the value often carries parameters, as in "text/html;
        // charset=utf-8". Other types, "application/xhtml+xml" among them, are treated as not
        // HTML.
        const bool is_html = content_type.find("text/html") != std::string::npos;

        // The cap applies while reading: a larger body is never held whole.
        std::string body;
        while (std::optional<base::http::BodyItem> item = co_await response->body.next()) {
            // There are two layers here: an empty optional means the body has ended and stops the
            // loop, while an item holding an error means that reading failed. Part of a page is
            // not returned in that case.
            if (!*item) {
                co_return ToolOutput::error(fmt::format("Failed to read response body: {}", item->error().message()));
            }
            body += **item;
            // Checked after appending, so `body` may pass the cap by up to one chunk before the
            // call ends. Exactly 5242880 bytes are accepted. The size in the message is what had
            // arrived so far, not the full length of the response.
            if (body.size() > kWebFetchMaxBodyBytes) {
                co_return ToolOutput::error(fmt::format("Response too large: {} bytes (max: {} bytes)", body.size(),
                                                        kWebFetchMaxBodyBytes));
            }
        }
        // Decoding and converting megabytes is long work, so it goes to spawn_blocking instead of
        // running inline in the coroutine. The lambda owns its body and content type and refers to
        // no locals of this call.
        auto job = rt::spawn_blocking([body = std::move(body), content_type, format, is_html]() mutable {
            return convert(decode_page(body, content_type, is_html), format, is_html);
        });
        std::string text = co_await std::move(job);
        co_return ToolOutput::success(std::move(text));
    }
};

}  // namespace

std::shared_ptr<Tool> make_web_fetch_tool() { return std::make_shared<WebFetchTool>(); }

std::string html_to_text(std::string_view html) {
    Result<std::string> text = base::html::html_to_text(html, kWebFetchTextWidth);
    // The placeholder is an ordinary string, so through convert a page that cannot be rendered
    // still ends as a successful output holding this text.
    if (!text) return "[failed to parse HTML]";
    return std::move(*text);
}

}  // namespace zelvor::core::tools::builtin
