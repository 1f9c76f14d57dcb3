/*
 * Builds a fresh directory with sibling folders root and outside, and deletes it all with the
 * object. The constructor sets the paths before it writes the given files, because write, like the
 * other file methods, resolves against root_.
 */
#include "support/temp_tree.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvor::testing {

namespace fs = std::filesystem;

TempTree::TempTree(std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
    std::string tmpl = (fs::temp_directory_path() / "zelvor-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves links in the temporary path itself, such as /tmp on macOS, so root() compares equal
    // to canonical paths.
    base_ = fs::canonical(tmpl);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    for (const auto& [path, content] : files) write(path, content);
}

TempTree::~TempTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(base_, ec);
}

fs::path TempTree::write(std::string_view relative, std::string_view content) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
}

fs::path TempTree::mkdir(std::string_view relative) {
    fs::path p = root_ / relative;
    fs::create_directories(p);
    return p;
}

fs::path TempTree::symlink(std::string_view relative, const fs::path& target) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
}

std::string TempTree::read(std::string_view relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened reads as an empty string, just like an empty file.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace zelvor::testing
