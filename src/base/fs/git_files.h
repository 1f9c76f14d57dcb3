// base/fs — finds the git-owned files the walker honours: a repository's info/exclude and the user's
// global excludes file. Reads config files directly; never runs git.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::base::fs {

// The last `core.excludesFile` value in the text of a git config file, as written (quotes and
// escapes resolved, "~" not yet expanded); nullopt when the file does not set it.
std::optional<std::string> core_excludes_file_in_config(std::string_view config_text);

// The user's global excludes file: `core.excludesFile` from $XDG_CONFIG_HOME/git/config (or
// ~/.config/git/config) overridden by ~/.gitconfig, with "~/" expanded; when neither sets it,
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. nullopt when there is none to look at
// (no home, or the setting is empty). The file itself may not exist.
std::optional<std::string> global_excludes_file();

// The info/exclude file of the repository whose work tree is `work_tree` (the directory holding
// ".git"). Follows a ".git" file ("gitdir: ...") and a shared "commondir". nullopt when ".git" is
// neither a directory nor such a file.
std::optional<std::string> repository_exclude_file(const std::string& work_tree);

}  // namespace zelvor::base::fs
