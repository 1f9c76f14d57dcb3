/*
 * Runs a session's tools by name for the host and turns their results into text, paths or a
 * ToolCallResult. The bash call passes the stored tool context to the executor; the others go
 * through run_direct, which passes none. An executor error is wrapped as internal where the
 * executor is awaited and then handed up unchanged. A nonzero exit code counts as an error only in
 * glob.
 */
#include "core/controls/controls.h"

#include "core/error/code_error.h"
#include "core/tools/executor.h"

namespace zelvor::core::controls {

namespace {

constexpr std::string_view kNoFilesFound = "No files found matching pattern: ";
constexpr std::string_view kFilesFoundSuffix = " file(s) found";

base::Error executor_failure(base::Error error) { return CodeError::internal(std::move(error)).into_error(); }

// "{n} file(s) found", the glob tool's closing line.
bool is_count_line(std::string_view line) {
    // "12 file(s) found" passes; "a 12 file(s) found" does not, because the part before the suffix
    // must be digits only, and at least one.
    if (!line.ends_with(kFilesFoundSuffix)) return false;
    std::string_view number = line.substr(0, line.size() - kFilesFoundSuffix.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> parse_glob_output(std::string_view output) {
    std::vector<std::string> paths;
    // The no-match text counts only as the whole output. With a line break in it, the output is
    // read as a list, even if its first path begins with these words.
    if (output.starts_with(kNoFilesFound) && output.find('\n') == std::string_view::npos) return paths;
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        // Must leave before the prefix is removed: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    // Only the last line can be the count: a file may well be named "3 file(s) found".
    if (!lines.empty() && is_count_line(lines.back())) lines.pop_back();
    // Until here the lines are views into the caller's buffer; the result owns its copies.
    // "a.cc\r\n\r\nb.cc\n2 file(s) found" gives "a.cc" and "b.cc".
    paths.assign(lines.begin(), lines.end());
    return paths;
}

// The context is copied now, so a later change to the session's own context does not reach this
// runtime.
DirectToolRuntime DirectToolRuntime::from_session(const ControlledSession& session) {
    return DirectToolRuntime(session.tool_executor(), session.tool_context());
}

namespace {

// The direct path: the registry's own context, no boundary check. `args` lives in this frame.
rt::Task<base::Result<tools::ToolResult>> run_direct(std::shared_ptr<tools::ToolExecutor> executor, std::string name,
                                                     nlohmann::json args) {
    base::Result<tools::ToolResult> result = co_await executor->execute(name, args);
    if (!result) co_return executor_failure(std::move(result).error());
    co_return result;
}

// A tool's output text whatever its exit code: a failed tool is an answer, not an error.
rt::Task<base::Result<std::string>> output_text(rt::Task<base::Result<tools::ToolResult>> call) {
    base::Result<tools::ToolResult> result = co_await std::move(call);
    // Already wrapped by run_direct; wrapping again would nest one internal error in another.
    if (!result) co_return std::move(result).error();
    co_return std::move(result->output);
}

}  // namespace

rt::Task<base::Result<std::string>> DirectToolRuntime::bash(std::string command) const {
    const std::string name = "bash";
    const nlohmann::json args = {{"command", std::move(command)}};
    // The coroutine reaches the members through this, so the runtime must outlive the task.
    base::Result<tools::ToolResult> result = co_await executor_->execute_with_context(name, args, context_);
    if (!result) co_return executor_failure(std::move(result).error());
    co_return std::move(result->output);
}

rt::Task<base::Result<std::vector<std::string>>> DirectToolRuntime::glob(std::string pattern) const {
    nlohmann::json args = {{"pattern", std::move(pattern)}};
    base::Result<tools::ToolResult> result = co_await run_direct(executor_, "glob", std::move(args));
    if (!result) co_return std::move(result).error();
    // A failure text is not a path.
    if (result->exit_code != 0) co_return executor_failure(base::Error(std::move(result->output)));
    co_return parse_glob_output(result->output);
}

// A failed search also comes back as plain text, with the exit code dropped; a caller that must
// tell the two apart can use tool(), which keeps the code.
rt::Task<base::Result<std::string>> DirectToolRuntime::grep(std::string pattern) const {
    nlohmann::json args = {{"pattern", std::move(pattern)}};
    co_return co_await output_text(run_direct(executor_, "grep", std::move(args)));
}

rt::Task<base::Result<std::string>> DirectToolRuntime::read_file(std::string path) const {
    nlohmann::json args = {{"file_path", std::move(path)}};
    co_return co_await output_text(run_direct(executor_, "read", std::move(args)));
}

rt::Task<base::Result<ToolCallResult>> DirectToolRuntime::tool(std::string name, nlohmann::json args) const {
    // The name is copied, not moved, because the result below still needs it.
    base::Result<tools::ToolResult> result = co_await run_direct(executor_, name, std::move(args));
    if (!result) co_return std::move(result).error();
    co_return ToolCallResult{std::move(name), std::move(result->output), result->exit_code, std::move(result->metadata)};
}

}  // namespace zelvor::core::controls
