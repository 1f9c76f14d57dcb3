/*
 * Runs the edit tool against real files in a temporary workspace and compares its message, success
 * flag, metadata and the bytes left on disk. Two tests are tables whose rows pass JSON arguments
 * through run_tool; the file is read back after refusals as well, so a refused edit that still
 * wrote would show. The last test starts many edits of one file as runtime tasks and checks that
 * the final text holds the change from each task.
 */
#include "core/tools/builtin/edit_tool.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core_tools_files/run_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_tool;
using zelvor::testing::TempTree;

TEST(EditTool, ReplacesOrRefuses) {
    struct Case {
        const char* label;
        std::string text;  // content of f.txt before the call
        json args;         // file_path is added
        std::string message;  // "{path}" stands for the resolved path
        bool succeeded;
        std::string after;  // content of f.txt after the call
    };
    // Without replace_all an edit goes through only when the count is exactly one. In "aaa" the
    // search for "aa" resumes after the first hit, leaving "a", so the count is 1. An empty
    // old_string matches between characters, not bytes: "h\xC3\xA9llo" has five characters in six
    // bytes and so six places, while an empty file has one.
    const Case cases[] = {
        {"one occurrence", "let x = 1;\n", {{"old_string", "1"}, {"new_string", "2"}}, "Replaced 1 occurrence(s) in {path}",
         true, "let x = 2;\n"},
        {"same text rewrites unchanged", "abc", {{"old_string", "b"}, {"new_string", "b"}},
         "Replaced 1 occurrence(s) in {path}", true, "abc"},
        {"replace_all counts every occurrence", "foo foo foo", {{"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", true}},
         "Replaced 3 occurrence(s) in {path}", true, "bar bar bar"},
        {"not found, whatever replace_all says", "abc", {{"old_string", "zzz"}, {"new_string", "y"}, {"replace_all", true}},
         "old_string not found in {path}", false, "abc"},
        {"replace_all as a string is off", "foo foo", {{"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", "true"}},
         "old_string found 2 times in {path}. Use replace_all=true to replace all occurrences, or provide a more specific "
         "string.",
         false, "foo foo"},
        {"occurrences do not overlap", "aaa", {{"old_string", "aa"}, {"new_string", "X"}},
         "Replaced 1 occurrence(s) in {path}", true, "Xa"},
        {"empty old_string in an empty file", "", {{"old_string", ""}, {"new_string", "fresh"}},
         "Replaced 1 occurrence(s) in {path}", true, "fresh"},
        {"empty old_string counts character boundaries", "h\xC3\xA9llo", {{"old_string", ""}, {"new_string", "-"}},
         "old_string found 6 times in {path}. Use replace_all=true to replace all occurrences, or provide a more specific "
         "string.",
         false, "h\xC3\xA9llo"},
        {"empty old_string with replace_all", "a\xC3\xA9", {{"old_string", ""}, {"new_string", "-"}, {"replace_all", true}},
         "Replaced 3 occurrence(s) in {path}", true, "-a-\xC3\xA9-"},
        {"old_string missing wins over new_string missing", "abc", json::object(), "old_string parameter is required",
         false, "abc"},
        {"new_string missing", "abc", {{"old_string", "a"}}, "new_string parameter is required", false, "abc"},
        {"not UTF-8", "caf\xE9", {{"old_string", "caf"}, {"new_string", "x"}},
         "Failed to read file {path}: stream did not contain valid UTF-8", false, "caf\xE9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree for each row keeps one row's edit from reaching the next.
        TempTree tree{{"f.txt", c.text}};
        json args = c.args;
        // The argument is relative, while the expected message names the absolute path and the
        // metadata repeats the argument as given.
        args["file_path"] = "f.txt";
        ToolOutput out = run_tool(*make_edit_tool(), args, tree.root());
        std::string message = c.message;
        if (auto at = message.find("{path}"); at != std::string::npos) {
            // The 6 is the length of "{path}". One replacement is enough because no expected
            // message holds the placeholder twice; messages about missing parameters hold none and
            // are compared unchanged.
            message.replace(at, 6, (tree.root() / "f.txt").string());
        }
        EXPECT_EQ(out.content, message);
        EXPECT_EQ(out.succeeded, c.succeeded);
        EXPECT_EQ(tree.read("f.txt"), c.after);
        if (c.succeeded) {
            // On success "before" and "after" carry the whole file content, not just the replaced
            // piece.
            EXPECT_EQ(out.metadata, json({{"file_path", "f.txt"}, {"before", c.text}, {"after", c.after}}));
        } else {
            EXPECT_FALSE(out.metadata.has_value());
        }
    }
}

// The rows share one tree because none of them may change it; the checks after the loop look for
// traces of any write.
TEST(EditTool, PathFailures) {
    TempTree tree;
    // The braces around the stream on the next line close it at once, so the text is on disk
    // before a row can reach the file.
    fs::path outside_file = tree.outside_dir() / "o.txt";
    { std::ofstream(outside_file) << "secret"; }
    tree.symlink("leak.txt", outside_file);
    // This file holds the searched text too, so a path cut short to "a.txt" would lead to a
    // successful edit and be noticed.
    tree.write("a.txt", "secret");
    // A plain open of a FIFO for reading waits for a writer, and none comes here, so a tool that
    // opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
    struct Case {
        json file_path;
        std::string message;
    };
    // The NUL row gives its length, 5 + 1 + 4 + 8 = 18, since a string built from the bare literal
    // would end at the NUL. The message shows that byte as a backslash and a zero.
    const Case cases[] = {
        {json(), "file_path parameter is required"},
        {json(3), "file_path parameter is required"},
        {"missing.txt", "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
        {"leak.txt", "Failed to resolve path: Path escapes workspace: leak.txt"},
        {"../outside/o.txt", "Failed to resolve path: Path escapes workspace: ../outside/o.txt"},
        {"pipe", "Failed to read file " + tree.root().string() + "/pipe: not a regular file"},
        // Cut at the NUL byte, the path would name the file a.txt.
        {std::string("a.txt\0/../leak.txt", 18), "Failed to resolve path: Path contains a NUL byte: a.txt\\0/../leak.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_path.dump());
        json args = {{"old_string", "secret"}, {"new_string", "gone"}};
        // The null row leaves the key out, which tests an absent parameter apart from one of the
        // wrong type.
        if (!c.file_path.is_null()) args["file_path"] = c.file_path;
        ToolOutput out = run_tool(*make_edit_tool(), args, tree.root());
        EXPECT_EQ(out.content, c.message);
        EXPECT_FALSE(out.succeeded);
    }
    EXPECT_FALSE(fs::exists(tree.root() / "missing.txt"));
    EXPECT_EQ(tree.read("a.txt"), "secret");
    // The symbolic link and the climbing path both aim outside the root, so a write through either
    // would change this text.
    std::ifstream in(outside_file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
}

// The parameters are taken by value so that they live in the coroutine's frame until the edit
// ends, after the loop turn that built them is over.
rt::Task<base::Result<ToolOutput>> edit_once(std::shared_ptr<Tool> tool, json args, ToolContext context) {
    co_return co_await tool->execute(args, context);
}

// Edits of one file that run at the same time must not lose each other's changes.
TEST(EditTool, ConcurrentEditsOfOneFileAllLand) {
    constexpr int kEdits = 24;
    std::string text;
    for (int i = 0; i < kEdits; ++i) text += fmt::format("item{:02}=old\n", i);
    TempTree tree{{"list.txt", text}};
    auto tool = make_edit_tool();
    ToolContext context(tree.root());

    // The coroutine reaches the captured variables through this lambda object, so the lambda must
    // outlive the task; block_on finishes it while both are in scope.
    auto all = [&]() -> rt::Task<std::vector<bool>> {
        std::vector<rt::JoinHandle<base::Result<ToolOutput>>> handles;
        for (int i = 0; i < kEdits; ++i) {
            json args = {{"file_path", "list.txt"},
                         {"old_string", fmt::format("item{:02}=old", i)},
                         {"new_string", fmt::format("item{:02}=new", i)}};
            auto task = edit_once(tool, std::move(args), context);
            // Spawning the whole batch before the first join lets the edits overlap. Joining in
            // this loop would run them one after another.
            handles.push_back(rt::spawn(std::move(task)));
        }
        std::vector<bool> ok;
        for (auto& h : handles) {
            auto joined = co_await h.join();
            // Three layers can fail: the join, the tool call inside it, and the edit that the tool
            // reports on.
            ok.push_back(joined && *joined && (*joined)->succeeded);
        }
        co_return ok;
    };
    auto results = rt::block_on(all());
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, std::vector<bool>(kEdits, true));
    std::string expected;
    for (int i = 0; i < kEdits; ++i) expected += fmt::format("item{:02}=new\n", i);
    // Success flags alone would miss a lost update, because an edit working from an old copy of
    // the file could report success and still overwrite another's line.
    EXPECT_EQ(tree.read("list.txt"), expected);
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
