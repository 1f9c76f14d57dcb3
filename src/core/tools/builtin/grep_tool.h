// core/tools/builtin — the grep tool: the lines of the text files under a directory (or one file) that
// match a regular expression, with optional context lines, as one plain-text block. Honours ignore
// files; hidden files are searched; files that are not UTF-8 are skipped.
#pragma once
#include <cstddef>
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// The search stops before the next match once this much output has been written.
inline constexpr std::size_t kGrepOutputCap = 102400;

// Stateless; one instance serves every call. Only a missing pattern and one that does not compile give
// succeeded == false; execute never returns an Error.
std::shared_ptr<Tool> make_grep_tool();

}  // namespace zelvor::core::tools::builtin
