// core/tools/builtin — the glob tool: the paths matching a shell-style pattern under a base directory,
// sorted, relative to the workspace where possible. Ignore files are not consulted.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// Stateless; one instance serves every call. Matches that resolve outside the workspace are dropped.
// Only a missing or invalid pattern gives succeeded == false; execute never returns an Error.
std::shared_ptr<Tool> make_glob_tool();

// The patterns the tool walks for `full_pattern` (the base joined with the pattern) so that only what
// can match inside the workspace is visited: the pattern itself when its fixed start lies inside;
// for one that starts above the workspace ("/**/x", "../../**/x"), the workspace's path fed through
// it and the rest of the pattern from there (each match keeps the path text the whole walk would
// give it); nothing when it starts elsewhere.
std::vector<std::string> glob_walk_patterns(const std::string& full_pattern,
                                            const std::filesystem::path& canonical_workspace);

}  // namespace zelvor::core::tools::builtin
