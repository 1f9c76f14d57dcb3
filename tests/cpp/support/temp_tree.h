// Test support: a temporary directory tree removed when the object goes away.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zelvor::testing {

class TempTree {
public:
    // Files given as {relative path, content}; parent directories are created.
    TempTree(std::initializer_list<std::pair<std::string_view, std::string_view>> files = {});
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The workspace root (canonical) and a sibling directory outside it.
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& outside_dir() const { return outside_; }

    std::filesystem::path write(std::string_view relative, std::string_view content);
    std::filesystem::path mkdir(std::string_view relative);
    // Creates a symbolic link at `relative` (inside the root) pointing at `target` (as given).
    std::filesystem::path symlink(std::string_view relative, const std::filesystem::path& target);
    std::string read(std::string_view relative) const;

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path outside_;
};

}  // namespace zelvor::testing
