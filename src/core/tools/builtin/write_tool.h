// core/tools/builtin — the write tool: replaces a whole file's content, creating the file and its
// missing parent directories inside the workspace, and reports the text before and after.
#pragma once
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// Stateless; one instance serves every call. The target is resolved and confined to the workspace
// before any directory is created; every failure is a ToolOutput with succeeded == false.
std::shared_ptr<Tool> make_write_tool();

}  // namespace zelvor::core::tools::builtin
