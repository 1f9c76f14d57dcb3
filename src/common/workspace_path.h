// common — small pieces shared by the core and its libraries.
// Owns: workspace path resolution (model-supplied paths to absolute paths inside the workspace).
// Uses: base/ only.
#pragma once
#include <filesystem>
#include <string_view>

#include "base/error/result.h"

namespace zelvor::common {

// A path given as text must not hold a NUL byte: the system calls would cut it there and act on
// another path than the one named. Error: "Path contains a NUL byte: {path, NUL shown as \0}".
base::Result<void> check_path_text(std::string_view path);

// Resolves `path` (relative to `workspace`, or absolute) to the canonical path of an EXISTING entry
// inside the workspace. Symbolic links, "." and ".." are resolved by the file system, not by text.
// Errors are plain texts the callers pass on unchanged:
//   "Failed to canonicalize workspace: {os error}", "Failed to resolve path: {os error}",
//   "Path escapes workspace: {path as given}", and check_path_text's error.
base::Result<std::filesystem::path> resolve_path(const std::filesystem::path& workspace, std::string_view path);

// Resolves `path` for writing a file that may not exist yet: its parent directory must exist and lie
// inside the workspace, and an existing link of that name must resolve inside the workspace too.
// Never creates anything. Errors as above plus
//   "Invalid path or parent directory doesn't exist: {path}", "Failed to resolve parent: {os error}".
base::Result<std::filesystem::path> resolve_path_for_write(const std::filesystem::path& workspace,
                                                           std::string_view path);

// True when `path` equals `root` or lies below it, compared component by component
// (so /w does not contain /w2). Both are expected in canonical form.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace zelvor::common
