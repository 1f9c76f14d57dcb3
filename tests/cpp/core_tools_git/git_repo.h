// Test support: real git repositories in a temporary tree, built with the installed git.
#pragma once
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/git/git.h"
#include "core/tools/builtin/git_tool.h"
#include "support/temp_tree.h"

namespace zelvor::testing {

// Runs git in `dir` and gives its standard output; throws when git fails.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
    auto out = rt::block_on(core::git::run_git_program("git", dir, args));
    if (!out || !*out) throw std::runtime_error("git could not run");
    if (!(*out)->success) throw std::runtime_error("git failed: " + (*out)->stderr_text);
    return (*out)->stdout_text;
}

// The git tool's output for `args` in `workspace`; throws when execute itself fails.
inline core::tools::ToolOutput call_git_tool(const std::filesystem::path& workspace, const nlohmann::json& args) {
    std::shared_ptr<core::tools::Tool> tool = core::tools::builtin::make_git_tool();
    core::tools::ToolContext context(workspace);
    auto out = rt::block_on(tool->execute(args, context));
    if (!out) throw std::runtime_error(out.error().message());
    if (!*out) throw std::runtime_error("execute failed: " + out->error().message());
    return std::move(**out);
}

// A repository on branch "main" with one commit holding README.md.
class GitRepo {
public:
    GitRepo() {
        git({"init", "-q", "-b", "main"});
        git({"config", "user.name", "Test Author"});
        git({"config", "user.email", "author@example.com"});
        git({"config", "commit.gpgsign", "false"});
        commit_file("README.md", "hello\n", "Initial commit");
    }

    const std::filesystem::path& root() const { return tree_.root(); }
    TempTree& tree() { return tree_; }

    std::string git(std::vector<std::string> args) const { return git_in(root(), std::move(args)); }

    void commit_file(const std::string& path, const std::string& content, const std::string& subject) {
        tree_.write(path, content);
        git({"add", "--", path});
        git({"commit", "-q", "-m", subject});
    }

    std::string head() const {
        std::string h = git({"rev-parse", "HEAD"});
        while (!h.empty() && h.back() == '\n') h.pop_back();
        return h;
    }

private:
    TempTree tree_;
};

}  // namespace zelvor::testing
