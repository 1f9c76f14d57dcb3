/*
 * Runs the directory listing tool on real temporary trees and compares the text it returns.
 * Expected rows come from two helpers, one that asks the file system for an entry's size and one
 * that lays out a row, so directory sizes, which differ between file systems, need not be
 * hard-coded. The row helper formats sizes with the same function the tool's header provides, so
 * that function is also checked on its own against fixed strings.
 */
#include "core/tools/builtin/ls_tool.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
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

// lstat does not follow links, so a symlink yields the size of the link itself and not of the
// directory it points to.
std::uint64_t own_size(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_size);
}

std::string line(std::string_view kind, std::uint64_t size, std::string_view name) {
    return fmt::format("{:<6} {:>8}  {}\n", kind, format_entry_size(size), name);
}

// The link zlink points to a directory, yet it is expected among the files, with kind "link" and
// no trailing slash. The dot file is listed and counted like the others.
TEST(LsTool, ListsDirectoriesFirstThenByLowerCaseName) {
    TempTree tree{{"b.txt", "bb"}, {"A", std::string(1536, 'a')}, {"a.txt", ""}, {".hidden", "h"}, {"z/inner", ""}};
    tree.mkdir("Y");
    tree.symlink("zlink", "z");
    const fs::path root = tree.root();

    ToolOutput out = run_tool(*make_ls_tool(), json::object(), root);
    const std::string expected = fmt::format("Directory: {}/.\n\n", root.string()) +
                                 line("dir", own_size(root / "Y"), "Y/") + line("dir", own_size(root / "z"), "z/") +
                                 line("file", 1, ".hidden") + line("file", 1536, "A") + line("file", 0, "a.txt") +
                                 line("file", 2, "b.txt") + line("link", own_size(root / "zlink"), "zlink") +
                                 "\n7 entries\n";
    EXPECT_EQ(out.content, expected);
    EXPECT_TRUE(out.succeeded);
    // Spelled out by hand because the expected text above goes through line(): 1536 / 1024 = 1.5,
    // right-aligned in 8 columns after the padded kind.
    EXPECT_NE(out.content.find("file      1.5KB  A\n"), std::string::npos);
}

TEST(LsTool, TargetsAndFailures) {
    TempTree tree{{"docs/one.md", "x"}, {"file.txt", "x"}};
    tree.mkdir("empty");
    tree.symlink("docs_link", "docs");
    tree.symlink("docs_abs", tree.root() / "docs");
    const std::string root = tree.root().string();
    struct Case {
        json args;
        std::string content;
        bool succeeded;
    };
    // The header repeats the path as requested, so a listing through docs_link or docs_abs names
    // the link and not docs.
    const Case cases[] = {
        {{{"path", "empty"}}, "Directory: " + root + "/empty\n\n(empty directory)\n", true},
        {{{"path", "docs"}}, "Directory: " + root + "/docs\n\n" + line("file", 1, "one.md") + "\n1 entries\n", true},
        {{{"path", "docs_link"}}, "Directory: " + root + "/docs_link\n\n" + line("file", 1, "one.md") + "\n1 entries\n",
         true},
        {{{"path", root + "/docs"}}, "Directory: " + root + "/docs\n\n" + line("file", 1, "one.md") + "\n1 entries\n",
         true},
        {{{"path", "docs_abs"}}, "Directory: " + root + "/docs_abs\n\n" + line("file", 1, "one.md") + "\n1 entries\n",
         true},
        {{{"path", "file.txt"}}, "Not a directory: " + root + "/file.txt", false},
        {{{"path", "file.txt/below"}}, "Directory not found: " + root + "/file.txt/below", false},
        {{{"path", "nowhere"}}, "Directory not found: " + root + "/nowhere", false},
        // A path of the wrong type counts as absent: the workspace is listed.
        {{{"path", 12}}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        ToolOutput out = run_tool(*make_ls_tool(), c.args, tree.root());
        // Empty content in a case means that only the header is compared.
        if (!c.content.empty()) {
            EXPECT_EQ(out.content, c.content);
        }
        else EXPECT_TRUE(out.content.starts_with("Directory: " + root + "/.\n\n")) << out.content;
        EXPECT_EQ(out.succeeded, c.succeeded);
    }
}

TEST(LsTool, SizeText) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is chosen before rounding, so 1048575 stays in KB and shows as 1024.0KB. Exact
    // halves go to the even digit: 1.25 gives 1.2 and 1.75 gives 1.8.
    const Case cases[] = {
        {0, "0B"},          {512, "512B"},         {1023, "1023B"},         {1024, "1.0KB"},
        {1280, "1.2KB"},    {1536, "1.5KB"},       {1792, "1.8KB"},         {1048575, "1024.0KB"},
        {1048576, "1.0MB"}, {1310720, "1.2MB"},    {2621440, "2.5MB"},      {1073741824, "1.0GB"},
        {5368709120ULL, "5.0GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_entry_size(c.bytes), c.text);
    }
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
