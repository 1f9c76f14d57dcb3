/*
 * Checks the glob tool through its full output and, one level lower, the list of patterns it
 * decides to walk. The table tests run JSON arguments on a temporary tree and compare the text
 * exactly, which fixes the sort order, the form of the paths and the file count together. The
 * lower test calls glob_walk_patterns directly, since a walk that strays outside the workspace
 * could still print the right result.
 */
#include "core/tools/builtin/glob_tool.h"

#include <fstream>
#include <string>
#include <vector>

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
        // Rows that leave this out expect success, which includes finding no files.
        bool succeeded = true;
    };
    // In "weird[[]1].txt" the class "[[]" holds just "[", and the "]" after the 1 stands for
    // itself. The NUL rows give lengths 14 and 11 to keep the bytes after the NUL; cut there, they
    // would become the ordinary requests "*.md" and "docs". Output order is by byte, so ".hidden"
    // comes before "README.md", and that before "build".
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
        {"an absolute pattern from the root", {{"pattern", "/**/guide.md"}}, "docs/guide.md\n\n1 file(s) found"},
        {"a pattern climbing out and searching everything", {{"pattern", "../../**/ref.md"}},
         "../../" + tree.root().lexically_relative(tree.root().parent_path().parent_path()).string() +
             "/docs/api/ref.md\n\n1 file(s) found"},
        {"no match is a success", {{"pattern", "*.zzz"}}, "No files found matching pattern: *.zzz"},
        {"missing base directory", {{"pattern", "*.md"}, {"path", "nowhere"}}, "No files found matching pattern: *.md"},
        {"a NUL byte in the pattern", {{"pattern", std::string("*.md\0/../../**", 14)}},
         "Invalid glob pattern '*.md\\0/../../**': the pattern contains a NUL byte", false},
        {"a NUL byte in the path", {{"pattern", "*.md"}, {"path", std::string("docs\0/../..", 11)}},
         "Path contains a NUL byte: docs\\0/../..", false},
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

TEST(GlobTool, ALinkWrittenAbsoluteThatStaysInsideIsFollowed) {
    TempTree tree{{"docs/guide.md", ""}};
    tree.symlink("docs_abs", tree.root() / "docs");
    // The result is named through the link, docs_abs/guide.md, not through the directory it points
    // to.
    EXPECT_EQ(run_tool(*make_glob_tool(), {{"pattern", "docs_abs/*.md"}}, tree.root()).content,
              "docs_abs/guide.md\n\n1 file(s) found");
}

// Patterns that start above the workspace walk only the workspace; others are left as they are.
TEST(GlobTool, WalksOnlyWhatCanMatchInsideTheWorkspace) {
    TempTree tree{{"docs/a.md", ""}};
    const std::string root = tree.root().string();
    const fs::path parent = tree.root().parent_path();
    const std::string name = tree.root().filename().string();
    const std::string up_two = tree.root().lexically_relative(parent.parent_path()).string();
    struct Case {
        std::string pattern;
        // An empty list means that there is nothing to walk.
        std::vector<std::string> walked;
    };
    // A wildcard standing where the root's own name belongs is replaced by that name, so sibling
    // directories are not visited. A leading "**" is kept after the root is put in front, because
    // it may still match levels inside the workspace.
    const Case cases[] = {
        {root + "/docs/*.md", {root + "/docs/*.md"}},                 // starts inside
        {root + "/docs/a.md", {root + "/docs/a.md"}},                 // no wildcard: a lookup
        {"/**/*.md", {root + "/**/*.md"}},                            // from the file-system root
        {root + "/../../**/x", {root + "/../../" + up_two + "/**/x"}},  // climbing out
        {parent.string() + "/*/docs/*.md", {parent.string() + "/" + name + "/docs/*.md"}},
        {parent.string() + "/" + name.substr(0, 2) + "*/**/", {parent.string() + "/" + name + "/**/"}},
        {"/**/docs/*.md", {root + "/**/docs/*.md"}},
        {parent.string() + "/nomatch*/**", {}},                      // cannot lead into the workspace
        {tree.outside_dir().string() + "/**/*.md", {}},              // elsewhere
        {"/no/such/dir/**", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(glob_walk_patterns(c.pattern, tree.root()), c.walked);
    }
}

TEST(GlobTool, InvalidPatternQuotesItAsGiven) {
    TempTree tree{{"a.txt", ""}};
    // The three patterns fail for different reasons: a class left open, a range running backwards,
    // and "**" sharing a path part with other characters.
    for (const char* pattern : {"[abc", "src/[z-a]", "a**b/*.rs"}) {
        SCOPED_TRACE(pattern);
        ToolOutput out = run_tool(*make_glob_tool(), {{"pattern", pattern}}, tree.root());
        // Only the start is compared, which leaves the wording of the reason after the colon free.
        EXPECT_TRUE(out.content.starts_with(std::string("Invalid glob pattern '") + pattern + "': ")) << out.content;
        EXPECT_FALSE(out.succeeded);
    }
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
