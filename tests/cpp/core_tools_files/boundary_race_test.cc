// The workspace boundary against a workspace whose contents change under the tools: a link swapped
// between a directory inside and one outside while write, edit and read run on a path through it.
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

#include "core/tools/builtin/edit_tool.h"
#include "core/tools/builtin/read_tool.h"
#include "core/tools/builtin/write_tool.h"
#include "core_tools_files/run_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_tool;
using zelvor::testing::TempTree;

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points `link` at `target` in one step (a new link renamed over the old), so the name always exists.
void repoint(const fs::path& link, const fs::path& target) {
    const fs::path fresh = link.parent_path() / ".swap";
    ::unlink(fresh.c_str());
    ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
}

TEST(WorkspaceBoundary, ALinkSwappedDuringTheCallsNeverLetsThemOut) {
    TempTree tree{{"in/target.txt", "inside"}};
    const fs::path outside = tree.outside_dir();
    { std::ofstream(outside / "target.txt") << "SECRET"; }
    const fs::path link = tree.root() / "sw";
    repoint(link, "in");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        bool in = false;
        while (!stop.load()) {
            repoint(link, in ? fs::path("in") : outside);
            in = !in;
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> leaks{0};
    std::atomic<int> calls{0};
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
    for (std::thread& t : workers) t.join();
    stop = true;
    swapper.join();

    EXPECT_EQ(leaks.load(), 0) << "a read returned the outside file";
    EXPECT_GT(calls.load(), 30);
    // Nothing outside was written, replaced or added (no temporary file either).
    EXPECT_EQ(contents(outside / "target.txt"), "SECRET");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"target.txt"});
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
