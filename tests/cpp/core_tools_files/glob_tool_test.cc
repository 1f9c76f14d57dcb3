#include "core/tools/builtin/glob_tool.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_tools_files/run_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_tool;
using zelvor::testing::TempTree;

TEST(GlobTool, MatchesSortsAndConfines) {
    TempTree tree{
        {"README.md", ""},     {"docs/guide.md", ""},  {"docs/api/ref.md", ""}, {"src/main.rs", ""},
        {"src/lib.rs", ""},    {".hidden/x.md", ""},   {"build/out.md", ""},    {".gitignore", "build/\n"},
        {"B.txt", ""},         {"a.txt", ""},          {"weird[1].txt", ""},
    };
    { std::ofstream(tree.outside_dir() / "secret.md") << "s"; }
    tree.symlink("escape", tree.outside_dir());
    const std::string outside_pattern = (tree.outside_dir() / "*.md").string();

    struct Case {
        const char* label;
        json args;
        std::string content;
        bool succeeded = true;
    };
    const Case cases[] = {
        {"root only", {{"pattern", "*.md"}}, "README.md\n\n1 file(s) found"},
        {"every depth, hidden and ignored included", {{"pattern", "**/*.md"}},
         ".hidden/x.md\nREADME.md\nbuild/out.md\ndocs/api/ref.md\ndocs/guide.md\n\n5 file(s) found"},
        {"a plain name", {{"pattern", "src"}}, "src\n\n1 file(s) found"},
        {"base directory, shown from the workspace", {{"pattern", "*.md"}, {"path", "docs"}},
         "docs/guide.md\n\n1 file(s) found"},
        {"byte order puts upper case first", {{"pattern", "*.txt"}}, "B.txt\na.txt\nweird[1].txt\n\n3 file(s) found"},
        {"brackets quote a metacharacter", {{"pattern", "weird[[]1].txt"}}, "weird[1].txt\n\n1 file(s) found"},
        {"negated class", {{"pattern", "src/[!m]*.rs"}}, "src/lib.rs\n\n1 file(s) found"},
        {"directories match too", {{"pattern", "*/api"}}, "docs/api\n\n1 file(s) found"},
        {"climbing out finds nothing", {{"pattern", "../outside/*.md"}}, "No files found matching pattern: ../outside/*.md"},
        {"absolute pattern outside finds nothing", {{"pattern", outside_pattern}},
         "No files found matching pattern: " + outside_pattern},
        {"a link that leaves the workspace is not followed out", {{"pattern", "escape/*.md"}},
         "No files found matching pattern: escape/*.md"},
        {"no match is a success", {{"pattern", "*.zzz"}}, "No files found matching pattern: *.zzz"},
        {"missing base directory", {{"pattern", "*.md"}, {"path", "nowhere"}}, "No files found matching pattern: *.md"},
        {"pattern required", {{"path", "docs"}}, "pattern parameter is required", false},
        {"pattern must be a string", {{"pattern", 3}}, "pattern parameter is required", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ToolOutput out = run_tool(*make_glob_tool(), c.args, tree.root());
        EXPECT_EQ(out.content, c.content);
        EXPECT_EQ(out.succeeded, c.succeeded);
    }
}

TEST(GlobTool, InvalidPatternQuotesItAsGiven) {
    TempTree tree{{"a.txt", ""}};
    for (const char* pattern : {"[abc", "src/[z-a]", "a**b/*.rs"}) {
        SCOPED_TRACE(pattern);
        ToolOutput out = run_tool(*make_glob_tool(), {{"pattern", pattern}}, tree.root());
        EXPECT_TRUE(out.content.starts_with(std::string("Invalid glob pattern '") + pattern + "': ")) << out.content;
        EXPECT_FALSE(out.succeeded);
    }
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
