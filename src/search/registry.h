// search — the engines by name: the names a caller may use (with aliases), their canonical names, and
// building an engine from a canonical name.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "search/browser.h"
#include "search/engine.h"

namespace zelvor::search {

// "ddg", "brave", "wiki", "sogou", "so360" (also "360"), "google" (also "g"), "baidu", "bing_cn".
// Names compare exactly (case-sensitive) after trimming white space; nullopt for any other name.
std::optional<std::string_view> canonical_engine_name(std::string_view name);

// Whether the engine of a canonical name renders its pages in a browser.
bool engine_needs_browser(std::string_view canonical);

// Canonical name -> base URL ("http://127.0.0.1:8080") to use instead of the engine's own site.
using EngineEndpoints = std::map<std::string, std::string, std::less<>>;

// The engine of a canonical name with its built-in settings. Browser-driven engines need `browser`;
// without it (or for a name that is not canonical) the result is null.
std::shared_ptr<Engine> make_engine(std::string_view canonical, const EngineEndpoints& endpoints,
                                    const std::shared_ptr<BrowserPool>& browser);

}  // namespace zelvor::search
