// core/tools/builtin — the web_search tool: one query over several public search engines (search/),
// merged and ranked, returned as text or JSON.
#pragma once
#include <memory>
#include <mutex>

#include "core/tools/tool.h"
#include "search/browser.h"
#include "search/registry.h"

namespace zelvor::core::tools::builtin {

struct WebSearchToolOptions {
    // Engines' base URLs by canonical name, in place of their public sites (tests use loopback pages).
    search::EngineEndpoints endpoints;
};

class WebSearchTool : public Tool {
public:
    explicit WebSearchTool(WebSearchToolOptions options = {}) : options_(std::move(options)) {}

    std::string name() const override;
    std::string description() const override;
    nlohmann::json parameters() const override;
    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override;

    // The browser pool kept for this tool, once a call has needed one.
    std::shared_ptr<search::BrowserPool> browser_pool() const;

private:
    // Keeps the first pool it is given and returns the kept one.
    std::shared_ptr<search::BrowserPool> keep_pool(std::shared_ptr<search::BrowserPool> pool) const;

    WebSearchToolOptions options_;
    mutable std::mutex pool_mutex_;
    mutable std::shared_ptr<search::BrowserPool> browser_pool_;
};

std::shared_ptr<Tool> make_web_search_tool();
std::shared_ptr<Tool> make_web_search_tool(WebSearchToolOptions options);

}  // namespace zelvor::core::tools::builtin
