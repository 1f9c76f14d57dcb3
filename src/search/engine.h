// search — the engine and page-fetcher interfaces.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "search/types.h"

namespace zelvor::search {

// One result as an engine found it, before merging.
struct RawResult {
    std::string url;
    std::string title;
    std::string content;
};

// Fetches one page as text (HTML). Shared between engines and concurrent searches: thread-safe.
class PageFetcher {
public:
    virtual ~PageFetcher() = default;
    // `proxy`: a proxy URL for this request, when the fetcher can use one.
    virtual rt::Task<base::Result<std::string>> fetch(std::string url, std::optional<std::string> proxy) = 0;
};

// One search engine. Shared between concurrent searches: thread-safe.
class Engine {
public:
    virtual ~Engine() = default;
    virtual const EngineInfo& info() const = 0;
    // The engine's results in its own order. An empty list is a success; an error is a failure that
    // counts against the engine's health.
    virtual rt::Task<base::Result<std::vector<RawResult>>> search(const SearchQuery& query,
                                                                   std::optional<std::string> proxy) const = 0;
};

// Plain HTTP GET with a browser-like user agent; any status other than 2xx is an error.
class HttpFetcher : public PageFetcher {
public:
    explicit HttpFetcher(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    rt::Task<base::Result<std::string>> fetch(std::string url, std::optional<std::string> proxy) override;

private:
    std::chrono::milliseconds timeout_;
};

// "a b&c" -> "a+b%26c" (application/x-www-form-urlencoded, UTF-8 bytes kept as percent escapes).
std::string form_encode(std::string_view text);

}  // namespace zelvor::search
