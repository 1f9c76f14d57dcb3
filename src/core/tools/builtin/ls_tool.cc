/*
 * Lists one directory as plain text for the model. The tool's execute checks the path argument,
 * joins it to the workspace and hands the blocking file system work to a worker through
 * spawn_blocking. There list_entries resolves the target beneath the workspace, opens it, reads
 * and stats each entry, sorts the result and formats one row per entry. Failures travel back as a
 * Result whose message becomes the tool's error output, so the caller sees text and not an Error.
 */
#include "core/tools/builtin/ls_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/rt/blocking.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"
#include "common/workspace_path.h"
#include "core/tools/builtin/text_file.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

enum class EntryKind { dir, file, link, unknown };

std::string_view kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::dir: return "dir";
        case EntryKind::file: return "file";
        case EntryKind::link: return "link";
        case EntryKind::unknown: break;
    }
    return "unknown";
}

struct Entry {
    std::string name;        // lossily decoded
    std::string sort_key;    // the name lower-cased
    // Stays unknown, with size 0, when the entry cannot be examined; such an entry is still
    // listed.
    EntryKind kind = EntryKind::unknown;
    std::uint64_t size = 0;
};

// Owns the directory stream, so it is closed on every way out, exceptions included. The pointer
// must not be null, as the destructor closes it unchecked.
class DirCloser {
public:
    explicit DirCloser(DIR* dir) : dir_(dir) {}
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;
    ~DirCloser() { ::closedir(dir_); }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// The listing's text, or the message of a failure (the error's message is the whole output). The
// directory is opened beneath the workspace: what was found inside is what is listed.
Result<std::string> list_entries(const fs::path& workspace, const std::string& target) {
    const auto read_failed = [&](const Error& error) {
        return Error(fmt::format("Failed to read directory {}: {}", target, error.message()));
    };
    Result<WorkspaceDir> ws = WorkspaceDir::open(workspace);
    if (!ws) return read_failed(ws.error());
    // The look-up, links followed: any failure of it is a directory not found.
    Result<fs::path> relative = ws->locate(target);
    if (!relative) {
        if (leaves_workspace_error(relative.error())) return read_failed(relative.error());
        return Error(fmt::format("Directory not found: {}", target));
    }
    Result<base::fs::UniqueFd> fd = ws->open_relative(*relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) {
        // The path may have changed since it was located, so leaving the workspace is tested again
        // here, before the system error number is used to choose a message.
        if (leaves_workspace_error(fd.error())) return read_failed(fd.error());
        const int err = fd.error().os_error().value();
        if (err == ENOTDIR) return Error(fmt::format("Not a directory: {}", target));
        if (err == ENOENT) return Error(fmt::format("Directory not found: {}", target));  // gone meanwhile
        return read_failed(fd.error());
    }
    DIR* raw = ::fdopendir(fd->get());
    // On failure the descriptor still belongs to fd, which closes it; ownership may pass to the
    // stream only after this check.
    if (raw == nullptr) return read_failed(Error::from_errno(errno));
    (void)fd->release();  // the stream owns it now
    DirCloser dir(raw);
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (d == nullptr) break;  // the end, or a read error: what was read so far is shown
        // This view points into the stream's buffer, which the next readdir may overwrite; the
        // entry therefore keeps its own decoded string.
        const std::string_view raw_name = d->d_name;
        if (raw_name == "." || raw_name == "..") continue;
        Entry e;
        e.name = base::util::decode_utf8_lossy(raw_name);
        struct stat es {};
        // Looks the name up relative to the open directory, using the raw bytes, because the
        // decoded name may differ from the one on disk. Links are not followed, so a link shows
        // its own kind and size, and a dangling one still succeeds.
        if (::fstatat(::dirfd(dir.get()), d->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0) {
            // Whatever is neither a directory nor a link counts as a file, sockets, pipes and
            // devices included.
            e.kind = S_ISDIR(es.st_mode) ? EntryKind::dir : S_ISLNK(es.st_mode) ? EntryKind::link : EntryKind::file;
            e.size = static_cast<std::uint64_t>(es.st_size);
        }
        entries.push_back(std::move(e));
    }
    for (Entry& e : entries) e.sort_key = base::util::to_lower(e.name);
    // Directories come first, then the lower-cased names: file "B.txt", file "a.txt" and directory
    // "src" become src, a.txt, B.txt. Names that differ only in case, such as "A" and "a", have
    // equal keys and keep the order they were read in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const bool a_dir = a.kind == EntryKind::dir;
        const bool b_dir = b.kind == EntryKind::dir;
        if (a_dir != b_dir) return a_dir;
        return a.sort_key < b.sort_key;  // byte order; a prefix sorts first
    });

    std::string out = fmt::format("Directory: {}\n\n", target);
    if (entries.empty()) {
        out += "(empty directory)\n";
        return out;
    }
    for (const Entry& e : entries) {
        // The widths are minimums: "unknown" has seven characters and pushes the rest of its row
        // one column to the right.
        fmt::format_to(std::back_inserter(out), "{:<6} {:>8}  {}{}\n", kind_name(e.kind), format_entry_size(e.size),
                       e.name, e.kind == EntryKind::dir ? "/" : "");
    }
    fmt::format_to(std::back_inserter(out), "\n{} entries\n", entries.size());
    return out;
}

class LsTool final : public Tool {
public:
    std::string name() const override { return "ls"; }
    std::string description() const override { return "List contents of a directory with file types and sizes."; }

    nlohmann::json parameters() const override {
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array()},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "Optional. Directory path to list. Default: workspace root."}}}}},
            {"examples", nlohmann::json::array({nlohmann::json::object(), {{"path", "src"}}})},
        };
    }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        const std::string path = string_arg(args, "path").value_or(".");
        if (Result<void> text = common::check_path_text(path); !text) co_return ToolOutput::error(text.error().message());
        // An absolute path replaces the workspace in this join. Whether the target lies inside is
        // decided later, in list_entries.
        std::string target = (context.workspace / fs::path(path)).string();
        // The job captures copies, so it does not depend on references into this coroutine's
        // arguments.
        auto job = rt::spawn_blocking([workspace = context.workspace, target]() -> Result<std::string> {
            try {
                return list_entries(workspace, target);
            } catch (const std::exception&) {
                return Error(fmt::format("Failed to read directory {}: background task failed", target));
            }
        });
        Result<std::string> listing = co_await std::move(job);
        if (!listing) co_return ToolOutput::error(listing.error().message());
        co_return ToolOutput::success(std::move(*listing));
    }
};

}  // namespace

std::string format_entry_size(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    // fmt rounds the exact binary value to nearest, ties to even, which is the rule the listing keeps.
    if (bytes < kKiB) return fmt::format("{}B", bytes);
    // The unit is chosen before rounding: 1536 bytes give "1.5KB", while 1048575 bytes are still
    // below one MiB and give "1024.0KB".
    if (bytes < kMiB) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / kKiB);
    if (bytes < kGiB) return fmt::format("{:.1f}MB", static_cast<double>(bytes) / kMiB);
    return fmt::format("{:.1f}GB", static_cast<double>(bytes) / kGiB);
}

std::shared_ptr<Tool> make_ls_tool() { return std::make_shared<LsTool>(); }

}  // namespace zelvor::core::tools::builtin
