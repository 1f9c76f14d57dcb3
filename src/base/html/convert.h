// base/html — rendering HTML as Markdown or as plain text.
// Owns: html_to_markdown, html_to_text and their per-node forms.
// Not here: parsing (document.h), selectors (selector.h).
//
// Both renderers drop what a reader does not see (head, scripts, styles, forms' hidden parts,
// elements marked hidden), fold white space as a browser does outside <pre>, and keep the block
// structure: headings, paragraphs, lists (nested), quotes, code blocks, tables, rules. Markdown keeps
// links, images and emphasis; plain text keeps only their text and wraps lines at the given width.
// Trees nested more deeply than a reader could follow are refused rather than walked.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/html/document.h"

namespace zelvor::base::html {

// Elements nested deeper than this make rendering fail: as deep as the parser takes (kMaxParseDepth),
// counted in elements of the tree. Real pages nest a few dozen elements deep.
inline constexpr std::size_t kMaxRenderDepth = kMaxParseDepth;

Result<std::string> html_to_markdown(std::string_view html);
// `width` 0: no wrapping.
Result<std::string> html_to_text(std::string_view html, std::size_t width);

Result<std::string> node_to_markdown(Node node);
Result<std::string> node_to_text(Node node, std::size_t width);

// Greedy word wrap of each line of `text` at `width` columns (one column per code point); a word
// longer than the width stays whole on its own line.
std::string wrap_text(std::string_view text, std::size_t width);

}  // namespace zelvor::base::html
