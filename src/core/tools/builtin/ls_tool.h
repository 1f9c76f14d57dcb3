// core/tools/builtin — the ls tool: the entries of one directory (not recursive) with their kind and
// size, directories first, then by lower-cased name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// Stateless; one instance serves every call. Every failure is a ToolOutput with succeeded == false.
std::shared_ptr<Tool> make_ls_tool();

// A size as the listing shows it: "512B", "1.5KB", "1024.0KB", "3.2MB", "1.0GB" (one decimal, an exact
// tie rounding to the even digit).
std::string format_entry_size(std::uint64_t bytes);

}  // namespace zelvor::core::tools::builtin
