/*
 * Exercises the file writing tool on temporary trees, looking at both what it reports and what it
 * leaves on disk. Successful writes are checked for the message, the stored bytes and the
 * metadata. Refused writes are checked by comparing the list of entries in the workspace before
 * and after the call and by requiring the directory outside it to stay empty. Further tests cover
 * overwriting a file with special permissions, writing through a link, and the published schema.
 * Table cases get a fresh tree each, so one write cannot influence the next.
 */
#include "core/tools/builtin/write_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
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

// Paths are relative to dir, and a set makes the comparison independent of the iteration order.
// The iterator does not descend into linked directories by default, so anything created behind a
// link would not appear here. Only names are collected, not contents.
std::set<std::string> entries_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
    return out;
}

TEST(WriteTool, WritesAndReports) {
    struct Case {
        const char* label;
        const char* file_path;
        std::optional<std::string> existing;  // content before the call
        std::string content;
        std::string target;  // relative to the root
        // Counts newlines, plus one for trailing text without a newline: "x\ny" is 2, "new\n" is
        // 1, "a\n\nb" is 3 and empty content is 0.
        std::size_t lines;
        std::optional<std::string> before;  // nullopt: no "before" in the metadata
    };
    // 0xE9 opens a three-byte UTF-8 sequence that never continues, so the old content is not valid
    // text and cannot be stored as a JSON string.
    const std::string latin1 = "caf\xE9";
    const Case cases[] = {
        {"new file in two new directories", "a/b/new.txt", std::nullopt, "x\ny", "a/b/new.txt", 2, std::nullopt},
        {"overwrite keeps the old text", "old.txt", "old text", "new\n", "old.txt", 1, "old text"},
        {"overwriting a non-UTF-8 file has no before", "latin.txt", latin1, "fixed", "latin.txt", 1, std::nullopt},
        {"empty content", "empty.txt", std::nullopt, "", "empty.txt", 0, std::nullopt},
        {"a lone newline is one line", "nl.txt", std::nullopt, "\n", "nl.txt", 1, std::nullopt},
        {"blank line in the middle counts", "mid.txt", std::nullopt, "a\n\nb", "mid.txt", 3, std::nullopt},
        {"dot-dot through an existing directory", "sub/../dotted.txt", std::nullopt, "d", "dotted.txt", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Creates sub as well, which the dot-dot case needs as an existing directory to pass
        // through.
        TempTree tree{{"sub/keep.txt", ""}};
        if (c.existing) tree.write(c.file_path, *c.existing);
        ToolOutput out = run_tool(*make_write_tool(), {{"file_path", c.file_path}, {"content", c.content}}, tree.root());
        const fs::path target = tree.root() / c.target;
        EXPECT_TRUE(out.succeeded) << out.content;
        // The message names the resolved file, while the metadata below keeps the path as the
        // caller wrote it: "sub/../dotted.txt" is reported as dotted.txt under the root.
        EXPECT_EQ(out.content, fmt::format("Wrote {} bytes ({} lines) to {}", c.content.size(), c.lines, target.string()));
        EXPECT_EQ(tree.read(c.target), c.content);
        json expected = {{"file_path", c.file_path}, {"after", c.content}};
        if (c.before) expected["before"] = *c.before;
        // Compares the whole object, so a "before" key holding null would fail where the case
        // expects the key to be absent.
        EXPECT_EQ(out.metadata, expected);
    }
}

TEST(WriteTool, RefusalsCreateNothing) {
    struct Case {
        const char* label;
        json args;
        std::string content;  // "{root}" and "{outside}" stand for the tree's directories
    };
    // Two messages apply to paths that lead outside. If the parent directory is missing, as in
    // ../outside/new, the path is reported as invalid; if it exists, as in ../outside, the path is
    // reported as escaping. With both arguments missing, file_path is the one reported. The length
    // 30 in the last case is 9 bytes of name, the NUL and 20 bytes after it.
    const Case cases[] = {
        {"file_path missing, content missing too", json::object(), "file_path parameter is required"},
        {"content of the wrong type", {{"file_path", "x.txt"}, {"content", 5}}, "content parameter is required"},
        {"climbing out", {{"file_path", "../outside/new/x.txt"}, {"content", "x"}},
         "Failed to resolve path: Invalid path or parent directory doesn't exist: ../outside/new/x.txt"},
        {"climbing out onto an existing directory", {{"file_path", "../outside/x.txt"}, {"content", "x"}},
         "Failed to resolve path: Path escapes workspace: ../outside/x.txt"},
        // A directory link that leaves the workspace: nothing may be created behind it.
        {"through a directory link", {{"file_path", "out/newdir/deeper/x.txt"}, {"content", "x"}},
         "Failed to resolve path: Invalid path or parent directory doesn't exist: out/newdir/deeper/x.txt"},
        {"in and out again", {{"file_path", "fresh/../../outside/made/x.txt"}, {"content", "x"}},
         "Failed to resolve path: Invalid path or parent directory doesn't exist: fresh/../../outside/made/x.txt"},
        {"no final component", {{"file_path", "sub/.."}, {"content", "x"}},
         "Failed to resolve path: Invalid path or parent directory doesn't exist: sub/.."},
        {"onto a directory", {{"file_path", "sub"}, {"content", "x"}}, "Failed to write file {root}/sub: Is a directory (os error 21)"},
        // A FIFO is never opened (that could block); it is refused as it is.
        {"onto a FIFO", {{"file_path", "pipe"}, {"content", "x"}}, "Failed to write file {root}/pipe: not a regular file"},
        // Cut at the NUL byte, the path would name sub/x.txt.
        {"a NUL byte in the path", {{"file_path", std::string("sub/x.txt\0/../../outside/y.txt", 30)}, {"content", "x"}},
         "Failed to resolve path: Path contains a NUL byte: sub/x.txt\\0/../../outside/y.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempTree tree{{"sub/keep.txt", "keep"}};
        tree.symlink("out", tree.outside_dir());
        ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
        // Taken after the link and the FIFO are set up, so that they count as part of the starting
        // state.
        const auto inside_before = entries_below(tree.root());
        ToolOutput out = run_tool(*make_write_tool(), c.args, tree.root());
        std::string expected = c.content;
        // The root differs for each tree and is unknown when the table is built. The 6 is the
        // length of "{root}".
        if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, tree.root().string());
        EXPECT_EQ(out.content, expected);
        EXPECT_FALSE(out.succeeded);
        EXPECT_FALSE(out.metadata.has_value());
        EXPECT_EQ(entries_below(tree.root()), inside_before);
        // Needed besides the comparison above, which does not look behind the link "out".
        EXPECT_TRUE(fs::is_empty(tree.outside_dir()));
    }
    TempTree tree;
    const std::string absolute = (tree.outside_dir() / "x.txt").string();
    ToolOutput out = run_tool(*make_write_tool(), {{"file_path", absolute}, {"content", "x"}}, tree.root());
    EXPECT_EQ(out.content, "Failed to resolve path: Path escapes workspace: " + absolute);
    EXPECT_FALSE(fs::exists(absolute));
}

TEST(WriteTool, ReplacesContentInPlaceOfTheRealFile) {
    TempTree tree{{"script.sh", "#!/bin/sh\necho old\n"}, {"real.txt", "real"}};
    // The mode 0750 has execute bits that a newly created file would not normally get, so losing
    // the old mode during the replacement would show.
    fs::permissions(tree.root() / "script.sh", fs::perms(0750));
    tree.symlink("alias.txt", "real.txt");

    ToolOutput script = run_tool(*make_write_tool(), {{"file_path", "script.sh"}, {"content", "#!/bin/sh\necho new\n"}},
                                 tree.root());
    ASSERT_TRUE(script.succeeded) << script.content;
    // The mask leaves the nine read, write and execute bits for owner, group and others.
    EXPECT_EQ(fs::status(tree.root() / "script.sh").permissions() & fs::perms::all, fs::perms(0750));

    ToolOutput alias = run_tool(*make_write_tool(), {{"file_path", "alias.txt"}, {"content", "through"}}, tree.root());
    ASSERT_TRUE(alias.succeeded) << alias.content;
    // Replacing the link with a regular file would also make alias.txt read "through", so the test
    // checks that the link survives and that the text arrived in real.txt.
    EXPECT_TRUE(fs::is_symlink(tree.root() / "alias.txt"));
    EXPECT_EQ(tree.read("real.txt"), "through");
    // The old text is read through the link too, so it is the content of the target. The ASSERT on
    // success comes first because this line dereferences the metadata.
    EXPECT_EQ(alias.metadata->at("before"), "real");

    // The temporary files are gone.
    EXPECT_EQ(entries_below(tree.root()), (std::set<std::string>{"alias.txt", "real.txt", "script.sh"}));
}

TEST(WriteTool, DescribesItself) {
    auto tool = make_write_tool();
    EXPECT_EQ(tool->name(), "write");
    EXPECT_EQ(tool->description(), "Write content to a file. Creates the file and parent directories if they don't exist.");
    json schema = tool->parameters();
    // JSON arrays compare in order, so file_path has to stay ahead of content.
    EXPECT_EQ(schema["required"], json::array({"file_path", "content"}));
    EXPECT_EQ(schema["examples"], json::array({{{"file_path", "notes.txt"}, {"content", "hello world"}}}));
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
