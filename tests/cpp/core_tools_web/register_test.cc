// Registration of the builtin tools: names, descriptions, order and the builtin flag.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tools/builtin/register.h"
#include "core/tools/registry.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

using zelvor::testing::TempTree;

// A tool whose name is free to choose, so it can claim the name of a builtin. Its fixed
// description differs from the builtin ones, which lets a test tell which of the two the registry
// returns.
class NamedTool final : public Tool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "a dynamic tool"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    // Unused arguments have no names. The co_return makes this a coroutine, as the Task return
    // type needs; the tests here look tools up but do not execute them.
    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json&, const ToolContext&) const override {
        co_return ToolOutput::success("dynamic");
    }

private:
    std::string name_;
};

TEST(BuiltinRegistration, CoreToolsCarryTheirNamesAndDescriptions) {
    // The texts are compared in full, so a change to a tool's description has to be repeated here.
    // Rows are looked up by name, so their order does not matter, and a new builtin is covered
    // only once it has a row.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"read", "Read the contents of a file. Returns line-numbered output. Supports text files and images. Large "
                 "outputs are capped; use offset/limit for long files."},
        {"write", "Write content to a file. Creates the file and parent directories if they don't exist."},
        {"edit", "Edit a file by replacing a specific string with another. The old_string must be unique in the file "
                 "unless replace_all is true."},
        {"patch", "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool "
                  "would be cumbersome. The diff must be in unified diff format with @@ hunk headers."},
        {"bash", "Execute a shell command in the workspace directory. On Windows this runs in a hidden PowerShell "
                 "session, not GNU bash. Use for running commands, installing packages, and running tests."},
        {"grep", "Search for a pattern in files using ripgrep. Returns matching lines with file paths and line numbers."},
        {"glob", "Find files matching a glob pattern. Returns a list of file paths."},
        {"ls", "List contents of a directory with file types and sizes."},
        {"web_fetch", "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. "
                      "5MB download size limit and capped tool output. Configurable timeout (max 120 seconds)."},
        {"web_search", "Search the web using multiple search engines. Aggregates results from multiple engines "
                       "(DuckDuckGo, Wikipedia, Brave, Sogou, 360, Google, Baidu, Bing China, etc.). Supports proxy "
                       "configuration for anti-crawler protection. Returns deduplicated and ranked results. Headless "
                       "engines (google, baidu, bing_cn) use a browser to render JavaScript."},
        {"git", "Execute Git operations using the system git command. Supports: status, log, branch, checkout, diff, "
                "stash, remote, and worktree management. Auto-installs git if not available."},
    };
    // Declared before the registry, so the folder is removed only after the registry is gone.
    TempTree tree;
    ToolRegistry registry(tree.root(), 100, 1 << 20);
    register_builtins(registry);
    for (const auto& [name, description] : expected) {
        SCOPED_TRACE(name);
        std::shared_ptr<Tool> tool = registry.get(name);
        // Stops the test on a missing tool, as the next lines dereference the pointer.
        ASSERT_TRUE(tool);
        // The registry key and the name the tool gives itself must agree.
        EXPECT_EQ(tool->name(), name);
        EXPECT_EQ(tool->description(), description);
        EXPECT_TRUE(registry.is_builtin(name));
    }
}

// This tool has its own registration call because it needs a model client. Null will do, since the
// test reads the name and description and never runs the tool.
TEST(BuiltinRegistration, GenerateObjectIsABuiltinNoDynamicToolCanTake) {
    TempTree tree;
    ToolRegistry registry(tree.root(), 100, 1 << 20);
    register_generate_object(registry, nullptr);
    ASSERT_TRUE(registry.get("generate_object"));
    EXPECT_TRUE(registry.is_builtin("generate_object"));
    EXPECT_EQ(registry.get("generate_object")->description(),
              "Generate a JSON object that strictly conforms to a provided JSON Schema. Use when you need structured "
              "output: extracting fields from text, classifying data, converting natural language to typed records, "
              "or producing machine-readable results. Returns the validated object on success.");
    // Claims a name that a builtin already holds. The order matters: the builtin has to be
    // registered first for the claim to be turned down. The call gives no result to check, so the
    // outcome is read from the registry.
    registry.register_tool(std::make_shared<NamedTool>("generate_object"));
    // The first eight letters are enough: "Generate" belongs to the builtin, while the dynamic
    // tool's description would begin with "a dynami".
    EXPECT_EQ(registry.get("generate_object")->description().substr(0, 8), "Generate");
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
