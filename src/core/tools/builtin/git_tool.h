// core/tools/builtin — the git tool: status, log, branch, checkout, diff, stash, remote and worktree
// operations on the session workspace through the git command layer (core/git).
#pragma once
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// Stateless; one instance serves every call. Values of ref, name, branch, base, target and path that
// begin with "-" are refused before git runs. checkout first checks that the ref names a commit.
std::shared_ptr<Tool> make_git_tool();

}  // namespace zelvor::core::tools::builtin
