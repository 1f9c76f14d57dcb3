// core/permissions — the forms in which a tool's path argument is judged: as given, lexically
// normalised, and, for a call that runs in a workspace, as the place it names there: relative to
// the workspace after following every link that exists along it (absolute paths included).
// Uses: the file system (links are read, nothing is opened or changed).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::core::permissions {

struct PathForms {
    // Every spelling deny and ask rules are matched against.
    std::vector<std::string> spellings;
    // The one text allow rules are matched against; absent when no allow rule with a pattern may
    // admit the path (it leads outside the workspace, or climbs above its start).
    std::optional<std::string> allowed_as;
};

// `workspace` null: judged as text only.
PathForms path_forms(std::string_view path, const std::filesystem::path* workspace);

// "a/./b/../c" -> "a/c"; leading ".." of a relative path are kept; "" stays "".
std::string normalize_path(std::string_view path);

// `path` (absolute, or relative to `base`) with "." and ".." folded and every link along it that
// exists followed, as the file system would; parts that do not exist are kept as written.
std::filesystem::path follow_links(const std::filesystem::path& base, std::string_view path);

}  // namespace zelvor::core::permissions
