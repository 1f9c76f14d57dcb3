#include "core/tools/builtin/write_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/rt/blocking.h"
#include "common/workspace_path.h"
#include "core/tools/builtin/text_file.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr std::string_view kWriteToolDescription =
    "Write content to a file. Creates the file and parent directories if they don't exist.";

// The directories to create so that the file named by `joined` has a parent, worked out against the
// real file system: existing components are resolved (links followed) as they will be when the file is
// opened. Nothing when a directory would have to be made outside the workspace, when the file's parent
// would lie outside it, or when the path cannot be followed; the resolution that comes next then
// reports the problem, and nothing has been created anywhere.
std::vector<fs::path> plan_parent_dirs(const fs::path& canonical_workspace, const fs::path& joined) {
    if (!joined.is_absolute()) return {};
    std::vector<std::string> parts;
    for (const fs::path& part : joined.relative_path()) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        parts.push_back(name);
    }
    if (parts.empty() || parts.back() == "..") return {};  // no file name to write to
    parts.pop_back();

    std::vector<fs::path> planned;
    fs::path current = "/";
    for (const std::string& name : parts) {
        if (name == "..") {
            current = current.parent_path();  // `current` holds no links, so ".." is its textual parent
            continue;
        }
        fs::path next = current / name;
        const bool below_planned = std::find(planned.begin(), planned.end(), current) != planned.end();
        if (!below_planned) {
            struct stat st {};
            if (::lstat(next.c_str(), &st) == 0) {
                std::error_code ec;
                fs::path resolved = fs::canonical(next, ec);
                if (ec || !fs::is_directory(resolved, ec)) return {};
                current = std::move(resolved);
                continue;
            }
            if (errno != ENOENT) return {};
        }
        if (!common::path_starts_with(next, canonical_workspace)) return {};
        planned.push_back(next);
        current = std::move(next);
    }
    if (!common::path_starts_with(current, canonical_workspace)) return {};
    return planned;
}

Result<void> create_parent_dirs(const fs::path& workspace, const fs::path& joined) {
    std::error_code ec;
    const fs::path canonical_workspace = fs::canonical(workspace, ec);
    if (ec) return base::ok();  // the resolution reports it
    for (const fs::path& dir : plan_parent_dirs(canonical_workspace, joined)) {
        // Made beneath the workspace directory: a parent swapped for a link meanwhile cannot move
        // the new directory outside.
        Result<void> made = make_directory_in_workspace(canonical_workspace, dir);
        if (made) continue;
        const int err = made.error().os_error().value();
        if (err == 0) return base::ok();  // the parent left the workspace: the resolution reports it
        struct stat st {};
        // Made meanwhile by someone else: fine when it is a real directory; anything else is left to
        // the resolution to judge.
        if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) return base::ok();
        return Error(fmt::format("Failed to create parent directories for {}: {}", joined.string(),
                                 Error::from_errno(err).message()));
    }
    return base::ok();
}

std::size_t count_lines(std::string_view text) {
    const auto newlines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return newlines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

struct Written {
    std::optional<std::string> before;
};

// Reads the old text (when there is one) and writes the new, as one step no other writer of the same
// file can interleave with. Both go through the workspace directory (text_file.h).
Result<Written> write_file(const fs::path& workspace, const fs::path& target, const std::string& content) {
    std::error_code ec;
    fs::path real = fs::canonical(target, ec);
    if (ec) real = target;
    FileLock lock = FileLock::acquire(real);
    Written out;
    if (auto old = read_text_in_workspace(workspace, target)) out.before = std::move(*old);
    if (auto done = replace_file_content(workspace, target, content); !done) {
        return Error(fmt::format("Failed to write file {}: {}", target.string(), done.error().message()));
    }
    return out;
}

class WriteTool final : public Tool {
public:
    std::string name() const override { return "write"; }
    std::string description() const override { return std::string(kWriteToolDescription); }

    nlohmann::json parameters() const override {
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {
                 {"file_path",
                  {{"type", "string"},
                   {"description", "Required. Path to the file to write. Always provide this exact field name: 'file_path'."}}},
                 {"content",
                  {{"type", "string"},
                   {"description",
                    "Required. Full content to write to the file. Always provide this exact field name: 'content'."}}},
             }},
            {"required", nlohmann::json::array({"file_path", "content"})},
            {"examples", nlohmann::json::array({{{"file_path", "notes.txt"}, {"content", "hello world"}}})},
        };
    }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        std::optional<std::string> file_path = string_arg(args, "file_path");
        if (!file_path) co_return ToolOutput::error("file_path parameter is required");
        std::optional<std::string> content = string_arg(args, "content");
        if (!content) co_return ToolOutput::error("content parameter is required");

        if (Result<void> text = common::check_path_text(*file_path); !text) {
            co_return ToolOutput::error("Failed to resolve path: " + text.error().message());
        }
        // Confinement comes first: directories are only made where the file system says the path
        // stays inside the workspace, links included.
        fs::path workspace = context.workspace;
        fs::path joined = workspace / fs::path(*file_path);
        auto mkdirs = rt::spawn_blocking([workspace, joined]() -> Result<void> {
            try {
                return create_parent_dirs(workspace, joined);
            } catch (const std::exception&) {
                return Error(fmt::format("Failed to create parent directories for {}: background task failed",
                                         joined.string()));
            }
        });
        Result<void> made = co_await std::move(mkdirs);
        if (!made) co_return ToolOutput::error(made.error().message());

        Result<fs::path> resolved = common::resolve_path_for_write(workspace, *file_path);
        if (!resolved) co_return ToolOutput::error("Failed to resolve path: " + resolved.error().message());

        fs::path target = *resolved;
        auto job = rt::spawn_blocking([workspace, target, text = *content]() -> Result<Written> {
            try {
                return write_file(workspace, target, text);
            } catch (const std::exception&) {
                return Error(fmt::format("Failed to write file {}: background task failed", target.string()));
            }
        });
        Result<Written> written = co_await std::move(job);
        if (!written) co_return ToolOutput::error(written.error().message());

        nlohmann::json metadata = {{"file_path", *file_path}, {"after", *content}};
        if (written->before) metadata["before"] = std::move(*written->before);
        std::string message =
            fmt::format("Wrote {} bytes ({} lines) to {}", content->size(), count_lines(*content), target.string());
        co_return ToolOutput::success(std::move(message)).with_metadata(std::move(metadata));
    }
};

}  // namespace

std::shared_ptr<Tool> make_write_tool() { return std::make_shared<WriteTool>(); }

}  // namespace zelvor::core::tools::builtin
