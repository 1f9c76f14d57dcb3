// core/tools — small file helpers of this room (internal).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace zelvor::core::tools::detail {

// The whole file's bytes; errors are OS errors ("... (os error n)"). Only a regular file is read, and
// opening never blocks (a FIFO is refused with "not a regular file").
base::Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `text` to `target` through a fresh temporary file beside it, synced before the rename, so a
// crash or a failed write never leaves a half-written file behind.
base::Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace zelvor::core::tools::detail
