/*
 * Runs the patch tool against files in temporary folders and checks both what it reports and what
 * is left on disk. Most diff rules sit in one table: a row gives the file before, the diff, and
 * either the file after or a refusal text. The other tests cover logging, bad arguments, paths,
 * concurrency, non-text files, permissions and the schema. A refusal is expected as a normal
 * ToolOutput with succeeded false, so the tests first assert that the Result holds a value and
 * only then look at the outcome. Refusal tests also read the file back, because an error message
 * alone does not prove that nothing was written.
 */
#include "core/tools/builtin/patch_tool.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvor::testing::TempTree;
using Json = nlohmann::json;

// Two Result layers come back: the outer one from block_on, the inner one from the tool itself. An
// outer error is passed on as if the tool had returned it, so callers check one layer. The call
// blocks until the task is done, which lets callers pass temporaries for the tool, arguments and
// context.
base::Result<ToolOutput> run_patch(const Tool& tool, const Json& args, const ToolContext& context) {
    base::Result<base::Result<ToolOutput>> outer = rt::block_on(tool.execute(args, context));
    if (!outer) return std::move(outer).error();
    return std::move(*outer);
}

// Builds "l1\nl2\n..." with a final newline, so line N holds the text lN and a misplaced hunk
// shows at once. A count of 0 gives an empty string.
std::string numbered(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "l" + std::to_string(i) + "\n";
    return text;
}

// One row of the table: patched decides which half of the checks runs, and with it how expect is
// read.
struct PatchCase {
    std::string name;
    std::string file;
    std::string diff;
    std::optional<std::string> patched;  // nullopt: refused, file untouched
    std::string expect;                  // refused: text the output must contain; applied: hunk count
};

const std::string kFarBrace = "a\nb\n" + numbered(40) + "}\n";

const std::vector<PatchCase> kCases = {
    {"the schema example", "line1\nold_line\nline3\n", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3",
     "line1\nnew_line\nline3\n", "1"},
    {"file header lines are skipped", "line1\nold_line\nline3\n",
     "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3\n", "line1\nnew_line\nline3\n",
     "1"},
    {"an addition lands after its leading context", numbered(8),
     "@@ -2,6 +2,7 @@\n l2\n l3\n l4\n+x\n l5\n l6\n l7\n", "l1\nl2\nl3\nl4\nx\nl5\nl6\nl7\nl8\n", "1"},
    {"a wrong start line is corrected by the outward search", numbered(8), "@@ -6,3 +6,4 @@\n l2\n l3\n+x\n l4\n",
     "l1\nl2\nl3\nx\nl4\nl5\nl6\nl7\nl8\n", "1"},
    {"a removal above the start line is found", "a\nx\nb\nc\nd\n", "@@ -4,2 +4,1 @@\n-x\n b\n", "a\nb\nc\nd\n", "1"},
    {"the match nearest the start line wins", "f1\nend\nf2\nend\nf3\nend\n", "@@ -4,1 +4,0 @@\n-end\n",
     "f1\nend\nf2\nf3\nend\n", "1"},
    {"a far-away brace is not deleted", kFarBrace, "@@ -1,2 +1,1 @@\n a\n-}\n", std::nullopt,
     "Failed to apply patch: Hunk 1 (@@ -1,2 +1,1 @@) does not match the file (searched outward from line 1): "
     "its context and removed lines do not appear together anywhere in the file"},
    {"a removal that is nowhere is refused", "a\nb\n", "@@ -1,1 +1,1 @@\n-missing\n+x\n", std::nullopt,
     "Failed to apply patch: Could not find line to remove: \"missing\" near line 1"},
    {"a removal missing from the start line on names the start line", numbered(6), "@@ -9,1 +9,1 @@\n-gone\n+x\n",
     std::nullopt, "Failed to apply patch: Could not find line to remove: \"gone\" near line 9"},
    {"a start beyond the end of the file still names the start line", "a\n", "@@ -20,1 +20,1 @@\n-zz\n", std::nullopt,
     "Failed to apply patch: Could not find line to remove: \"zz\" near line 20"},
    {"an addition whose context is nowhere is refused", "a\nb\n", "@@ -1,2 +1,3 @@\n x\n+new\n y\n", std::nullopt,
     "could not find context line: \"x\""},
    {"removals match whatever the indentation; additions keep theirs", "def f():\n        return 1\n",
     "@@ -1,2 +1,2 @@\n def f():\n-    return 1\n+    return 2\n", "def f():\n    return 2\n", "1"},
    {"context matches with other surrounding white space and is kept as it was", "a  \n\tb\nc\n",
     "@@ -1,3 +1,3 @@\n a\n b\n-c\n+C\n", "a  \n\tb\nC\n", "1"},
    {"a differing context line at the start line is tolerated", "one\ntwo\nthree\n",
     "@@ -1,3 +1,3 @@\n uno\n-two\n+2\n three\n", "one\n2\nthree\n", "1"},
    {"a bare addition follows the line its header names", "a\nb\nc\n", "@@ -2,0 +3,1 @@\n+x\n", "a\nb\nx\nc\n", "1"},
    {"a bare addition at line 0 goes first", "a\nb\n", "@@ -0,0 +1 @@\n+first\n", "first\na\nb\n", "1"},
    {"a bare addition beyond the end appends", "a\nb\n", "@@ -10,0 +11 @@\n+tail\n", "a\nb\ntail\n", "1"},
    {"hunks apply bottom-up (diff order)", numbered(6), "@@ -1,2 +1,2 @@\n-l1\n+L1\n l2\n@@ -5,2 +5,2 @@\n l5\n-l6\n+L6\n",
     "L1\nl2\nl3\nl4\nl5\nL6\n", "2"},
    {"hunks apply bottom-up (reversed order)", numbered(6),
     "@@ -5,2 +5,2 @@\n l5\n-l6\n+L6\n@@ -1,2 +1,2 @@\n-l1\n+L1\n l2\n", "L1\nl2\nl3\nl4\nl5\nL6\n", "2"},
    {"one failing hunk leaves the file untouched", numbered(6),
     "@@ -5,2 +5,2 @@\n l5\n-l6\n+L6\n@@ -1,2 +1,2 @@\n-nothere\n+L1\n l2\n", std::nullopt,
     "Failed to apply patch: Could not find line to remove: \"nothere\" near line 1"},
    {"a missing final newline stays missing", "a\nb", "@@ -2 +2 @@\n-b\n+c\n", "a\nc", "1"},
    {"the final newline stays when the last line is removed", "a\nb\n", "@@ -2,1 +1,0 @@\n-b\n", "a\n", "1"},
    {"a trailing blank line survives", "a\nb\n\n", "@@ -1,1 +1,1 @@\n-a\n+A\n", "A\nb\n\n", "1"},
    {"CRLF endings are kept", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\r\nc\r\n", "1"},
    {"no-newline markers are not content", "a\nb",
     "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n", "a\nc", "1"},
    {"a plus sign before the start line is accepted", "a\nb\nc\n", "@@ -+3,1 +3,1 @@\n-c\n+C\n", "a\nb\nC\n", "1"},
    {"no hunk header", "a\n", "just some text\n-a\n+b\n", std::nullopt,
     "Failed to parse diff: No @@ hunk headers found in diff"},
    {"old range with a plus sign", "a\n", "@@ +1,1 -1,1 @@\n-a\n+b\n", std::nullopt,
     "Failed to parse diff: Invalid old range in hunk header: @@ +1,1 -1,1 @@"},
    {"old start that is not a number", "a\n", "@@ -x,1 +1,1 @@\n-a\n+b\n", std::nullopt,
     "Failed to parse diff: Invalid old start line in hunk header: @@ -x,1 +1,1 @@"},
    {"old start that overflows", "a\n", "@@ -99999999999999999999999 +1 @@\n-a\n", std::nullopt,
     "Failed to parse diff: Invalid old start line in hunk header: @@ -99999999999999999999999 +1 @@"},
    {"header without its closing @@", "a\n", "@@ -1,1 +1,1\n-a\n+b\n", std::nullopt,
     "Failed to parse diff: Invalid hunk header: @@ -1,1 +1,1"},
    {"header without ranges", "a\n", "@@  @@\n-a\n", std::nullopt, "Failed to parse diff: Invalid hunk header: @@  @@"},
};

TEST(PatchTool, AppliesHunksWhereTheyMatchAndRefusesTheRest) {
    std::shared_ptr<Tool> patch = make_patch_tool();
    // A fresh folder per row keeps one row's result from feeding the next, and makes the count of
    // one directory entry at the end of the loop meaningful.
    for (const PatchCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        std::filesystem::path file = tree.write("f.txt", c.file);
        ToolContext context(tree.root());
        base::Result<ToolOutput> out = run_patch(*patch, Json{{"file_path", "f.txt"}, {"diff", c.diff}}, context);
        // Holds for refused rows too: a diff that cannot be parsed or applied is reported in the
        // output, not as an error value.
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_FALSE(out->metadata);
        if (c.patched) {
            EXPECT_TRUE(out->succeeded) << out->content;
            // The tool is given the relative name f.txt but reports the full path, so the expected
            // text is built from the path that write returned.
            EXPECT_EQ(out->content, "Applied " + c.expect + " hunk(s) to " + file.string());
            EXPECT_EQ(tree.read("f.txt"), *c.patched);
        } else {
            EXPECT_FALSE(out->succeeded);
            // A substring match, because one row lists only the tail of its message ("could not
            // find context line: ...").
            EXPECT_THAT(out->content, HasSubstr(c.expect));
            EXPECT_EQ(tree.read("f.txt"), c.file);
        }
        // Nothing but the patched file is left in the folder (no temporary files).
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.root()), {}), 1);
    }
}

TEST(PatchTool, DifferingContextIsLogged) {
    TempTree tree{{"f.txt", "one\ntwo\nthree\n"}};
    // Created before the patch runs, since the events are read from it afterwards.
    base::log::CaptureSink logs;
    base::Result<ToolOutput> out = run_patch(*make_patch_tool(),
                                       Json{{"file_path", "f.txt"}, {"diff", "@@ -1,3 +1,3 @@\n uno\n-two\n+2\n three\n"}},
                                       ToolContext(tree.root()));
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_TRUE(out->succeeded) << out->content;
    std::vector<std::string> warnings;
    for (const base::log::Event& e : logs.events()) {
        // Filtering by level and target keeps log events from other components out of the
        // comparison.
        if (e.level == base::log::Level::warn && e.target == "zelvor_code_core::tools::builtin::patch") {
            warnings.push_back(e.message);
        }
    }
    // Comparing the whole vector checks the number of warnings as well as the text: one differing
    // line gives one warning, with the line counted from 1.
    EXPECT_EQ(warnings, std::vector<std::string>{"Context mismatch at line 1: expected \"uno\", found \"one\""});
}

// A value of the wrong type (3 for the path, an array for the diff) is answered just like an
// absent one, and so are arguments that are null instead of an object.
TEST(PatchTool, MissingArgumentsAreReportedToTheModel) {
    TempTree tree{{"f.txt", "a\n"}};
    struct Case {
        Json args;
        std::string_view message;
    };
    // The null row uses parentheses because braces around nullptr could build an array holding
    // null. It expects the file_path message, as that parameter is checked before diff.
    const Case kArgs[] = {
        {Json{{"diff", "@@ -1 +1 @@\n-a\n+b"}}, "file_path parameter is required"},
        {Json{{"file_path", 3}, {"diff", "@@ -1 +1 @@\n-a\n+b"}}, "file_path parameter is required"},
        {Json{{"file_path", "f.txt"}}, "diff parameter is required"},
        {Json{{"file_path", "f.txt"}, {"diff", Json::array()}}, "diff parameter is required"},
        {Json(nullptr), "file_path parameter is required"},
    };
    for (const Case& c : kArgs) {
        SCOPED_TRACE(c.args.dump());
        base::Result<ToolOutput> out = run_patch(*make_patch_tool(), c.args, ToolContext(tree.root()));
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_EQ(out->content, c.message);
        EXPECT_FALSE(out->succeeded);
    }
    // The rows share one folder, so a single read after the loop covers them all.
    EXPECT_EQ(tree.read("f.txt"), "a\n");
}

// The diff used for the rows would turn a line "a" into "b". Both the outside file and f.txt hold
// "a", so a path that wrongly gets through changes something the final checks can see.
TEST(PatchTool, PathsOutsideTheWorkspaceAreRefused) {
    TempTree tree;
    std::filesystem::path outside = tree.outside_dir() / "secret.txt";
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the tool runs.
        std::ofstream(outside) << "a\n";
    }
    // The link's own path lies inside the workspace and only its target does not, so a check on
    // the path text alone would let it pass.
    tree.symlink("link.txt", outside);
    tree.write("f.txt", "a\n");
    const std::filesystem::path fifo = tree.root() / "pipe";
    // Mode 0600 lets the owner read the pipe, so the refusal must come from the file type and not
    // from missing permission.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    // Messages are compared as prefixes, which lets the missing.txt row stop before the system's
    // own error text. The NUL row passes its length, 31 (5 for f.txt, 1 for the NUL, 25 for the
    // rest), because a string built from the bare literal would end at the NUL.
    const Case kPaths[] = {
        // A FIFO nobody writes to would hold the call for ever; it is refused at once.
        {"pipe", "Failed to read file " + fifo.string() + ": not a regular file"},
        // Cut at the NUL byte the path would name f.txt: the whole text is refused instead.
        {std::string("f.txt\0/../../outside/secret.txt", 31),
         "Failed to resolve path: Path contains a NUL byte: f.txt\\0/../../outside/secret.txt"},
        {"../outside/secret.txt", "Failed to resolve path: Path escapes workspace: ../outside/secret.txt"},
        {outside.string(), "Failed to resolve path: Path escapes workspace: " + outside.string()},
        {"link.txt", "Failed to resolve path: Path escapes workspace: link.txt"},
        {"missing.txt", "Failed to resolve path: Failed to resolve path: "},
    };
    for (const Case& c : kPaths) {
        SCOPED_TRACE(c.path);
        base::Result<ToolOutput> out =
            run_patch(*make_patch_tool(), Json{{"file_path", c.path}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}},
                ToolContext(tree.root()));
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_THAT(out->content, StartsWith(c.message));
        EXPECT_FALSE(out->succeeded);
    }
    std::ifstream in(outside);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "a");
    // A patch must not create a file that was absent.
    EXPECT_FALSE(std::filesystem::exists(tree.root() / "missing.txt"));
    // Also shows that the path with the NUL byte was not cut short and applied to f.txt.
    EXPECT_EQ(tree.read("f.txt"), "a\n");
}

// Patches take the same per-file lock as write and edit: none of sixteen concurrent patches of one
// file is lost.
rt::Task<bool> patch_once(std::shared_ptr<Tool> tool, Json args, const ToolContext& context) {
    // tool and args are taken by value, so the coroutine frame keeps them alive after the loop
    // turn that made them. context is only a reference and must outlive the task; the test joins
    // every task before its context goes away.
    base::Result<ToolOutput> out = co_await tool->execute(args, context);
    co_return out && out->succeeded;
}

TEST(PatchTool, ConcurrentPatchesOfOneFileAllLand) {
    // Also the number of lines in the file, so each patch has a line of its own.
    constexpr int kPatches = 16;
    TempTree tree;
    tree.write("f.txt", numbered(kPatches));
    ToolContext context(tree.root());
    std::shared_ptr<Tool> patch = make_patch_tool();
    // The lambda captures by reference and its captures live in the closure, not in the coroutine
    // frame. It is therefore a named local that stays alive until block_on returns, not a
    // temporary.
    auto all = [&]() -> rt::Task<std::vector<bool>> {
        std::vector<rt::JoinHandle<bool>> handles;
        for (int i = 1; i <= kPatches; ++i) {
            const std::string n = std::to_string(i);
            // For i = 3 the diff replaces l3 with "l3 patched". One line goes and one comes, so no
            // line moves and the headers stay right whatever order the patches land in.
            Json args{{"file_path", "f.txt"}, {"diff", "@@ -" + n + ",1 +" + n + ",1 @@\n-l" + n + "\n+l" + n + " patched\n"}};
            auto task = patch_once(patch, std::move(args), context);
            // All tasks are spawned before the first join, so they can overlap; joining inside
            // this loop would run them one after another.
            handles.push_back(rt::spawn(std::move(task)));
        }
        std::vector<bool> ok;
        for (auto& h : handles) {
            auto joined = co_await h.join();
            ok.push_back(joined && *joined);
        }
        co_return ok;
    };
    auto results = rt::block_on(all());
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, std::vector<bool>(kPatches, true));
    std::string expected;
    for (int i = 1; i <= kPatches; ++i) expected += "l" + std::to_string(i) + " patched\n";
    // The success flags are not enough: a patch that overwrote another's result would still report
    // success, and only the content reveals the loss.
    EXPECT_EQ(tree.read("f.txt"), expected);
}

// The byte 0x89 cannot start a UTF-8 character, so reading the file as text fails before the diff
// matters. The bytes must come through unchanged.
TEST(PatchTool, FileThatIsNotTextIsRefused) {
    TempTree tree;
    std::filesystem::path file = tree.write("image.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    base::Result<ToolOutput> out = run_patch(*make_patch_tool(),
                                       Json{{"file_path", "image.png"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}},
                                       ToolContext(tree.root()));
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->content, "Failed to read file " + file.string() + ": stream did not contain valid UTF-8");
    EXPECT_FALSE(out->succeeded);
    EXPECT_EQ(tree.read("image.png"), std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
}

TEST(PatchTool, PatchedFileKeepsItsPermissions) {
    TempTree tree;
    std::filesystem::path file = tree.write("run.sh", "#!/bin/sh\necho old\n");
    // 0750 carries execute bits that a newly created file would not normally get, so writing
    // through a replacement file without copying the mode would show.
    ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
    base::Result<ToolOutput> out =
        run_patch(*make_patch_tool(),
            Json{{"file_path", "run.sh"}, {"diff", "@@ -1,2 +1,2 @@\n #!/bin/sh\n-echo old\n+echo new\n"}},
            ToolContext(tree.root()));
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_TRUE(out->succeeded) << out->content;
    EXPECT_EQ(tree.read("run.sh"), "#!/bin/sh\necho new\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and keeps the permission, setuid,
    // setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(PatchTool, DescribesItselfToTheModel) {
    std::shared_ptr<Tool> patch = make_patch_tool();
    EXPECT_EQ(patch->name(), "patch");
    Json schema = patch->parameters();
    // JSON arrays compare in order, so swapping the two names in the schema fails here.
    EXPECT_EQ(schema["required"], Json::array({"file_path", "diff"}));
    EXPECT_EQ(schema["additionalProperties"], false);
    ASSERT_EQ(schema["examples"].size(), 1u);
    EXPECT_EQ(schema["examples"][0]["file_path"], "src/lib.rs");
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
