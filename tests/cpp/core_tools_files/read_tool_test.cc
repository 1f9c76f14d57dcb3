/*
 * Drives the file reading tool through run_tool on temporary trees and pins down its exact output.
 * The tables cover three concerns: which lines a window of offset and limit selects and how they
 * are printed, which paths and file kinds are refused with which message, and whether files of a
 * megabyte or more behave like small ones. A last test checks the name and the parameter schema
 * that the tool publishes. Expected text is compared in full, so a change to the wording, the
 * padding or the trailing note has to be made here as well.
 */
#include "core/tools/builtin/read_tool.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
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

// Line numbers start at 1 and are right-aligned in 6 columns, followed by a tab. The text matches
// ten_lines(), so numbered(3, 5) is what the tool should print for offset 2 and limit 3.
std::string numbered(int from, int to) {  // lines "l{n}" for n in [from, to]
    std::string out;
    for (int n = from; n <= to; ++n) out += fmt::format("{:>6}\tl{}\n", n, n);
    return out;
}

std::string ten_lines() {
    std::string text;
    for (int n = 1; n <= 10; ++n) text += fmt::format("l{}\n", n);
    return text;
}

TEST(ReadTool, WindowsAndLineShapes) {
    const std::string two_byte = "\xC3\xA9";  // é
    TempTree tree{
        {"ten.txt", ten_lines()},
        {"crlf.txt", "one\r\ntwo\r\n"},
        {"no_final.txt", "a\nb"},
        {"blank_end.txt", "a\n\n"},
        {"lone_cr.txt", "a\r"},
        {"empty.txt", ""},
    };
    tree.write("long.txt", std::string(5000, 'x') + "\n");
    // The character occupies bytes 2000 and 2001, so a plain cut at 2000 bytes would keep only its
    // first half. The expected result drops it whole and leaves 1999 bytes.
    tree.write("split_char.txt", std::string(1999, 'a') + two_byte + "\n");  // 2001 bytes

    struct Case {
        const char* label;
        json args;
        std::string content;
        // Defaults to true, so only the failing cases spell it out.
        bool succeeded = true;
    };
    // The leading newline separates the note from the lines above it, and it is there even when
    // limit 0 shows no lines.
    const std::string note10 = "\n... (10 more lines not shown, use offset/limit to read more)\n";
    const Case cases[] = {
        {"crlf loses the carriage returns", {{"file_path", "crlf.txt"}}, "     1\tone\n     2\ttwo\n"},
        {"whole file", {{"file_path", "ten.txt"}}, numbered(1, 10)},
        {"limit 0 shows only the note", {{"file_path", "ten.txt"}, {"offset", 0}, {"limit", 0}}, note10},
        {"middle window", {{"file_path", "ten.txt"}, {"offset", 2}, {"limit", 3}},
         numbered(3, 5) + "\n... (5 more lines not shown, use offset/limit to read more)\n"},
        {"window ending at the last line has no note", {{"file_path", "ten.txt"}, {"offset", 8}, {"limit", 2}},
         numbered(9, 10)},
        {"offset of the last line", {{"file_path", "ten.txt"}, {"offset", 9}}, numbered(10, 10)},
        {"offset past the end", {{"file_path", "ten.txt"}, {"offset", 10}}, "Offset 10 exceeds file length (10 lines)",
         false},
        {"huge limit does not overflow", {{"file_path", "ten.txt"}, {"offset", 3}, {"limit", UINT64_MAX}},
         numbered(4, 10)},
        {"offset as a string counts as absent", {{"file_path", "ten.txt"}, {"offset", "5"}, {"limit", 1}},
         numbered(1, 1) + "\n... (9 more lines not shown, use offset/limit to read more)\n"},
        {"negative offset counts as absent", {{"file_path", "ten.txt"}, {"offset", -5}, {"limit", 1}},
         numbered(1, 1) + "\n... (9 more lines not shown, use offset/limit to read more)\n"},
        {"fractional limit counts as absent", {{"file_path", "ten.txt"}, {"limit", 2.5}}, numbered(1, 10)},
        {"last line without newline", {{"file_path", "no_final.txt"}}, "     1\ta\n     2\tb\n"},
        {"blank last line", {{"file_path", "blank_end.txt"}}, "     1\ta\n     2\t\n"},
        {"a carriage return without newline stays", {{"file_path", "lone_cr.txt"}}, "     1\ta\r\n"},
        {"empty file", {{"file_path", "empty.txt"}}, ""},
        {"empty file with an offset", {{"file_path", "empty.txt"}, {"offset", 1}}, "Offset 1 exceeds file length (0 lines)",
         false},
        {"long line cut at 2000 bytes", {{"file_path", "long.txt"}}, "     1\t" + std::string(2000, 'x') + "\n"},
        {"cut never splits a character", {{"file_path", "split_char.txt"}}, "     1\t" + std::string(1999, 'a') + "\n"},
        {"file_path is required", {{"offset", 1}, {"limit", 1}}, "file_path parameter is required", false},
        {"file_path must be a string", {{"file_path", 7}}, "file_path parameter is required", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ToolOutput out = run_tool(*make_read_tool(), c.args, tree.root());
        EXPECT_EQ(out.content, c.content);
        EXPECT_EQ(out.succeeded, c.succeeded);
        // Checked for successes and failures alike: a text read attaches neither metadata nor
        // images.
        EXPECT_FALSE(out.metadata.has_value());
        EXPECT_TRUE(out.images.empty());
    }
}

TEST(ReadTool, RefusesWhatItCannotRead) {
    TempTree tree{{"sub/inner.txt", "x"}};
    // The explicit length of 16 keeps the NUL bytes, at the first of which a plain C string would
    // end. The byte 0x89 cannot start a UTF-8 character, so the content fails as text.
    tree.write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    fs::path outside_file = tree.outside_dir() / "secret.txt";
    { std::ofstream(outside_file) << "secret\n"; }
    // The link itself lies inside the workspace and only its target is outside, so a check on the
    // spelling of the path alone would let it through.
    tree.symlink("leak.txt", outside_file);
    ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0644), 0);
    const std::string root = tree.root().string();

    struct Case {
        // Held as a std::string, not a const char*, because one case contains a NUL byte that must
        // reach the tool.
        std::string file_path;
        std::string content;
    };
    // The messages show which stage refused. Failures to resolve quote the path as it was given,
    // while failures to read name the absolute path, since by then it has been resolved. The
    // length 32 in the last case is 13 bytes of name, the NUL and 18 bytes after it.
    const Case cases[] = {
        {"missing.txt", "Failed to resolve path: Failed to resolve path: No such file or directory (os error 2)"},
        {"../outside/secret.txt", "Failed to resolve path: Path escapes workspace: ../outside/secret.txt"},
        {"leak.txt", "Failed to resolve path: Path escapes workspace: leak.txt"},
        {"image.png", "Failed to read file " + root + "/image.png: stream did not contain valid UTF-8"},
        {"sub", "Failed to read file " + root + "/sub: Is a directory (os error 21)"},
        // A FIFO would block a plain read forever; it is refused at once.
        {"pipe", "Failed to read file " + root + "/pipe: not a regular file"},
        // Cut at the NUL byte, the path would name sub/inner.txt.
        {std::string("sub/inner.txt\0/../../../leak.txt", 32),
         "Failed to resolve path: Path contains a NUL byte: sub/inner.txt\\0/../../../leak.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_path);
        ToolOutput out = run_tool(*make_read_tool(), {{"file_path", c.file_path}}, tree.root());
        EXPECT_EQ(out.content, c.content);
        EXPECT_FALSE(out.succeeded);
    }
    // An absolute path is not re-rooted under the workspace; one that points outside is refused
    // like a relative one.
    ToolOutput absolute = run_tool(*make_read_tool(), {{"file_path", outside_file.string()}}, tree.root());
    EXPECT_EQ(absolute.content, "Failed to resolve path: Path escapes workspace: " + outside_file.string());
}

// Files larger than one read chunk: counting, character boundaries between chunks, and an invalid byte
// far from the start must all come out as if the file had been read whole.
TEST(ReadTool, LargeFilesReadInPieces) {
    TempTree tree;
    // Consists of 1234567 empty lines, so offset 1234566 selects just the last of them.
    tree.write("many.txt", std::string(1234567, '\n'));
    // A two-byte character straddling the first 1 MiB boundary.
    tree.write("straddle.txt", std::string((1 << 20) - 1, 'a') + "\xC3\xA9\nlast\n");
    // The invalid byte follows 3 MiB of valid text on the same line, far beyond the 2000 bytes
    // that would be printed. The read must still fail, so validation cannot stop at the part that
    // is shown.
    tree.write("late_garbage.txt", std::string(3 << 20, 'a') + "\xFF\n");

    ToolOutput many = run_tool(*make_read_tool(), {{"file_path", "many.txt"}, {"offset", 1234566}}, tree.root());
    EXPECT_EQ(many.content, "1234567\t\n");  // seven digits: no padding

    // Skipping the first line still means decoding it, so a character wrongly judged at the chunk
    // boundary would turn this into a failure.
    ToolOutput straddle = run_tool(*make_read_tool(), {{"file_path", "straddle.txt"}, {"offset", 1}}, tree.root());
    EXPECT_EQ(straddle.content, "     2\tlast\n");
    EXPECT_TRUE(straddle.succeeded);

    ToolOutput garbage = run_tool(*make_read_tool(), {{"file_path", "late_garbage.txt"}, {"limit", 1}}, tree.root());
    EXPECT_EQ(garbage.content,
              "Failed to read file " + (tree.root() / "late_garbage.txt").string() +
                  ": stream did not contain valid UTF-8");
    EXPECT_FALSE(garbage.succeeded);
}

TEST(ReadTool, DescribesItself) {
    auto tool = make_read_tool();
    EXPECT_EQ(tool->name(), "read");
    // The copy is not const, so indexing a missing key yields null instead of throwing, and the
    // comparison below then fails normally.
    json schema = tool->parameters();
    EXPECT_EQ(schema["required"], json::array({"file_path"}));
    EXPECT_EQ(schema["properties"]["limit"]["type"], "integer");
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["examples"][1], json({{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}}));
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
