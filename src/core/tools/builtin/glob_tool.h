// core/tools/builtin — the glob tool: the paths matching a shell-style pattern under a base directory,
// sorted, relative to the workspace where possible. Ignore files are not consulted.
#pragma once
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// Stateless; one instance serves every call. Matches that resolve outside the workspace are dropped.
// Only a missing or invalid pattern gives succeeded == false; execute never returns an Error.
std::shared_ptr<Tool> make_glob_tool();

}  // namespace zelvor::core::tools::builtin
