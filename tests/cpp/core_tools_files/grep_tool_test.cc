/*
 * Tests the grep tool from its printed output down to the parts that make it fast: the file
 * loader, the UTF-8 check, the literals read off a pattern and the finder that looks for them.
 * Small cases have hand-written results. Larger ones are compared with a slower reference: a regex
 * tried on each line alone, a search with one thread, or a naive literal search. The closing test
 * abandons searches in mid-read and uses the process's own read counter to see that they stop, so
 * it depends on no other search running in the process.
 */
#include "core/tools/builtin/grep_tool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "base/util/regex.h"
#include "core/tools/builtin/grep_literals.h"
#include "core/tools/builtin/grep_scan.h"
#include "core/tools/builtin/stop_flag.h"
#include "core_tools_files/run_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_tool;
using zelvor::testing::TempTree;

ToolOutput grep(const TempTree& tree, json args) { return run_tool(*make_grep_tool(), args, tree.root()); }

// The output's match lines, sorted, so trees whose walk order is the file system's compare stably.
std::vector<std::string> sorted_lines(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string l; std::getline(in, l);) {
        // Context lines start with a space and are kept as well. The "--" separators, the blank
        // line and the summary are dropped, and so is the "No matches found" message, which leaves
        // an empty list.
        if (!l.empty() && (l[0] == '>' || l[0] == ' ')) lines.push_back(l);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(GrepTool, OneFileOutputs) {
    TempTree tree{
        {"ctx.txt", "hit\nb\nc\nd\nhit\n"},
        {"adjacent.txt", "x\nhit\nhit\ny\n"},
        {"crlf.txt", "foo\r\nbar\r\n"},
        {"two.txt", "a\nb\n"},
        {"blank.txt", "a\n\nb\n"},
        {"hello.txt", "Hello\n"},
        {"sub/deep.txt", "needle\n"},
    };
    // Many near misses before the one real occurrence of the required text "Qz".
    std::string near_misses;
    for (int i = 0; i < 300; ++i) near_misses += "QQ Qy QQQQ Q\n";
    tree.write("near.txt", near_misses + "found Qz here\n" + near_misses + "and Qz\n");
    struct Case {
        const char* label;
        json args;
        std::string content;
        bool succeeded = true;
    };
    const Case cases[] = {
        {"context clipped at both ends", {{"pattern", "hit"}, {"path", "ctx.txt"}, {"context", 2}},
         ">ctx.txt:1: hit\n ctx.txt:2: b\n ctx.txt:3: c\n--\n ctx.txt:3: c\n ctx.txt:4: d\n>ctx.txt:5: hit\n--\n"
         "\n2 match(es) in 1 file(s)"},
        {"adjacent windows are not merged", {{"pattern", "hit"}, {"path", "adjacent.txt"}, {"context", 1}},
         " adjacent.txt:1: x\n>adjacent.txt:2: hit\n adjacent.txt:3: hit\n--\n adjacent.txt:2: hit\n"
         ">adjacent.txt:3: hit\n adjacent.txt:4: y\n--\n\n2 match(es) in 1 file(s)"},
        {"no context, no separators", {{"pattern", "hit"}, {"path", "ctx.txt"}},
         ">ctx.txt:1: hit\n>ctx.txt:5: hit\n\n2 match(es) in 1 file(s)"},
        {"negative context counts as absent", {{"pattern", "hit"}, {"path", "ctx.txt"}, {"context", -3}},
         ">ctx.txt:1: hit\n>ctx.txt:5: hit\n\n2 match(es) in 1 file(s)"},
        {"end anchor before CR LF", {{"pattern", "o$"}, {"path", "crlf.txt"}}, ">crlf.txt:1: foo\n\n1 match(es) in 1 file(s)"},
        {"CR LF context lines lose the CR", {{"pattern", "bar"}, {"path", "crlf.txt"}, {"context", 1}},
         " crlf.txt:1: foo\n>crlf.txt:2: bar\n--\n\n1 match(es) in 1 file(s)"},
        {"empty pattern: no line after the final newline", {{"pattern", ""}, {"path", "two.txt"}},
         ">two.txt:1: a\n>two.txt:2: b\n\n2 match(es) in 1 file(s)"},
        {"an empty line", {{"pattern", "^$"}, {"path", "blank.txt"}}, ">blank.txt:2: \n\n1 match(es) in 1 file(s)"},
        {"no match across lines", {{"pattern", "a\\sb"}, {"path", "two.txt"}}, "No matches found for pattern: a\\sb"},
        {"no class match across lines", {{"pattern", "a[^x]b"}, {"path", "two.txt"}},
         "No matches found for pattern: a[^x]b"},
        {"text anchors hold at each line", {{"pattern", "\\Ab\\z"}, {"path", "two.txt"}},
         ">two.txt:2: b\n\n1 match(es) in 1 file(s)"},
        {"line mode switched off still tests lines alone", {{"pattern", "(?-m)^b$"}, {"path", "two.txt"}},
         ">two.txt:2: b\n\n1 match(es) in 1 file(s)"},
        {"-i true", {{"pattern", "hello"}, {"path", "hello.txt"}, {"-i", true}},
         ">hello.txt:1: Hello\n\n1 match(es) in 1 file(s)"},
        {"-i as a string is case-sensitive", {{"pattern", "hello"}, {"path", "hello.txt"}, {"-i", "true"}},
         "No matches found for pattern: hello"},
        {"inline flag", {{"pattern", "(?i)HELLO"}, {"path", "hello.txt"}}, ">hello.txt:1: Hello\n\n1 match(es) in 1 file(s)"},
        {"root file searched though the glob excludes it", {{"pattern", "Hello"}, {"path", "hello.txt"}, {"glob", "*.rs"}},
         ">hello.txt:1: Hello\n\n1 match(es) in 1 file(s)"},
        {"paths shown from the workspace", {{"pattern", "needle"}, {"path", "sub"}},
         ">sub/deep.txt:1: needle\n\n1 match(es) in 1 file(s)"},
        {"absolute path", {{"pattern", "needle"}, {"path", (tree.root() / "sub").string()}},
         ">sub/deep.txt:1: needle\n\n1 match(es) in 1 file(s)"},
        {"required text after many near misses", {{"pattern", "Qz"}, {"path", "near.txt"}},
         ">near.txt:301: found Qz here\n>near.txt:602: and Qz\n\n2 match(es) in 1 file(s)"},
        {"missing root", {{"pattern", "x"}, {"path", "nowhere"}}, "No matches found for pattern: x"},
        {"pattern required", {{"path", "two.txt"}}, "pattern parameter is required", false},
        {"pattern must be a string", {{"pattern", 1}}, "pattern parameter is required", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ToolOutput out = grep(tree, c.args);
        EXPECT_EQ(out.content, c.content);
        EXPECT_EQ(out.succeeded, c.succeeded);
        // Unlike a successful edit, a search attaches no metadata, whether it succeeds or is
        // refused.
        EXPECT_FALSE(out.metadata.has_value());
    }
}

TEST(GrepTool, InvalidRegexQuotesThePatternAsGiven) {
    TempTree tree{{"a.txt", "a\n"}};
    // With "-i" on, the message must still quote "(abc" as the caller wrote it, with no flag
    // added.
    for (bool ignore_case : {false, true}) {
        SCOPED_TRACE(ignore_case);
        ToolOutput out = grep(tree, {{"pattern", "(abc"}, {"-i", ignore_case}});
        EXPECT_TRUE(out.content.starts_with("Invalid regex pattern '(abc': missing )")) << out.content;
        EXPECT_FALSE(out.succeeded);
    }
}

TEST(GrepTool, WhichFilesAreSearched) {
    TempTree tree{
        {"src/lib.rs", "TODO rs\n"},
        {"src/app.ts", "TODO ts\n"},
        {"top.rs", "TODO top\n"},
        {".github/ci.yml", "TODO hidden\n"},
        {"notes.txt", "TODO txt\n"},
        {".gitignore", "notes.txt\n"},  // not a repository: no effect
    };
    tree.write("latin1.txt", "caf\xE9 TODO\n");
    // The length 7 keeps the bytes after the NUL. A NUL is itself valid UTF-8; the FF after it is
    // what rules the file out.
    tree.write("binary.bin", std::string("TODO\0\xFF\xFE", 7));
    tree.symlink("link.txt", "notes.txt");  // links are not searched

    struct Case {
        const char* label;
        json args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"everything that is text, hidden included", {{"pattern", "TODO"}},
         {">.github/ci.yml:1: TODO hidden", ">notes.txt:1: TODO txt", ">src/app.ts:1: TODO ts", ">src/lib.rs:1: TODO rs",
          ">top.rs:1: TODO top"}},
        {"file-name glob at any depth", {{"pattern", "TODO"}, {"glob", "*.rs"}},
         {">src/lib.rs:1: TODO rs", ">top.rs:1: TODO top"}},
        {"alternation", {{"pattern", "TODO"}, {"glob", "*.{ts,yml}"}}, {">.github/ci.yml:1: TODO hidden", ">src/app.ts:1: TODO ts"}},
        {"a glob with a directory part matches no file name", {{"pattern", "TODO"}, {"glob", "src/*.rs"}}, {}},
        {"an invalid glob filters nothing", {{"pattern", "TODO"}, {"glob", "[rs"}},
         {">.github/ci.yml:1: TODO hidden", ">notes.txt:1: TODO txt", ">src/app.ts:1: TODO ts", ">src/lib.rs:1: TODO rs",
          ">top.rs:1: TODO top"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ToolOutput out = grep(tree, c.args);
        EXPECT_EQ(sorted_lines(out.content), c.lines);
        if (!c.lines.empty()) {
            // Each listed file has one matching line, so the same number serves for matches and
            // files. Rows without lines are left out because their output has no summary.
            EXPECT_TRUE(out.content.ends_with(fmt::format("\n\n{} match(es) in {} file(s)", c.lines.size(), c.lines.size())))
                << out.content;
        }
    }
}

// Counterpart of the test above, where .gitignore had no effect for want of a repository. Here the
// rules apply: .gitignore removes the directory and the log file, and sub/.ignore removes
// secret.txt beneath it.
TEST(GrepTool, HonoursIgnoreFilesOfARepository) {
    TempTree tree{
        {".gitignore", "ignored/\n*.log\n"},
        {"ignored/a.txt", "marker ignored dir\n"},
        {"x.log", "marker log\n"},
        {"kept.txt", "marker kept\n"},
        {"sub/.ignore", "secret.txt\n"},
        {"sub/secret.txt", "marker secret\n"},
        {"sub/open.txt", "marker open\n"},
    };
    const std::string init = fmt::format("git init -q '{}' >/dev/null 2>&1", tree.root().string());
    // The git program has to be installed. If this step failed, .gitignore would not count and the
    // checks below would fail for an unrelated reason.
    ASSERT_EQ(std::system(init.c_str()), 0);

    ToolOutput out = grep(tree, {{"pattern", "marker"}});
    EXPECT_EQ(sorted_lines(out.content),
              (std::vector<std::string>{">kept.txt:1: marker kept", ">sub/open.txt:1: marker open"}));

    // The repository's own text files are searched like any hidden file.
    ToolOutput config = grep(tree, {{"pattern", "^\\[core\\]"}});
    EXPECT_EQ(sorted_lines(config.content), (std::vector<std::string>{">.git/config:1: [core]"}));

    // An ignored file named as the root is still searched.
    ToolOutput root = grep(tree, {{"pattern", "marker"}, {"path", "x.log"}});
    EXPECT_EQ(root.content, ">x.log:1: marker log\n\n1 match(es) in 1 file(s)");
}

TEST(GrepTool, StopsOnceTheOutputPassesTheCap) {
    std::string text;
    for (int i = 1; i <= 4000; ++i) text += fmt::format("TODO item number {:05} with some padding text\n", i);
    TempTree tree{{"big.txt", text}};

    // The expected text, written the slow way: every match line until the cap is passed.
    std::string expected;
    int written = 0;
    // The size is tested before a line is added, so the line that passes the cap is still written
    // whole and counted in `written`.
    for (int i = 1; i <= 4000 && expected.size() <= kGrepOutputCap; ++i, ++written) {
        expected += fmt::format(">big.txt:{}: TODO item number {:05} with some padding text\n", i, i);
    }
    // Makes sure that the cap, not the end of the text, stopped the loop. If kGrepOutputCap grows
    // past this text, the text has to grow with it.
    ASSERT_LT(written, 4000);
    expected += "\n... (output truncated)\n";
    // The truncated form has its own wording, "Found N matches in M files", in place of the usual
    // "match(es)" summary, and still counts as success.
    expected += fmt::format("Found {} matches in 1 files (output truncated)", written);

    ToolOutput out = grep(tree, {{"pattern", "TODO"}});
    EXPECT_EQ(out.content, expected);
    EXPECT_TRUE(out.succeeded);
}

// Whole-file scanning must report exactly the lines a line-by-line test reports, whatever the pattern.
TEST(GrepTool, AgreesWithTestingEachLineAlone) {
    // The whole output for this text has to stay below kGrepOutputCap, otherwise the tool would
    // stop early and `got` would lack lines that `expected` has.
    std::string text;
    // The Kelvin sign and the long s match "k" and "s" when case is ignored.
    const char* shapes[] = {"alpha beta", "", "  indented Gamma", "tab\there", "x", "end of words.", "a-b_c 123",
                            "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "ALPHA", "trailing space ", "SpinLock spin_lock",
                            "\xC5\xBFpinloc\xE2\x84\xAA MUTEX", "mutex_lock(&m)", "pthread_mutex_init pthread_cond_wait"};
    constexpr int kShapes = sizeof(shapes) / sizeof(shapes[0]);
    // There are 14 shapes. Steps of 3 visit them all because 3 and 14 share no factor, and since
    // 13 and 14 share none either, each shape turns up both with and without the added " alpha"
    // within the 300 lines.
    for (int i = 0; i < 300; ++i) text += std::string(shapes[(i * 3) % kShapes]) + (i % 13 == 0 ? " alpha" : "") + "\n";
    text += "last line without newline alpha";
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    TempTree tree{{"f.txt", text}};

    // Some patterns match no line at all, such as "gam{1,2}a" against "Gamma"; there the two sides
    // must agree on nothing. In "\xC3\xA9+t" the plus repeats the whole two-byte character, so a
    // literal cut between its bytes would be wrong.
    const char* patterns[] = {"alpha", "^alpha", "alpha$", "^$", "\\bx\\b", "[A-Z][a-z]+", "\\d{3}", "\\s$", ".",
                              "^\\s+\\w", "(?i)alpha", "\xE2\x82\xAC$", "a|b", "^[^a]*$", "(?s).x", "\\Aalpha", "o\\z",
                              // Required-text shortcuts: repetitions, groups and escapes around plain text.
                              "alp?ha", "al(pha)?", "bet+a", "gam{1,2}a", "ga{0}mma", "g(a|e)mma", "words\\.",
                              "(alpha|beta) gamma", "end of", "\xC3\xA9+t", "a-b_c \\d+", "ALPHA|alpha", "x*y*",
                              // Literal sets: case folding, alternations, the literals a regex requires.
                              "(?i)spinlock", "(?i)SPINLOCK|mutex", "(?i)pthread_", "(?i:alp)ha", "MUTEX|SPINLOCK",
                              "pthread_(mutex|cond)_[a-z]+", "(?i)\\x{17F}pin", "colou?r|gamma", "\\Qa-b_\\E",
                              "(?P<n>beta|delta) ", "words?\\.", "[a-z]+_lock\\(", "(?i)\\QALPHA\\E", "Spin|spin",
                              "(?i)\xC5\xBFPINLOC", "lock\\b", "(mutex|cond)_(init|wait)"};
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        auto re = base::util::Regex::compile(pattern);
        ASSERT_TRUE(re);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The regex sees one line without its newline, so "$", "\z" and "\A" refer to that
            // line's ends. This takes no shortcut through literals or whole-file scanning, which
            // makes it a fair reference.
            if (re->is_match(lines[i])) expected.push_back(fmt::format(">f.txt:{}: {}", i + 1, lines[i]));
        }
        ToolOutput out = grep(tree, {{"pattern", pattern}});
        std::vector<std::string> got;
        std::istringstream in(out.content);
        for (std::string l; std::getline(in, l);) {
            if (l.starts_with(">")) got.push_back(l);
        }
        EXPECT_EQ(got, expected);
    }

    // The same through the "-i" argument.
    for (const char* pattern : {"spinlock", "SPINLOCK|mutex", "Pthread_(MUTEX|cond)", "\xC5\xBFpin", "lock\\b"}) {
        SCOPED_TRACE(pattern);
        // A flag at the front covers every alternative, so in "SPINLOCK|mutex" both sides ignore
        // case, as they must with "-i".
        auto re = base::util::Regex::compile(std::string("(?i)") + pattern);
        ASSERT_TRUE(re);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (re->is_match(lines[i])) expected.push_back(fmt::format(">f.txt:{}: {}", i + 1, lines[i]));
        }
        ToolOutput out = grep(tree, {{"pattern", pattern}, {"-i", true}});
        std::vector<std::string> got;
        std::istringstream in(out.content);
        for (std::string l; std::getline(in, l);) {
            if (l.starts_with(">")) got.push_back(l);
        }
        // Each of these patterns has matches in the text, so an empty result on both sides would
        // mean that case folding had been lost, not that the two agree.
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, expected);
    }
}

// Line numbers stay right after long stretches skipped without a candidate, however dense the newlines.
TEST(GrepTool, LineNumbersAfterLongRunsOfLines) {
    struct Case {
        const char* label;
        std::string filler;  // one line, repeated
        int lines;
    };
    // The fillers range from one byte to 301 bytes a line, so a stretch without a candidate holds
    // very many newlines or very few.
    const Case cases[] = {
        {"empty lines", "\n", 70000},
        {"short lines", "ab\n", 30000},
        {"windows line ends", "x\r\n", 9000},
        {"long lines", std::string(300, 'z') + "\n", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text;
        for (int i = 0; i < c.lines; ++i) text += c.filler;
        text += "the needle\n";
        for (int i = 0; i < c.lines; ++i) text += c.filler;
        text += "needle again\n";
        TempTree tree{{"f.txt", text}};
        // The first hit follows c.lines fillers. The second follows those, the first hit and as
        // many fillers again: with 70000 empty lines the numbers are 70001 and 140002.
        EXPECT_EQ(grep(tree, {{"pattern", "needle"}}).content,
                  fmt::format(">f.txt:{}: the needle\n>f.txt:{}: needle again\n\n2 match(es) in 1 file(s)", c.lines + 1,
                              2 * c.lines + 2));
    }
}

TEST(GrepTool, ParallelSearchGivesTheSequentialOutput) {
    TempTree tree;
    // The remainders spread the files over four directories with three subdirectories each and mix
    // five kinds of content, so neighbouring results differ in size and in the time they take.
    for (int i = 0; i < 120; ++i) {
        const std::string name = fmt::format("d{}/e{}/f{:03}.txt", i % 4, i % 3, i);
        std::string text;
        switch (i % 5) {
            case 0: text = "nothing to see\nhere\n"; break;
            case 1: text = fmt::format("a\nneedle {}\nb\nneedle again {}\n", i, i); break;
            // The match stands before the invalid bytes, so a hit already found must be dropped
            // once the file turns out not to be UTF-8.
            case 2: text = fmt::format("needle {} in a binary file\n", i) + std::string("\0\xFF\xFE", 3); break;
            case 3:
                for (int k = 0; k < 150; ++k) text += fmt::format("line {} of {} with a needle inside\n", k, i);
                break;
            default: break;  // empty
        }
        tree.write(name, text);
    }
    std::string big;  // one file whose matches alone pass the cap
    for (int k = 0; k < 6000; ++k) big += fmt::format("needle number {:05} in the big file\n", k);
    // This is the one file with the .log ending, which lets the glob "*.log" test truncation
    // within a single file.
    tree.write("d1/big.log", big);
    // Directories walked on other threads keep the ignore rules of the directories above them.
    tree.write("d2/.ignore", "*.skip\n");
    // The tree is no repository, yet a .ignore rule still holds here, unlike a .gitignore. The
    // text contains "ignored file" so that the last search of this test would show the file if the
    // rule were lost.
    tree.write("d2/e0/hidden.skip", "needle again in an ignored file\n");
    tree.write("d2/e0/deeper/still/kept.txt", "needle again, deep down\n");
    tree.mkdir("d3/empty");
    // A small directory of small files with one large one among them.
    for (int k = 0; k < 6; ++k) {
        std::string text = fmt::format("needle mixed {}\n", k);
        // The file m2.txt takes far longer than its neighbours, so results of later files can be
        // ready first and must wait for their turn in the output.
        if (k == 2) {
            for (int line = 0; line < 40000; ++line) text += fmt::format("line {} of the large file, needle {}\n", line, line);
        }
        tree.write(fmt::format("d3/mixed/m{}.txt", k), text);
    }

    struct Case {
        const char* label;
        GrepSearch search;
    };
    const Case cases[] = {
        {"truncated across files", {.pattern = "needle"}},
        {"truncated with context", {.pattern = "needle \\d+", .context = 2}},
        {"truncated inside one file", {.pattern = "needle", .glob = "*.log"}},
        {"all matches, no cap", {.pattern = "needle again"}},
        {"case folded", {.pattern = "NEEDLE AGAIN", .ignore_case = true, .context = 1}},
        {"no match", {.pattern = "zzz_none"}},
        {"a file as the root", {.pattern = "needle", .path = "d1/big.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GrepSearch sequential = c.search;
        // One thread sets the reference order and the point of truncation; the parallel runs below
        // must reproduce both exactly.
        sequential.threads = 1;
        const ToolOutput expected = run_grep_search(sequential, tree.root());
        EXPECT_TRUE(expected.succeeded);
        for (std::size_t threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            GrepSearch parallel = c.search;
            parallel.threads = threads;
            // Threads finish in a different order from run to run, so repeating the search gives
            // an ordering mistake more chances to show.
            for (int round = 0; round < 3; ++round) EXPECT_EQ(run_grep_search(parallel, tree.root()).content, expected.content);
            // With no room to run ahead, the file the output waits for is still taken.
            parallel.files_ahead = 1;
            EXPECT_EQ(run_grep_search(parallel, tree.root()).content, expected.content);
        }
        // Sends the same search through the tool's JSON arguments, where no thread count is given,
        // to tie run_grep_search to what a caller of the tool sees. The optional glob and path are
        // added only when the case sets them.
        json args = {{"pattern", c.search.pattern}, {"context", c.search.context}, {"-i", c.search.ignore_case}};
        if (c.search.glob) args["glob"] = *c.search.glob;
        if (c.search.path) args["path"] = *c.search.path;
        EXPECT_EQ(grep(tree, args).content, expected.content);
    }
    // The cases above do reach the cap, inside and across files.
    GrepSearch across{.pattern = "needle", .threads = 1};
    // Guards the table above: if the cap were raised beyond this data, the truncation cases would
    // still pass without truncating anything.
    EXPECT_TRUE(run_grep_search(across, tree.root()).content.ends_with("files (output truncated)"));
    GrepSearch inside{.pattern = "needle", .glob = "*.log", .threads = 1};
    EXPECT_TRUE(run_grep_search(inside, tree.root()).content.ends_with("in 1 files (output truncated)"));
    // And the ignore rules above a deep directory hold.
    GrepSearch deep{.pattern = "needle again,|ignored file", .threads = 3};
    EXPECT_EQ(run_grep_search(deep, tree.root()).content,
              ">d2/e0/deeper/still/kept.txt:1: needle again, deep down\n\n1 match(es) in 1 file(s)");
}

// A file is reported only when it is UTF-8 throughout, wherever the first bad byte sits.
TEST(GrepTool, FilesWithAnInvalidByteAnywhereAreSkipped) {
    const std::string filler(200 * 1024, 'x');
    TempTree tree;
    tree.write("late_bad.txt", "TODO first\n" + filler + "\n\xFF\n");
    // The file ends after two bytes of a three-byte character. In mid-file that could still be
    // completed by the next read, but at the end it makes the file invalid.
    tree.write("cut_at_end.txt", "TODO cut\n" + filler + "\n\xE2\x82");
    // A character that straddles the first read's end is whole once the next read arrives.
    std::string straddle(64 * 1024 - 1, 'y');
    tree.write("straddle.txt", straddle + "\xC3\xA9\nTODO straddle \xC3\xA9\n");
    ToolOutput out = grep(tree, {{"pattern", "TODO"}});
    EXPECT_EQ(out.content, ">straddle.txt:2: TODO straddle \xC3\xA9\n\n1 match(es) in 1 file(s)");
}

TEST(GrepScan, LoaderStopsReadingAtTheFirstInvalidByte) {
    const std::size_t size = std::size_t{4} << 20;
    std::string text(size, 'a');
    TempTree tree;
    std::string early = text;
    // The early bad byte lies within the first read and the late one at 2 MiB, halfway through the
    // 4 MiB file. The limits below allow for the read that contains the bad byte, but not for
    // reading on to the end.
    early[10] = '\xFF';
    std::string late = text;
    late[size / 2] = '\xFF';
    const std::string whole = (tree.root() / "whole.txt").string();
    tree.write("early.bin", early);
    tree.write("late.bin", late);
    tree.write("whole.txt", text);

    // One loader serves every load here. The exact count expected for whole.txt, after two
    // rejected files, shows that bytes_read() starts again with each load.
    TextFileLoader loader;
    EXPECT_FALSE(loader.load((tree.root() / "early.bin").string()));
    EXPECT_LE(loader.bytes_read(), std::size_t{64} << 10);
    EXPECT_FALSE(loader.load((tree.root() / "late.bin").string()));
    EXPECT_LE(loader.bytes_read(), size / 2 + (std::size_t{1} << 20));
    std::optional<std::string_view> loaded = loader.load(whole);
    ASSERT_TRUE(loaded);
    // The result is a view that does not own its bytes, so it is compared before the loader is
    // used again.
    EXPECT_EQ(*loaded, text);
    EXPECT_EQ(loader.bytes_read(), size);
    EXPECT_FALSE(loader.load(tree.root().string()));  // a directory
    EXPECT_FALSE(loader.load((tree.root() / "missing").string()));
#if defined(__linux__)
    // A file that announces no size is read to its end all the same.
    loaded = loader.load("/proc/self/status");
    // Files under /proc report a size of zero, so a loader that trusted the size would return an
    // empty text here.
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded->find("Pid:"), std::string_view::npos);
#endif
}

TEST(GrepScan, Utf8ValidPrefix) {
    const std::string ascii(100, 'a');
    struct Case {
        std::string bytes;
        std::size_t valid;
        bool invalid;
    };
    // The flag separates two reasons for stopping early. "ab\xC3" gives 2 with no error, because
    // the next read may bring the missing byte, while "ab\xFF" gives 2 with an error, because
    // nothing can complete it. A whole euro sign between two runs of 100 letters gives 100 + 3 +
    // 100 = 203.
    const Case cases[] = {
        {"abc", 3, false},
        {"ab\xFF", 2, true},
        {"ab\xC3", 2, false},  // cut off, may be completed
        {"ab\xC3\xA9", 4, false},
        {ascii + "\xE2\x82", 100, false},
        {ascii + "\xE2\x82\xAC" + ascii, 203, false},
        {ascii + "\xED\xA0\x80", 100, true},  // a surrogate
        {"\xC0\x80", 0, true},                  // overlong
        {ascii + ascii + "\xF4\x90\x80\x80", 200, true},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        bool invalid = false;
        EXPECT_EQ(utf8_valid_prefix(c.bytes, &invalid), c.valid);
        EXPECT_EQ(invalid, c.invalid);
    }
}

TEST(GrepLiterals, SetsReadOffThePattern) {
    struct Case {
        const char* pattern;
        bool ignore_case;
        // A line that matches the pattern must contain at least one of these, so text with none of
        // them needs no regex. No set means that the pattern offers no such shortcut.
        std::vector<std::string> literals;  // empty: no set
        bool fold = false;
    };
    // "foo|foobar" shrinks to "foo", since a line with the longer word has the shorter one too.
    // "spinlock" loses its first and last letter when case is ignored, which is why "ks" leaves
    // nothing. A group in the middle multiplies out, as in "pthread_cond_" and "pthread_mutex_".
    // One branch without a literal, as in "foo|\w+", spoils the whole set. In "ab(?i:cd)" folding
    // covers the full literal, which can only let through more candidates.
    const Case cases[] = {
        {"zqxv_rare_marker", false, {"zqxv_rare_marker"}},
        {"MUTEX|SPINLOCK", false, {"MUTEX", "SPINLOCK"}},
        {"spinlock", true, {"pinloc"}, true},  // "s" and "k" also match multi-byte characters
        {"(?i)Mutex", false, {"mutex"}, true},
        {"ab(?i:cd)", false, {"abcd"}, true},
        {"pthread_(mutex|cond)_[a-z]+", false, {"pthread_cond_", "pthread_mutex_"}},
        {"[A-Z][a-z]+Error", false, {"Error"}},
        {"colou?r", false, {"color", "colour"}},
        {"foo|foobar", false, {"foo"}},
        {"\\w+\\.rs\\b", false, {".rs"}},
        {"ab+cde", false, {"cde"}},
        {"^fn (main|init)\\(", false, {"fn init(", "fn main("}},
        {"\\Qa.b\\E", false, {"a.b"}},
        {"a.b", false, {}},
        {"\\d+", false, {}},
        {"(?i)ks", false, {}},
        {"foo|\\w+", false, {}},
        {"(foo)*b?ar?", false, {}},
        {"\\x41\\x42", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::optional<RequiredLiterals> got = required_literals(c.pattern, c.ignore_case);
        if (c.literals.empty()) {
            EXPECT_FALSE(got) << (got ? got->literals.front() : "");
            continue;
        }
        ASSERT_TRUE(got);
        // The comparison includes order: the literals are expected sorted, so "pthread_cond_"
        // precedes "pthread_mutex_" although the pattern names mutex first.
        EXPECT_EQ(got->literals, c.literals);
        EXPECT_EQ(got->fold, c.fold);
    }
}

TEST(GrepScan, LiteralFinderAgreesWithANaiveSearch) {
    // The fixed seed repeats the same cases on each run. The generator's sequence is set by the
    // C++ standard, and taking a remainder avoids the library distributions, whose results may
    // differ between platforms.
    std::mt19937 rng(20240611);
    // The pairs "@" and "`", and "[" and "{", differ only in the bit 0x20, just as "A" and "a" do,
    // but are not letters. A finder that folded case by setting that bit on every byte would
    // confuse them.
    const std::string alphabet = "abAB_kK@`[{\n\xC5";
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 400; ++round) {
        RequiredLiterals set;
        set.fold = round % 2 == 1;
        // Every tenth round may fill the set up to kMaxRequiredLiterals; the others use one to
        // four literals.
        const std::size_t count = 1 + pick(round % 10 == 0 ? kMaxRequiredLiterals : 4);
        for (std::size_t j = 0; j < count; ++j) {
            std::string literal;
            // Lengths run from 2 to 5 bytes, and up to 41 in every seventh round. No literal is
            // shorter than two bytes.
            for (std::size_t k = 2 + pick(round % 7 == 0 ? 40 : 4); k > 0; --k) literal += alphabet[pick(alphabet.size())];
            set.literals.push_back(literal);
        }
        std::string text;
        for (std::size_t k = pick(400); k > 0; --k) text += alphabet[pick(alphabet.size())];
        const auto same = [&](char a, char b) {
            // Only ASCII capitals are folded; the byte C5 and the punctuation stay as they are.
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
            return set.fold ? lower(a) == lower(b) : a == b;
        };
        // The extra entry lets the loop below ask about the position just past the text, where no
        // literal can start.
        std::vector<bool> starts(text.size() + 1, false);
        for (std::size_t p = 0; p < text.size(); ++p) {
            for (const std::string& literal : set.literals) {
                if (p + literal.size() > text.size()) continue;
                bool all = true;
                for (std::size_t k = 0; k < literal.size() && all; ++k) all = same(text[p + k], literal[k]);
                if (all) starts[p] = true;
            }
        }
        const LiteralFinder finder(set);
        std::size_t expected = std::string_view::npos;
        // Runs from text.size() down to 0, so `expected` is the lowest start at or after `from`,
        // and npos until one has been met. This checks every starting offset without searching the
        // text again for each.
        for (std::size_t from = text.size() + 1; from-- > 0;) {
            if (starts[from]) expected = from;
            ASSERT_EQ(finder.find(text, from), expected) << "round " << round << " from " << from;
        }
    }
}

}  // namespace
}  // namespace zelvor::core::tools::builtin

namespace zelvor::core::tools::builtin {
namespace {

TEST(GrepTool, NulByteInThePathIsRefused) {
    TempTree tree{{"src/a.txt", "needle\n"}, {"src/b.txt", "needle\n"}};
    // The length 10 keeps "/b.txt" after the NUL. Cut there, the path would name the directory
    // src, and both files would be reported.
    ToolOutput out = run_tool(*make_grep_tool(), {{"pattern", "needle"}, {"path", std::string("src\0/b.txt", 10)}},
                              tree.root());
    EXPECT_FALSE(out.succeeded);
    EXPECT_NE(out.content.find("NUL"), std::string::npos) << out.content;
}

// Files of the same size whose matches pass the output cap exactly at the last match of the fourth
// file merged: the search then ends at the first match of the fifth, which counts among the files
// though none of its lines is written. Whichever order the threads finish in, the output is the one
// of a search of one file after another.
TEST(GrepTool, ParallelSearchEndsInTheFileThatFindsTheCapPassed) {
    constexpr std::size_t kFiles = 10;
    constexpr std::size_t kLines = 400;
    // Each file writes kPerFile bytes: four pass the cap by four bytes, three stay within it.
    constexpr std::size_t kPerFile = kGrepOutputCap / 4 + 1;
    TempTree tree;
    for (std::size_t f = 0; f < kFiles; ++f) {
        const std::string name = fmt::format("p{}.txt", f);
        std::string text;
        std::size_t written = 0;
        for (std::size_t i = 1; i < kLines; ++i) {
            const std::string line = fmt::format("needle line {}", i);
            text += line + "\n";
            // Counts the line as the tool prints it, with mark, file name and number, because the
            // cap applies to the output and not to the size of the file.
            written += fmt::format(">{}:{}: {}\n", name, i, line).size();
        }
        const std::size_t framing = fmt::format(">{}:{}: \n", name, kLines).size();
        // The 6 is the length of "needle". The subtraction below is unsigned, so this check keeps
        // it from wrapping round to a huge padding.
        ASSERT_LT(written + framing + 6, kPerFile);
        // The last line is padded so that the file's printed lines come to exactly kPerFile bytes.
        text += "needle" + std::string(kPerFile - written - framing - 6, 'x') + "\n";
        tree.write(name, text);
    }
    GrepSearch sequential{.pattern = "needle", .threads = 1};
    const ToolOutput expected = run_grep_search(sequential, tree.root());
    // Four files of 400 lines give 1600 matches. The fifth raises the file count to 5 while adding
    // nothing to the match count.
    EXPECT_TRUE(expected.content.ends_with(fmt::format("Found {} matches in 5 files (output truncated)", 4 * kLines)))
        << expected.content.substr(expected.content.size() - 200);
    for (std::size_t threads : {2, 3, 8}) {
        // Zero files ahead is included because the search must still move forward when its threads
        // get no room to work in advance.
        for (std::size_t files_ahead : {0, 1, 2}) {
            SCOPED_TRACE(fmt::format("{} threads, {} files ahead", threads, files_ahead));
            GrepSearch parallel{.pattern = "needle", .threads = threads, .files_ahead = files_ahead};
            for (int round = 0; round < 5; ++round) EXPECT_EQ(run_grep_search(parallel, tree.root()).content, expected.content);
        }
    }
}

// Bytes this process has read so far, on every thread.
std::uint64_t bytes_read_by_process() {
    // On Linux rchar counts the bytes returned by read calls even when they come from the page
    // cache or from a hole in a sparse file. That makes it usable for the sparse files below,
    // where no disk traffic takes place.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        // The file consists of pairs such as "rchar: 123", so the key still carries its colon.
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Waits until `done()` holds, for at most a minute (a search that never ends fails the test rather
// than hanging it).
bool eventually(const std::function<bool()>& done) {
    // A steady clock is used because a change of the system time must not shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A search abandoned while its threads are reading stops reading at once (within the read each
// thread is in, about one per thread), lets go of everything, and leaves no thread working for it:
// whether its caller raises the stop flag, its tool call is aborted, or the call's time limit passes.
TEST(GrepTool, AbandonedSearchEndsPromptlyAndLeavesNothingRunning) {
    // Sparse files of NUL bytes: valid text with no line end and no match, costing no disk, so that
    // the search has far more to read than it gets to.
    constexpr std::size_t kFiles = 1024;
    constexpr std::uint64_t kFileSize = std::uint64_t{32} << 20;
    // 1024 files of 32 MiB come to 32 GiB of apparent data.
    constexpr std::uint64_t kTree = kFiles * kFileSize;
    TempTree tree;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const fs::path file = tree.write(fmt::format("d{}/f{}.txt", i % 8, i), "");
        // Growing an empty file leaves a hole that reads back as zero bytes.
        fs::resize_file(file, kFileSize);
    }
    // Each thread may finish the read it is in (up to 1 MiB) and start one more file (64 KiB).
    constexpr std::uint64_t kPerThread = std::uint64_t{2} << 20;
    // Abandoned part-way through a file, even with one thread.
    constexpr std::uint64_t kStarted = kFileSize + kFileSize / 4;
    // Context and arguments are declared outside the loop, so they outlive the calls started in
    // it, including those cut off before their end.
    const ToolContext context(tree.root());
    const json args = {{"pattern", "needle"}};

    enum class Abandon { stop_flag, abort_call, time_limit };
    struct Case {
        const char* label;
        Abandon how;
        std::size_t threads;  // the tool uses as many as the machine has, up to kGrepMaxThreads
    };
    const Case cases[] = {
        {"caller's stop flag, one thread", Abandon::stop_flag, 1},
        {"caller's stop flag, eight threads", Abandon::stop_flag, 8},
        {"tool call aborted", Abandon::abort_call, kGrepMaxThreads},
        {"tool call's time limit", Abandon::time_limit, kGrepMaxThreads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row begins with no search under way; reads left over from the row before would
        // otherwise be charged to this one.
        ASSERT_EQ(grep_searches_in_flight(), 0u);
        const std::uint64_t before = bytes_read_by_process();
        const auto reading = [&] { return bytes_read_by_process() - before >= kStarted; };
        std::uint64_t at_abandon = 0;
        switch (c.how) {
            case Abandon::stop_flag: {
                GrepSearch search{.pattern = "needle", .threads = c.threads, .stop = make_stop_flag()};
                // run_grep_search blocks its caller, so it gets a thread of its own while the test
                // watches. The thread uses `search` and `tree` by reference and is therefore
                // joined before they go away.
                std::thread caller([&] { run_grep_search(search, tree.root()); });
                // EXPECT rather than ASSERT: an early return here would destroy a thread that has
                // not been joined, and that ends the whole process.
                EXPECT_TRUE(eventually(reading));
                search.stop->store(true);
                // Taken after the flag is raised, so what the threads read up to this point is not
                // held against them.
                at_abandon = bytes_read_by_process();
                caller.join();
                break;
            }
            case Abandon::abort_call: {
                rt::JoinHandle<base::Result<ToolOutput>> call = rt::spawn(make_grep_tool()->execute(args, context));
                EXPECT_TRUE(eventually(reading));
                call.abort();
                // The layers are, from the outside, block_on, the join and the tool's own result.
                // Cancelling shows up in the middle one, so the outer is expected to hold a value
                // and the next to hold an error.
                base::Result<base::Result<base::Result<ToolOutput>>> joined = rt::block_on(call.join());
                at_abandon = bytes_read_by_process();  // the call has ended: its search is told to stop
                ASSERT_TRUE(joined);
                ASSERT_FALSE(*joined);
                EXPECT_TRUE(joined->error().is_cancelled()) << joined->error().chain();
                break;
            }
            case Abandon::time_limit: {
                // A longer limit when a busy machine had not started reading by the first.
                for (std::chrono::milliseconds limit(100);; limit *= 4) {
                    rt::Task<base::Result<ToolOutput>> call = make_grep_tool()->execute(args, context);
                    base::Result<base::Result<ToolOutput>> out =
                        rt::block_on(rt::with_timeout(limit, std::move(call)));
                    at_abandon = bytes_read_by_process();
                    ASSERT_TRUE(out);
                    // Here block_on succeeds and with_timeout supplies the error, so there is one
                    // layer fewer than in the aborted case.
                    ASSERT_FALSE(*out);
                    EXPECT_TRUE(out->error().is_timed_out()) << out->error().chain();
                    if (at_abandon > before || limit >= std::chrono::milliseconds(1600)) break;
                    // The search that was cut off must be gone before the next try, or two of them
                    // would be reading at once.
                    ASSERT_TRUE(eventually([] { return grep_searches_in_flight() == 0; }));
                }
                EXPECT_GT(at_abandon, before);  // the search was reading when its time ran out
                break;
            }
        }
        // The call can be over before its worker threads are. Waiting for the counter to reach
        // zero first means that the figure taken next includes their last reads.
        EXPECT_TRUE(eventually([] { return grep_searches_in_flight() == 0; }));
        const std::uint64_t after = bytes_read_by_process();
        // The extra kPerThread is slack on top of the share of each thread: 4 MiB in all for one
        // thread and 18 MiB for eight, both less than a single file.
        EXPECT_LE(after - at_abandon, c.threads * kPerThread + kPerThread);
        // Half of the tree is 16 GiB, which a search that ignored the request and ran on to the
        // end would exceed.
        EXPECT_LT(after - before, kTree / 2);
    }
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
