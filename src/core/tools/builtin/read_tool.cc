#include "core/tools/builtin/read_tool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/rt/blocking.h"
#include "core/tools/builtin/text_file.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr std::string_view kReadToolDescription =
    "Read the contents of a file. Returns line-numbered output. Supports text files and images. Large outputs "
    "are capped; use offset/limit for long files.";

// Bytes read per step. The file is streamed, so a huge file costs this much memory plus the window.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// A file smaller than a chunk is read with a buffer of its own size (at least this much, for files
// whose size says nothing, as in /proc): a block of a whole chunk is a mapping of its own, mapped,
// faulted in page by page and unmapped on every call.
constexpr std::size_t kSmallestChunkBytes = 4096;
// A shown line is cut to kReadMaxLineBytes; keeping a few bytes more tells where its character ends.
constexpr std::size_t kKeptLineBytes = kReadMaxLineBytes + 4;

struct Window {
    std::uint64_t total = 0;  // lines in the file
    std::string body;         // the numbered lines of the window
};

// Streams the file once: counts its lines, checks that all of it is UTF-8 and formats the lines with
// index in [first, end).
class WindowReader {
public:
    WindowReader(std::uint64_t first, std::uint64_t end) : first_(first), end_(end) {}

    void add(const char* data, std::size_t size) {
        std::size_t pos = 0;
        while (pos < size) {
            const void* found = std::memchr(data + pos, '\n', size - pos);
            const std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
            if (stop > pos) {
                if (in_window() && kept_.size() < kKeptLineBytes) {
                    kept_.append(data + pos, std::min(stop - pos, kKeptLineBytes - kept_.size()));
                }
                line_bytes_ += stop - pos;
                last_byte_ = data[stop - 1];
                line_open_ = true;
            }
            if (found == nullptr) break;
            finish_line(/*had_newline=*/true);
            pos = stop + 1;
        }
    }

    Window finish() {
        if (line_open_) finish_line(/*had_newline=*/false);  // a last line without "\n"
        window_.total = line_;
        return std::move(window_);
    }

private:
    bool in_window() const { return line_ >= first_ && line_ < end_; }

    void finish_line(bool had_newline) {
        if (in_window()) {
            std::size_t length = line_bytes_;
            if (had_newline && length > 0 && last_byte_ == '\r') --length;  // the "\r" of "\r\n"
            std::size_t shown = std::min(length, kReadMaxLineBytes);
            // The text is valid UTF-8 (checked as it streams): back off continuation bytes so no
            // character is split.
            while (shown > 0 && shown < length && (static_cast<unsigned char>(kept_[shown]) & 0xC0) == 0x80) --shown;
            fmt::format_to(std::back_inserter(window_.body), "{:>6}\t", line_ + 1);
            window_.body.append(kept_, 0, shown);
            window_.body += '\n';
        }
        ++line_;
        kept_.clear();
        line_bytes_ = 0;
        last_byte_ = 0;
        line_open_ = false;
    }

    std::uint64_t first_;
    std::uint64_t end_;
    std::uint64_t line_ = 0;  // index of the line being read
    std::string kept_;
    std::size_t line_bytes_ = 0;
    char last_byte_ = 0;
    bool line_open_ = false;
    Window window_;
};

Result<Window> read_window(const fs::path& workspace, const fs::path& path, std::uint64_t first, std::uint64_t end) {
    // Opened beneath the workspace: what was checked is what is read.
    std::size_t size = 0;
    FileHandle fd = ZV_TRY(open_regular_in_workspace(workspace, path, &size));
    WindowReader reader(first, end);
    // One byte more than the file holds, so a file that has not grown is read in one step.
    const std::size_t chunk = std::clamp(size < kChunkBytes ? size + 1 : kChunkBytes, kSmallestChunkBytes, kChunkBytes);
    std::string buffer(chunk + 4, '\0');
    std::size_t carried = 0;  // the start of a character cut off by the previous chunk
    for (;;) {
        const std::size_t got = ZV_TRY(read_some(fd.get(), buffer.data() + carried, chunk));
        const bool at_end = got < chunk;
        const std::size_t available = carried + got;
        std::size_t valid = available;
        if (auto bad = find_utf8_error(std::string_view(buffer.data(), available))) {
            const bool cut_by_chunk = bad->incomplete && !at_end;
            if (!cut_by_chunk) return Error(std::string(kNotUtf8), base::ErrorKind::invalid_input);
            valid = bad->valid_up_to;
        }
        reader.add(buffer.data(), valid);
        carried = available - valid;
        if (at_end) break;
        std::memmove(buffer.data(), buffer.data() + valid, carried);
    }
    return reader.finish();
}

class ReadTool final : public Tool {
public:
    std::string name() const override { return "read"; }
    std::string description() const override { return std::string(kReadToolDescription); }

    nlohmann::json parameters() const override {
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array({"file_path"})},
            {"properties",
             {
                 {"file_path",
                  {{"type", "string"},
                   {"description",
                    "Required. Path to the file to read, absolute or relative to the workspace. Always provide this "
                    "exact field name: 'file_path'."}}},
                 {"offset",
                  {{"type", "integer"}, {"description", "Optional. Line number to start reading from. 0-indexed. Default: 0."}}},
                 {"limit", {{"type", "integer"}, {"description", "Optional. Maximum number of lines to read. Default: 2000."}}},
             }},
            {"examples", nlohmann::json::array({
                             {{"file_path", "src/main.rs"}},
                             {{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}},
                         })},
        };
    }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        std::optional<std::string> file_path = string_arg(args, "file_path");
        if (!file_path) co_return ToolOutput::error("file_path parameter is required");
        const std::uint64_t offset = count_arg(args, "offset").value_or(0);
        const std::uint64_t limit = count_arg(args, "limit").value_or(kReadDefaultLimit);
        const std::uint64_t end =
            limit > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                       : offset + limit;

        Result<fs::path> resolved = context.resolve_path(*file_path);
        if (!resolved) co_return ToolOutput::error("Failed to resolve path: " + resolved.error().message());

        fs::path path = *resolved;
        fs::path workspace = context.workspace;
        auto job = rt::spawn_blocking([workspace, path, offset, end]() -> Result<Window> {
            try {
                return read_window(workspace, path, offset, end);
            } catch (const std::bad_alloc&) {
                return Error("background task failed");
            }
        });
        Result<Window> window = co_await std::move(job);
        if (!window) {
            co_return ToolOutput::error(fmt::format("Failed to read file {}: {}", path.string(), window.error().message()));
        }
        const std::uint64_t total = window->total;
        if (total == 0 && offset == 0) co_return ToolOutput::success("");
        if (offset >= total) {
            co_return ToolOutput::error(fmt::format("Offset {} exceeds file length ({} lines)", offset, total));
        }
        std::string text = std::move(window->body);
        if (end < total) {
            fmt::format_to(std::back_inserter(text), "\n... ({} more lines not shown, use offset/limit to read more)\n",
                           total - end);
        }
        co_return ToolOutput::success(std::move(text));
    }
};

}  // namespace

std::shared_ptr<Tool> make_read_tool() { return std::make_shared<ReadTool>(); }

}  // namespace zelvor::core::tools::builtin
