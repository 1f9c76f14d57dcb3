// core/tools/builtin — the edit tool: replaces an exact piece of text in an existing file, once (the
// piece must occur exactly once) or everywhere, and reports the text before and after.
#pragma once
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// Stateless; one instance serves every call. Every failure is a ToolOutput with succeeded == false,
// and nothing is written unless the edit is applied.
std::shared_ptr<Tool> make_edit_tool();

}  // namespace zelvor::core::tools::builtin
