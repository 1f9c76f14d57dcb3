// core/tools/builtin — the patch tool: applies the hunks of a unified diff to one workspace file.
// Owns: parsing hunks, placing each hunk in the file, writing the result.
// Uses: common/ (workspace paths), core/tools (Tool, ToolContext, file helpers).
//
// Lines are compared with surrounding white space ignored. A hunk goes where its context and removed
// lines match, searched outward from the line its header names; at that named line alone, context lines
// may differ (logged as a warning) as long as every removed line and at least one line of the hunk match
// there. A hunk without context or removed lines goes right after the line its header names. When any
// hunk matches nowhere the call fails naming that hunk, and the file is left untouched: all hunks are
// applied in memory first and the file is replaced in one step, keeping its permissions.
#pragma once
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

std::shared_ptr<Tool> make_patch_tool();

}  // namespace zelvor::core::tools::builtin
