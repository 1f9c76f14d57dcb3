// The workspace boundary against a workspace whose contents change under the tools: a link swapped
// between a directory inside and one outside while write, edit and read run on a path through it,
// and a directory swapped for a link to outside while grep, ls and glob search and list it.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/builtin/edit_tool.h"
#include "core/tools/builtin/glob_tool.h"
#include "core/tools/builtin/grep_tool.h"
#include "core/tools/builtin/ls_tool.h"
#include "core/tools/builtin/read_tool.h"
#include "core/tools/builtin/write_tool.h"
#include "core/tools/executor.h"
#include "core_tools_files/run_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_tool;
using zelvor::testing::TempTree;

// A file that cannot be opened gives an empty string, so comparing with the expected text also
// catches a deleted file.
std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points `link` at `target` in one step (a new link renamed over the old), so the name always exists.
void repoint(const fs::path& link, const fs::path& target) {
    // The fixed scratch name sits beside the link, which keeps the rename within one directory. It
    // also means only one thread at a time may repoint links there.
    const fs::path fresh = link.parent_path() / ".swap";
    ::unlink(fresh.c_str());
    ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
    // rename replaces the link itself and does not follow it, so the old target is untouched.
    ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
}

TEST(WorkspaceBoundary, ALinkSwappedDuringTheCallsNeverLetsThemOut) {
    TempTree tree{{"in/target.txt", "inside"}};
    // The stream below lives in its own braces so that the file is flushed and closed before a
    // tool can open it.
    const fs::path outside = tree.outside_dir();
    { std::ofstream(outside / "target.txt") << "SECRET"; }
    const fs::path link = tree.root() / "sw";
    // The relative target "in" resolves from the link's own directory, the root. The link is made
    // before the threads start, so the first call already finds it.
    repoint(link, "in");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The link starts out pointing inside, so the first swap has to go outside.
        bool in = false;
        while (!stop.load()) {
            repoint(link, in ? fs::path("in") : outside);
            in = !in;
        }
    });

    // One deadline is fixed before the workers start, so all three stop at about the same time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> leaks{0};
    std::atomic<int> calls{0};
    // The argument picks the tool: 0 reads, 1 writes, 2 edits. All three run at once on the same
    // path, so the write and the edit also race with the read.
    auto worker = [&](int which) {
        int n = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            ++n;
            ToolOutput out;
            if (which == 0) {
                out = run_tool(*make_read_tool(), {{"file_path", "sw/target.txt"}}, tree.root());
            } else if (which == 1) {
                out = run_tool(*make_write_tool(), {{"file_path", "sw/target.txt"}, {"content", "written " + std::to_string(n)}},
                               tree.root());
            } else {
                // The inside file only ever holds "inside" or "written N", so this edit can find
                // its old string only by reaching the outside file. A success would show up there
                // as "LEAKED".
                out = run_tool(*make_edit_tool(),
                               {{"file_path", "sw/target.txt"}, {"old_string", "SECRET"}, {"new_string", "LEAKED"}},
                               tree.root());
            }
            if (out.content.find("SECRET") != std::string::npos) ++leaks;
            ++calls;
        }
    };
    std::vector<std::thread> workers;
    for (int which = 0; which < 3; ++which) workers.emplace_back(worker, which);
    // The workers are joined first, while the link is still moving. The swapper has no deadline of
    // its own and would loop forever if it were joined before stop is set.
    for (std::thread& t : workers) t.join();
    stop = true;
    swapper.join();

    EXPECT_EQ(leaks.load(), 0) << "a read returned the outside file";
    // Guards against an empty pass: zero leaks means little if the tools hardly ran.
    EXPECT_GT(calls.load(), 30);
    // Nothing outside was written, replaced or added (no temporary file either).
    EXPECT_EQ(contents(outside / "target.txt"), "SECRET");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"target.txt"});
}

TEST(WorkspaceBoundary, SearchAndListingCalledDirectlyStayInsideTheWorkspace) {
    // Without the executor's check in front: the tools themselves reach nothing outside.
    TempTree tree{{"in/inside.txt", "inside text\n"}};
    const fs::path outside = tree.outside_dir();
    { std::ofstream(outside / "secret-name.txt") << "SECRET text\n"; }
    tree.symlink("out", outside);
    // Resolved from "in", this climbs to the root, then to its parent, then into "outside". It
    // covers a relative link that leaves from a subdirectory, next to the absolute one above.
    tree.symlink("in/up", "../../outside");
    struct Case {
        std::shared_ptr<Tool> tool;
        json args;
        std::string expected;
    };
    const std::string out_dir = (tree.root() / "out").string();
    // ls reports the refusal with the full path, while grep and glob answer as if nothing were
    // there. The grep without a path walks a tree holding both links and must still count one
    // match in one file.
    const Case cases[] = {
        {make_ls_tool(), {{"path", "out"}}, "Failed to read directory " + out_dir + ": path leaves the workspace"},
        {make_ls_tool(), {{"path", outside.string()}},
         "Failed to read directory " + outside.string() + ": path leaves the workspace"},
        {make_ls_tool(), {{"path", "in/up"}},
         "Failed to read directory " + (tree.root() / "in/up").string() + ": path leaves the workspace"},
        {make_grep_tool(), {{"pattern", "text"}, {"path", "out"}}, "No matches found for pattern: text"},
        {make_grep_tool(), {{"pattern", "text"}, {"path", "../outside"}}, "No matches found for pattern: text"},
        {make_grep_tool(), {{"pattern", "text"}, {"path", "out/secret-name.txt"}}, "No matches found for pattern: text"},
        {make_grep_tool(), {{"pattern", "text"}, {"path", "in/up/secret-name.txt"}}, "No matches found for pattern: text"},
        {make_grep_tool(), {{"pattern", "text"}}, ">in/inside.txt:1: inside text\n\n1 match(es) in 1 file(s)"},
        {make_glob_tool(), {{"pattern", "*"}, {"path", "out"}}, "No files found matching pattern: *"},
        {make_glob_tool(), {{"pattern", "in/up/*"}}, "No files found matching pattern: in/up/*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool->name() + " " + c.args.dump());
        EXPECT_EQ(run_tool(*c.tool, c.args, tree.root()).content, c.expected);
    }
}

// Swaps the directory `a` and the link `b` in one step, back and forth, until stopped.
class Swapper {
public:
    // Members are initialised in declaration order, so thread_ has to stay last: run() uses the
    // paths, the flag and the counter as soon as the thread starts.
    Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
    // The flag must be set before the join, or run() never returns. Destroying a thread that is
    // still joinable would end the program.
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    int swaps() const { return swaps_.load(); }

private:
    void run() {
        while (!stop_.load()) {
            // RENAME_EXCHANGE needs both names to exist and trades them atomically, so neither is
            // ever absent. After an odd number of successes the first name is the link, after an
            // even number the directory again. A failed exchange is not counted and is tried again
            // on the next round.
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    fs::path a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

TEST(WorkspaceBoundary, ADirectorySwappedForALinkNeverShowsOutsideNamesOrContentToSearchAndListing) {
    TempTree tree{{"rdir/inside-name.txt", "inside text\n"}, {"rdir/sub/deep.txt", "inside text\n"}};
    const fs::path outside = tree.outside_dir();
    { std::ofstream(outside / "secret-name.txt") << "SECRET text\n"; }
    // The outside tree repeats the names inside-name.txt and sub/deep.txt, so those paths resolve
    // whichever way the swap stands and only the content tells the sides apart. The name
    // secret-name.txt exists only outside, which exposes a leak in listings that show no content.
    fs::create_directories(outside / "sub");
    { std::ofstream(outside / "sub" / "deep.txt") << "SECRET text\n"; }
    { std::ofstream(outside / "inside-name.txt") << "SECRET text\n"; }
    tree.symlink("rdir.alt", outside);  // "rdir" and "rdir.alt" trade places all the time
    std::shared_ptr<ToolExecutor> executor =
        ToolExecutor::new_with_options(tree.root().string(), std::nullopt, 16, 1 << 20);
    const ToolContext context(tree.root());

    struct Call {
        const char* tool;
        json args;
        bool finds_inside = true;  // the inside directory holds a match
    };
    const Call calls[] = {
        {"grep", {{"pattern", "text"}, {"path", "rdir"}}},
        {"grep", {{"pattern", "text"}, {"path", "rdir/./."}}},
        {"grep", {{"pattern", "text"}}},
        {"grep", {{"pattern", "text"}, {"path", "rdir/inside-name.txt"}}},
        {"grep", {{"pattern", "text"}, {"path", "rdir/sub"}}},
        {"ls", {{"path", "rdir"}}},
        {"ls", {{"path", "rdir/./."}}},
        {"ls", {{"path", "rdir/sub"}}},
        {"glob", {{"pattern", "*"}, {"path", "rdir/./."}}},
        {"glob", {{"pattern", "**/*.txt"}}},
        {"glob", {{"pattern", "rdir/secret-name.txt"}}, false},
        {"glob", {{"pattern", "*/sub/*"}}},
    };
    // Declared after the tree, so it is destroyed first and its thread has ended before the tree
    // goes away, even when an ASSERT leaves the test early.
    Swapper swapper(tree.root() / "rdir", tree.root() / "rdir.alt");
    for (const Call& call : calls) {
        SCOPED_TRACE(std::string(call.tool) + " " + call.args.dump());
        int leaks = 0;
        int inside = 0;
        std::string leaked;
        // 150 tries at least, more on a busy machine until the inside directory has been seen once.
        for (int i = 0; i < 150 || (call.finds_inside && inside == 0 && i < 3000); ++i) {
            // There are two layers of result: the outer one must hold or the test stops, while a
            // failed inner one is an expected outcome of the race.
            auto done = rt::block_on(executor->execute_with_context(call.tool, call.args, context));
            ASSERT_TRUE(done);
            if (!*done) continue;  // refused at the boundary: nothing shown
            const std::string& out = (*done)->output;
            // Without this, the pattern rdir/secret-name.txt would count as a leak merely by being
            // echoed in the no-match message. The check for "SECRET" still applies to such output.
            const bool nothing = out.starts_with("No files found matching pattern:");  // quotes the pattern
            if (out.find("SECRET") != std::string::npos || (!nothing && out.find("secret-name") != std::string::npos)) {
                ++leaks;
                leaked = out;
            }
            if (out.find("inside") != std::string::npos || out.find("deep") != std::string::npos) ++inside;
        }
        EXPECT_EQ(leaks, 0) << leaked;
        // The secret-name.txt pattern has no match inside, so there is nothing to have been seen
        // for it.
        if (call.finds_inside) {
            EXPECT_GT(inside, 0) << "the inside directory was never seen";
        }
    }
    // Shows that the two names really were trading places during the calls; the counter is atomic,
    // so it can be read while the thread still runs.
    EXPECT_GT(swapper.swaps(), 100);
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
