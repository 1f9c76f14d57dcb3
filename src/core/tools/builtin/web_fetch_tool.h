// core/tools/builtin — the web_fetch tool: one web page or document fetched over HTTP(S) with GET,
// returned as Markdown, plain text or the HTML itself.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

inline constexpr std::string_view kWebFetchUserAgent = "zelvor-code/0.7";
inline constexpr std::chrono::seconds kWebFetchDefaultTimeout{30};
inline constexpr std::chrono::seconds kWebFetchMaxTimeout{120};
// Bodies larger than this are refused while they arrive.
inline constexpr std::size_t kWebFetchMaxBodyBytes = 5242880;
inline constexpr std::size_t kWebFetchTextWidth = 120;

// Stateless; a fresh HTTP client per call. Every failure is a ToolOutput with succeeded == false.
// Redirects are followed (at most 10, http and https only).
std::shared_ptr<Tool> make_web_fetch_tool();

// The page as plain text wrapped at 120 columns; "[failed to parse HTML]" when it cannot be rendered.
std::string html_to_text(std::string_view html);

}  // namespace zelvor::core::tools::builtin
