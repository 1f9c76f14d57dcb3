/*
 * Replaces an exact piece of text in a workspace file and hands back the whole text before and
 * after. execute checks the arguments and resolves the path, then moves an EditRequest into a
 * blocking job, where edit_file locks, reads, counts, replaces and writes. The count decides
 * whether the edit may go on, so counting and replacing have to walk the text in the same way. The
 * Edited value travels back to the coroutine, which turns it into the message and the metadata.
 */
#include "core/tools/builtin/edit_tool.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/rt/blocking.h"
#include "base/util/utf8.h"
#include "core/tools/builtin/text_file.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr std::string_view kEditToolDescription =
    "Edit a file by replacing a specific string with another. The old_string must be unique in the file "
    "unless replace_all is true.";

// Non-overlapping occurrences, each search resuming after the previous match. The empty string occurs
// at every character boundary: n + 1 times in a text of n characters.
std::size_t count_occurrences(std::string_view text, std::string_view piece) {
    // In "ab" the empty piece counts 3: before a, before b and at the end. So without replace_all
    // an empty old_string passes the uniqueness check only for an empty file, where the count is 0
    // + 1.
    if (piece.empty()) return base::util::utf8_char_count(text) + 1;
    std::size_t count = 0;
    // Resuming behind the whole match keeps matches apart: "aa" in "aaaa" is found at 0 and 2, not
    // at 1. replace steps the same way, so the number reported equals the replacements made.
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

// Every occurrence (or only the first when `all` is false) replaced by `replacement`.
std::string replace(std::string_view text, std::string_view piece, std::string_view replacement, bool all) {
    std::string out;
    // The empty piece needs its own branch: find would match it at the position where the search
    // starts, copied would not advance, and the loop further down would not end when replacing
    // all.
    if (piece.empty()) {
        // Before every character, and at the end when replacing all.
        out.reserve(text.size() + replacement.size() * (all ? text.size() + 1 : 1));
        // With "-" as the replacement, "ab" becomes "-ab" for a single replacement and "-a-b-" for
        // all.
        out.append(replacement);
        if (!all) {
            out.append(text);
            return out;
        }
        for (std::size_t i = 0; i < text.size();) {
            // Stepping by whole UTF-8 units keeps the replacement from landing inside a multi-byte
            // character. The loop ends only because each unit moves i forward.
            const std::size_t length = base::util::decode_utf8_unit(text, i).length;
            out.append(text.substr(i, length));
            out.append(replacement);
            i += length;
        }
        return out;
    }
    // Marks the end of the last match, which is the start of the text not yet taken over. For
    // "a.b.c" with "." replaced by "--", out grows to "a--" (copied 2), then "a--b--" (copied 4),
    // and the tail adds "c".
    std::size_t copied = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, copied)) {
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = at + piece.size();
        // copied already stands behind the first match, so the append after the loop takes the
        // rest unchanged.
        if (!all) break;
    }
    out.append(text.substr(copied));
    return out;
}

// Holds its paths and strings by value, so the blocking job owns what it works on and refers to
// nothing in the coroutine's frame.
struct EditRequest {
    fs::path workspace;
    fs::path path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
};

struct Edited {
    std::size_t replaced = 0;
    std::string before;
    std::string after;
};

// Read, check, replace and write as one step that no other writer of the file interleaves with.
// The error is the whole message for the model.
Result<Edited> edit_file(const EditRequest& request) {
    const std::string shown = request.path.string();
    // Taken before the read and held in a local until the function returns. With a later lock,
    // another writer could change the file between read and write, and its change would be
    // overwritten.
    FileLock lock = FileLock::acquire(request.path);
    Result<std::string> text = read_text_in_workspace(request.workspace, request.path);
    if (!text) return Error(fmt::format("Failed to read file {}: {}", shown, text.error().message()));

    // Both refusals below come before the write, so a missing or ambiguous old_string leaves the
    // file as it was.
    const std::size_t found = count_occurrences(*text, request.old_string);
    if (found == 0) return Error(fmt::format("old_string not found in {}", shown));
    if (!request.replace_all && found > 1) {
        return Error(fmt::format(
            "old_string found {} times in {}. Use replace_all=true to replace all occurrences, or provide a more "
            "specific string.",
            found, shown));
    }
    Edited out;
    out.after = replace(*text, request.old_string, request.new_string, request.replace_all);
    // The text may be moved out only now, because replace has just read it through a view.
    out.before = std::move(*text);
    out.replaced = request.replace_all ? found : 1;
    if (auto written = replace_file_content(request.workspace, request.path, out.after); !written) {
        return Error(fmt::format("Failed to write file {}: {}", shown, written.error().message()));
    }
    return out;
}

class EditTool final : public Tool {
public:
    std::string name() const override { return "edit"; }
    std::string description() const override { return std::string(kEditToolDescription); }

    nlohmann::json parameters() const override {
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {
                 {"file_path",
                  {{"type", "string"},
                   {"description", "Required. Path to the file to edit. Always provide this exact field name: 'file_path'."}}},
                 {"old_string",
                  {{"type", "string"},
                   {"description", "Required. The exact string to replace. It must be unique unless replace_all=true."}}},
                 {"new_string", {{"type", "string"}, {"description", "Required. The replacement string."}}},
                 {"replace_all",
                  {{"type", "boolean"}, {"description", "Optional. Replace all occurrences. Default: false."}}},
             }},
            {"required", nlohmann::json::array({"file_path", "old_string", "new_string"})},
            {"examples",
             nlohmann::json::array({
                 {{"file_path", "src/lib.rs"}, {"old_string", "old_value"}, {"new_string", "new_value"}},
                 {{"file_path", "src/lib.rs"}, {"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", true}},
             })},
        };
    }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        std::optional<std::string> file_path = string_arg(args, "file_path");
        if (!file_path) co_return ToolOutput::error("file_path parameter is required");
        std::optional<std::string> old_string = string_arg(args, "old_string");
        if (!old_string) co_return ToolOutput::error("old_string parameter is required");
        std::optional<std::string> new_string = string_arg(args, "new_string");
        if (!new_string) co_return ToolOutput::error("new_string parameter is required");

        Result<fs::path> resolved = context.resolve_path(*file_path);
        if (!resolved) co_return ToolOutput::error("Failed to resolve path: " + resolved.error().message());

        // The values fill the fields by position. old_string and new_string have the same type, so
        // swapping them would still compile and reverse the edit.
        EditRequest request{context.workspace, *resolved, std::move(*old_string), std::move(*new_string),
                            flag_arg(args, "replace_all")};
        // Waiting for the lock and reading or writing the file can block, so this runs as a
        // blocking job and not on the coroutine's own thread. Standard exceptions are turned into
        // an Error inside the job, which leaves the code after co_await one kind of failure to
        // handle.
        auto job = rt::spawn_blocking([request = std::move(request)]() -> Result<Edited> {
            try {
                return edit_file(request);
            } catch (const std::exception&) {
                return Error(fmt::format("Failed to read file {}: background task failed", request.path.string()));
            }
        });
        Result<Edited> edited = co_await std::move(job);
        if (!edited) co_return ToolOutput::error(edited.error().message());

        nlohmann::json metadata = {
            {"file_path", *file_path},
            {"before", std::move(edited->before)},
            {"after", std::move(edited->after)},
        };
        std::string message = fmt::format("Replaced {} occurrence(s) in {}", edited->replaced, resolved->string());
        co_return ToolOutput::success(std::move(message)).with_metadata(std::move(metadata));
    }
};

}  // namespace

std::shared_ptr<Tool> make_edit_tool() { return std::make_shared<EditTool>(); }

}  // namespace zelvor::core::tools::builtin
