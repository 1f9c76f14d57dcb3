// Benchmark: the grep and glob tools against the reference command-line searchers on the same tree.
//
//   bench_grep_glob grep ROOT LABEL PATTERN
//   bench_grep_glob glob ROOT LABEL TOOL_PATTERN NAME_GLOB
//
// Runs the tool and the reference (rg for grep, fdfind for glob; once single-threaded with -j1, once
// with its default threads) REPEAT times each (env BENCH_REPEAT, default 5) after one warm-up run, and
// prints one line with the median wall times and the ratios tool / reference. Prints figures only.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/builtin/glob_tool.h"
#include "core/tools/builtin/grep_tool.h"

extern char** environ;

namespace {

using zelvor::core::tools::Tool;
using zelvor::core::tools::ToolContext;
using zelvor::core::tools::ToolOutput;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    std::size_t output_bytes = 0;
};

// Runs `argv` with its standard output drained through a pipe (so the reference writes real output,
// as the tool builds real text) and its standard error discarded.
Run run_command(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0x1 /* O_WRONLY */, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        std::exit(2);
    }
    ::close(out[1]);
    Run run;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) break;
        run.output_bytes += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

Run run_tool(const Tool& tool, const nlohmann::json& args, const ToolContext& context) {
    const auto start = Clock::now();
    auto result = zelvor::rt::block_on(tool.execute(args, context));
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result || !*result) {
        std::fprintf(stderr, "tool call failed\n");
        std::exit(2);
    }
    run.output_bytes = (*result)->content.size();
    return run;
}

// Median of `repeat` timed runs after one warm-up.
Run measure(int repeat, const std::function<Run()>& once) {
    once();
    std::vector<Run> runs;
    for (int i = 0; i < repeat; ++i) runs.push_back(once());
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (std::string(argv[1]) == "glob" && argc < 6)) {
        std::fprintf(stderr, "usage: %s grep ROOT LABEL PATTERN | glob ROOT LABEL TOOL_PATTERN NAME_GLOB\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const std::string root = argv[2];
    const std::string label = argv[3];
    const std::string pattern = argv[4];
    const char* repeat_env = std::getenv("BENCH_REPEAT");
    const int repeat = repeat_env != nullptr ? std::max(1, std::atoi(repeat_env)) : 5;

    const ToolContext context{std::filesystem::path(root)};
    std::shared_ptr<Tool> tool;
    std::vector<std::string> reference;
    std::string reference_name;
    if (kind == "grep") {
        tool = zelvor::core::tools::builtin::make_grep_tool();
        // The same work as the tool: hidden files included, ignore files honoured, line numbers shown.
        reference = {"rg", "--line-number", "--no-heading", "--with-filename", "--hidden", "--color", "never",
                     "-e", pattern, root};
        reference_name = "rg";
    } else if (kind == "glob") {
        tool = zelvor::core::tools::builtin::make_glob_tool();
        // The glob tool consults no ignore files and matches hidden entries too.
        reference = {"fdfind", "--hidden", "--no-ignore", "--color", "never", "--glob", argv[5], root};
        reference_name = "fdfind";
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    const nlohmann::json args = {{"pattern", pattern}};

    Run ours = measure(repeat, [&] { return run_tool(*tool, args, context); });
    std::vector<std::string> single = reference;
    single.insert(single.begin() + 1, {"-j", "1"});
    Run ref_single = measure(repeat, [&] { return run_command(single); });
    Run ref_default = measure(repeat, [&] { return run_command(reference); });

    std::printf("%-28s tool %8.3fs | %s -j1 %8.3fs  ratio %5.2f | %s %8.3fs  ratio %5.2f | output %zu / %zu bytes\n",
                label.c_str(), ours.seconds, reference_name.c_str(), ref_single.seconds,
                ours.seconds / ref_single.seconds, reference_name.c_str(), ref_default.seconds,
                ours.seconds / ref_default.seconds, ours.output_bytes, ref_single.output_bytes);
    return 0;
}
