// Command-line front of the grep and glob tools, so that benchmarks time them as whole processes,
// like the reference programs they are compared with. The workspace is the current directory; the
// tool's output text goes to standard output.
//
//   bench_search_front grep [-i] [-j THREADS] [-C CONTEXT] [-g GLOB] PATTERN [PATH]
//   bench_search_front glob PATTERN [PATH]
//   bench_search_front files [PATH]
//
// `files` lists the files the grep tool searches, one a line, in the order it searches them (paths
// relative to the current directory), so that a reference program can be given the same files.
//
// Exit status: 0 when the tool succeeded, 1 when it reported a failure, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/walker.h"
#include "base/rt/rt.h"
#include "core/tools/builtin/glob_tool.h"
#include "core/tools/builtin/grep_tool.h"

namespace {

using zelvor::core::tools::ToolOutput;
namespace builtin = zelvor::core::tools::builtin;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_search_front grep [-i] [-j THREADS] [-C CONTEXT] [-g GLOB] PATTERN [PATH]\n"
                 "       bench_search_front glob PATTERN [PATH]\n"
                 "       bench_search_front files [PATH]\n");
    return 2;
}

int print(const ToolOutput& out) {
    std::fwrite(out.content.data(), 1, out.content.size(), stdout);
    std::fputc('\n', stdout);
    return out.succeeded ? 0 : 1;
}

// Ends the process once its output is written, without tearing down the runtime's threads: an agent
// process keeps its runtime, so a whole-process timing should not include stopping it.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::_Exit(std::ferror(stdout) ? 1 : status);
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

int files(const std::vector<std::string>& args) {
    if (args.size() > 1) return usage();
    const std::filesystem::path root = args.empty() ? std::filesystem::path(".") : std::filesystem::path(args[0]);
    // The grep tool's walk: hidden files included, links not followed, ignore files honoured.
    zelvor::base::fs::WalkOptions options;
    options.include_hidden = true;
    options.follow_links = false;
    zelvor::base::fs::Walker walker(root.string(), std::move(options));
    std::string out;
    while (const zelvor::base::fs::WalkEntry* entry = walker.next()) {
        if (entry->is_error() || entry->type != zelvor::base::fs::FileType::file) continue;
        std::string_view path = entry->path;
        if (path.starts_with("./")) path.remove_prefix(2);
        out.append(path);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string kind = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (kind == "grep") finish(grep(args));
    if (kind == "glob") finish(glob(args));
    if (kind == "files") finish(files(args));
    return usage();
}
