// core/tools/builtin — the grep tool: the lines of the text files under a directory (or one file) that
// match a regular expression, with optional context lines, as one plain-text block. Honours ignore
// files; hidden files are searched; files that are not UTF-8 are skipped. Files are searched on several
// threads; the output is exactly that of a search of one file after another in walk order.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// The search stops before the next match once this much output has been written.
inline constexpr std::size_t kGrepOutputCap = 102400;

// Stateless; one instance serves every call. Only a missing pattern and one that does not compile give
// succeeded == false; execute never returns an Error.
std::shared_ptr<Tool> make_grep_tool();

// Files are searched on at most this many threads at once (fewer on a machine with fewer cores).
inline constexpr std::size_t kGrepMaxThreads = 8;

// One search exactly as the tool runs it, for callers that choose the number of threads themselves
// (a command-line front). The arguments mean what the tool's arguments mean.
struct GrepSearch {
    std::string pattern;
    bool ignore_case = false;
    std::optional<std::string> path;
    std::optional<std::string> glob;
    std::uint64_t context = 0;
    std::size_t threads = 0;  // 0: as the tool does (the core count, at most kGrepMaxThreads)
    // How many files the threads may have taken beyond the next one the output waits for; bounds
    // the results held. 0: as the tool does (1024 per thread).
    std::size_t files_ahead = 0;
    // Raised by the caller to abandon the search: it then ends soon on every thread it uses, and its
    // output is incomplete.
    std::shared_ptr<std::atomic<bool>> stop;
};

// Blocks the calling thread (and uses the blocking pool when threads > 1) until the output is ready.
ToolOutput run_grep_search(const GrepSearch& search, const std::filesystem::path& workspace);

// Searches whose work has not ended: running, or abandoned and still winding down on some thread.
// For diagnostics and tests.
std::size_t grep_searches_in_flight();

}  // namespace zelvor::core::tools::builtin
