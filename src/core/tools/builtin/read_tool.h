// core/tools/builtin — the read tool: a window of a UTF-8 text file inside the workspace, as
// numbered lines ("{:>6}\t{line}\n"), each line cut to 2000 bytes, 2000 lines by default.
#pragma once
#include <cstddef>
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

inline constexpr std::size_t kReadDefaultLimit = 2000;
inline constexpr std::size_t kReadMaxLineBytes = 2000;

// Stateless; one instance serves every call. The path is confined to the workspace by the tool itself,
// and every failure is a ToolOutput with succeeded == false (execute never returns an Error).
std::shared_ptr<Tool> make_read_tool();

}  // namespace zelvor::core::tools::builtin
