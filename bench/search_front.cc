// Command-line front of the grep and glob tools, so that benchmarks time them as whole processes,
// like the reference programs they are compared with. The workspace is the current directory; the
// tool's output text goes to standard output.
//
//   bench_search_front grep [-i] [-j THREADS] [-C CONTEXT] [-g GLOB] PATTERN [PATH]
//   bench_search_front glob PATTERN [PATH]
//
// Exit status: 0 when the tool succeeded, 1 when it reported a failure, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/builtin/glob_tool.h"
#include "core/tools/builtin/grep_tool.h"

namespace {

using zelvor::core::tools::ToolOutput;
namespace builtin = zelvor::core::tools::builtin;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_search_front grep [-i] [-j THREADS] [-C CONTEXT] [-g GLOB] PATTERN [PATH]\n"
                 "       bench_search_front glob PATTERN [PATH]\n");
    return 2;
}

int print(const ToolOutput& out) {
    std::fwrite(out.content.data(), 1, out.content.size(), stdout);
    std::fputc('\n', stdout);
    return out.succeeded ? 0 : 1;
}

int grep(const std::vector<std::string>& args) {
    builtin::GrepSearch search;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "-i") {
            search.ignore_case = true;
        } else if (a == "-j" && has_value) {
            search.threads = static_cast<std::size_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
        } else if (a == "-C" && has_value) {
            search.context = std::strtoull(args[++i].c_str(), nullptr, 10);
        } else if (a == "-g" && has_value) {
            search.glob = args[++i];
        } else if (a == "--" && has_value) {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2) return usage();
    search.pattern = positional[0];
    if (positional.size() == 2) search.path = positional[1];
    return print(builtin::run_grep_search(search, std::filesystem::current_path()));
}

int glob(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage();
    nlohmann::json call = {{"pattern", args[0]}};
    if (args.size() == 2) call["path"] = args[1];
    const zelvor::core::tools::ToolContext context{std::filesystem::current_path()};
    auto tool = builtin::make_glob_tool();
    auto result = zelvor::rt::block_on(tool->execute(call, context));
    if (!result || !*result) {
        std::fprintf(stderr, "glob tool call failed\n");
        return 1;
    }
    return print(**result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string kind = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (kind == "grep") return grep(args);
    if (kind == "glob") return glob(args);
    return usage();
}
