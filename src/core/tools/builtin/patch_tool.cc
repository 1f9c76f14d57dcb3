/*
 * Applies a unified diff to a single file held in memory as a list of lines. PatchTool checks the
 * arguments, resolves the path and runs patch_file on a blocking worker. That function reads the
 * file under a lock, parses the diff into hunks, applies them from the highest old start to the
 * lowest, joins the lines again and replaces the file. For each hunk, apply_hunk finds a position
 * and splice makes the change. A Refusal from any step ends the run before the write, so the
 * partly changed lines are simply dropped.
 */
#include "core/tools/builtin/patch_tool.h"


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"
#include "common/workspace_path.h"
#include "core/tools/builtin/text_file.h"

namespace zelvor::core::tools::builtin {
namespace {

constexpr std::string_view kPatchToolLog = "zelvor_code_core::tools::builtin::patch";

constexpr std::string_view kPatchToolDescription =
    "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool would be "
    "cumbersome. The diff must be in unified diff format with @@ hunk headers.";

enum class LineKind { context, removal, addition };

struct HunkLine {
    LineKind kind;
    std::string text;  // without the leading " ", "-" or "+"
};

struct Hunk {
    std::size_t number = 0;  // 1-based position in the diff, for messages
    std::string header;      // the whole "@@ ... @@" line
    // The first number of the header, counted from 1. Zero is accepted and means the top of the
    // file.
    std::uint64_t old_start = 0;
    std::vector<HunkLine> body;  // diff order, "\ No newline" markers left out
};

// A failure whose text is shown to the model as the whole output.
struct Refusal {
    std::string message;
};

// Quotes and escapes the text, so that tabs and other control characters show up in messages.
// Bytes that are not valid UTF-8 are replaced; with the default handler, dump would throw on them.
std::string json_quoted(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Splits after each "\n"; a line loses its "\n" and one "\r" before it; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, which must outlive them. "a\r\n\nb" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Only a line that ends in a newline loses its carriage return; a final line without one
        // keeps it as content.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Looks at the first two characters only. A context line whose text begins with "@@" is not
// mistaken for a header as long as it carries its leading space.
bool starts_hunk(std::string_view line) { return line.size() >= 2 && line.starts_with("@@"); }

// Takes the old start out of a header: "@@ -12,3 +12,4 @@ f()" is cut at the closing "@@", split
// into "-12,3" and "+12,4", and yields 12. The line counts and the new range are not read, so
// wrong counts do no harm.
std::optional<Refusal> parse_old_start(std::string_view header, std::uint64_t& old_start) {
    std::string_view rest = header.substr(2);
    std::size_t close = rest.find("@@");
    if (close == std::string_view::npos) return Refusal{fmt::format("Invalid hunk header: {}", header)};
    std::vector<std::string_view> parts = base::util::split_white_space(rest.substr(0, close));
    if (parts.empty()) return Refusal{fmt::format("Invalid hunk header: {}", header)};
    if (!parts[0].starts_with('-')) return Refusal{fmt::format("Invalid old range in hunk header: {}", header)};
    std::string_view start = parts[0].substr(1);
    start = start.substr(0, start.find(','));
    // from_chars does not accept a plus sign, so one is skipped by hand.
    if (start.starts_with('+')) start.remove_prefix(1);
    const char* end = start.data() + start.size();
    auto [ptr, ec] = std::from_chars(start.data(), end, old_start);
    // An empty number, one too large for 64 bits, and one followed by other characters, such as
    // "12x", are all refused.
    if (start.empty() || ec != std::errc() || ptr != end) {
        return Refusal{fmt::format("Invalid old start line in hunk header: {}", header)};
    }
    return std::nullopt;
}

std::optional<Refusal> parse_hunks(std::string_view diff, std::vector<Hunk>& hunks) {
    std::vector<std::string_view> lines = split_lines(diff);
    std::size_t i = 0;
    while (i < lines.size() && !starts_hunk(lines[i])) ++i;  // file headers and the like
    while (i < lines.size()) {
        Hunk hunk;
        hunk.number = hunks.size() + 1;
        hunk.header = std::string(lines[i]);
        if (auto bad = parse_old_start(lines[i], hunk.old_start)) return bad;
        // The body runs to the next header or the end of the diff; the header's counts play no
        // part in where it stops.
        for (++i; i < lines.size() && !starts_hunk(lines[i]); ++i) {
            std::string_view line = lines[i];
            // An entirely empty line stands for a blank context line, even without the leading
            // space a strict diff would have. This test must come first, because the branches
            // below read line[0].
            if (line.empty()) {
                hunk.body.push_back({LineKind::context, std::string()});
            } else if (line[0] == '-') {
                hunk.body.push_back({LineKind::removal, std::string(line.substr(1))});
            } else if (line[0] == '+') {
                hunk.body.push_back({LineKind::addition, std::string(line.substr(1))});
            } else if (line[0] == ' ') {
                hunk.body.push_back({LineKind::context, std::string(line.substr(1))});
            } else if (line[0] == '\\') {
                // "\ No newline at end of file" describes the line before it; it is not content.
            } else {
                // A line without a known marker is taken as context with its full text, so its
                // first character is not cut off.
                hunk.body.push_back({LineKind::context, std::string(line)});
            }
        }
        hunks.push_back(std::move(hunk));
    }
    if (hunks.empty()) return Refusal{"No @@ hunk headers found in diff"};
    return std::nullopt;
}

// Indentation does not take part in the comparison, so "    x = 1;" equals "x = 1;". Added lines,
// however, go into the file with exactly the white space the diff gives them.
bool same_line(std::string_view a, std::string_view b) { return base::util::trim(a) == base::util::trim(b); }

// The hunk's old side (context and removed lines) in order.
std::vector<const HunkLine*> old_side(const Hunk& hunk) {
    // The pointers refer to the hunk's own body, so the hunk must stay alive and unchanged while
    // they are in use.
    std::vector<const HunkLine*> old;
    for (const HunkLine& line : hunk.body) {
        if (line.kind != LineKind::addition) old.push_back(&line);
    }
    return old;
}

// The caller must make sure that at + old.size() does not exceed lines.size(), since the index is
// not checked here; find_nearest does so by its choice of positions.
bool matches_at(const std::vector<std::string>& lines, const std::vector<const HunkLine*>& old, std::size_t at) {
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (!same_line(lines[at + i], old[i]->text)) return false;
    }
    return true;
}

// The place nearest `start` where the whole old side matches.
std::optional<std::size_t> find_nearest(const std::vector<std::string>& lines,
                                        const std::vector<const HunkLine*>& old, std::size_t start) {
    // Without this check the unsigned subtraction below would wrap round to a huge last position.
    if (old.size() > lines.size()) return std::nullopt;
    const std::size_t last = lines.size() - old.size();
    const std::size_t from = std::min(start, last);
    // Tries distance d below the start before the same distance above it, so a tie goes to the
    // later position. With 10 lines, an old side of 3 and start 5, last is 7 and the order is 5,
    // 6, 4, 7, 3, 2, 1, 0.
    for (std::size_t d = 0; d <= last; ++d) {
        bool any = false;
        if (d <= last - from) {
            any = true;
            if (matches_at(lines, old, from + d)) return from + d;
        }
        if (d > 0 && d <= from) {
            any = true;
            if (matches_at(lines, old, from - d)) return from - d;
        }
        // Once a distance is out of range on both sides, so is every larger one.
        if (!any) break;
    }
    return std::nullopt;
}

// At the line the header names, context may differ; every removed line and at least one line of the
// old side must match there. Logs each differing context line.
bool fits_at_named_line(const std::vector<std::string>& lines, const std::vector<const HunkLine*>& old,
                        std::size_t at) {
    bool any_matched = false;
    std::vector<std::size_t> mismatched;
    for (std::size_t i = 0; i < old.size(); ++i) {
        std::size_t index = at + i;
        // The old side may reach past the end of the file here. A context line out there is
        // tolerated without a warning, while a removed line counts as unequal and rejects the
        // position.
        bool present = index < lines.size();
        bool equal = present && same_line(lines[index], old[i]->text);
        if (old[i]->kind == LineKind::removal && !equal) return false;
        if (equal) any_matched = true;
        else if (present) mismatched.push_back(i);
    }
    if (!any_matched) return false;
    // Warnings wait until the position has been accepted, so a rejected one logs nothing.
    for (std::size_t i : mismatched) {
        base::log::warn(kPatchToolLog, "Context mismatch at line {}: expected {}, found {}", at + i + 1,
                        json_quoted(old[i]->text), json_quoted(lines[at + i]));
    }
    return true;
}

// Replaces the old side at `at` with the new side. Context lines keep the file's own text.
void splice(std::vector<std::string>& lines, const Hunk& hunk, std::size_t at) {
    std::vector<std::string> replacement;
    std::size_t cursor = at;
    for (const HunkLine& line : hunk.body) {
        switch (line.kind) {
            case LineKind::context:
                // Moving the string out is fine because its slot lies in the range erased below.
                // The bound matters after fits_at_named_line, which can accept context past the
                // end of the file.
                if (cursor < lines.size()) replacement.push_back(std::move(lines[cursor]));
                ++cursor;
                break;
            case LineKind::removal:
                ++cursor;
                break;
            case LineKind::addition:
                replacement.push_back(line.text);
                break;
        }
    }
    auto first = lines.begin() + static_cast<std::ptrdiff_t>(at);
    auto last = lines.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, lines.size()));
    first = lines.erase(first, last);
    lines.insert(first, std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
}

// Why a hunk fits nowhere, as precisely as can be told.
std::string why_unmatched(const std::vector<std::string>& lines, const std::vector<const HunkLine*>& old) {
    // Looks for a single line in the whole file, regardless of position. Missing removed lines are
    // reported before missing context; if each line exists somewhere, only their arrangement is at
    // fault.
    auto anywhere = [&](const HunkLine* wanted) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return same_line(l, wanted->text); });
    };
    for (const HunkLine* line : old) {
        if (line->kind == LineKind::removal && !anywhere(line)) {
            return fmt::format("could not find line to remove: {}", json_quoted(line->text));
        }
    }
    for (const HunkLine* line : old) {
        if (line->kind == LineKind::context && !anywhere(line)) {
            return fmt::format("could not find context line: {}", json_quoted(line->text));
        }
    }
    return "its context and removed lines do not appear together anywhere in the file";
}

// A full match anywhere in the file is preferred to a partial one at the named line, so the
// tolerant check runs only after find_nearest has failed. The lines are changed only once a
// position is found, so the diagnosis at the end sees them as this hunk met them.
std::optional<Refusal> apply_hunk(std::vector<std::string>& lines, const Hunk& hunk) {
    std::vector<const HunkLine*> old = old_side(hunk);
    if (old.empty()) {
        // Nothing to anchor on: the header's old start names the line the additions follow.
        std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(hunk.old_start, lines.size()));
        splice(lines, hunk, at);
        return std::nullopt;
    }
    // Turns the 1-based header line into a 0-based index. Zero is handled apart because
    // subtracting 1 from it would wrap round.
    const std::size_t named = hunk.old_start == 0
                                  ? 0
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(hunk.old_start - 1, lines.size()));
    if (std::optional<std::size_t> at = find_nearest(lines, old, named)) {
        splice(lines, hunk, *at);
        return std::nullopt;
    }
    if (fits_at_named_line(lines, old, named)) {
        splice(lines, hunk, named);
        return std::nullopt;
    }
    // A removed line missing from the header's line onward is reported as such, with the line the
    // search began at.
    const std::uint64_t start = hunk.old_start == 0 ? 0 : hunk.old_start - 1;
    std::size_t search = start < lines.size() ? static_cast<std::size_t>(start) : lines.size();
    // Each removed line is sought after the place where the previous one was found, so order
    // counts: if x is to go before y but the file has y only above x, y is the line reported.
    for (const HunkLine* line : old) {
        if (line->kind != LineKind::removal) continue;
        auto found = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(search), lines.end(),
                                  [&](const std::string& l) { return same_line(l, line->text); });
        if (found == lines.end()) {
            return Refusal{
                fmt::format("Could not find line to remove: {} near line {}", json_quoted(line->text), start + 1)};
        }
        search = static_cast<std::size_t>(found - lines.begin()) + 1;
    }
    return Refusal{fmt::format("Hunk {} ({}) does not match the file (searched outward from line {}): {}", hunk.number,
                               hunk.header, named + 1, why_unmatched(lines, old))};
}

// Bottom-up, so each hunk changes only lines below those the hunks still to come refer to.
std::optional<Refusal> apply_hunks(std::vector<std::string>& lines, std::vector<Hunk> hunks) {
    // Starts of 10, 40 and 25 are applied as 40, 25, 10, so lines added or removed at 40 do not
    // shift the other two. The sort is stable, so hunks with equal starts are applied in diff
    // order.
    std::stable_sort(hunks.begin(), hunks.end(),
                     [](const Hunk& a, const Hunk& b) { return a.old_start > b.old_start; });
    for (const Hunk& hunk : hunks) {
        if (auto refused = apply_hunk(lines, hunk)) return refused;
    }
    return std::nullopt;
}

// A file whose every line ends in "\r\n" keeps those endings.
bool uses_crlf(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
        // The test for position 0 keeps the look-back inside the text when the file begins with a
        // newline.
        if (nl == 0 || text[nl - 1] != '\r') return false;
        ++count;
    }
    return count > 0;
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view original) {
    // The lines carry no endings by now, so one choice serves the whole file, added lines
    // included. A file with mixed endings, such as "a\r\nb\n", comes out with "\n" throughout.
    const std::string_view eol = uses_crlf(original) ? "\r\n" : "\n";
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += eol;
        out += lines[i];
    }
    // Whether the file ended with a newline is kept, also when its last line is empty or was removed.
    if (original.ends_with('\n')) out += eol;
    return out;
}

// Reads, patches and writes the file as one step that no other writer of the file (write, edit or
// another patch) can interleave with; the file is opened and replaced beneath the workspace.
ToolOutput patch_file(const std::filesystem::path& workspace, const std::filesystem::path& path,
                      const std::string& diff) {
    // Held until the function returns, so the lock covers the write as well as the read.
    FileLock lock = FileLock::acquire(path);
    base::Result<std::string> original = read_text_in_workspace(workspace, path);
    if (!original) {
        return ToolOutput::error(fmt::format("Failed to read file {}: {}", path.string(), original.error().message()));
    }
    std::vector<Hunk> hunks;
    if (auto bad = parse_hunks(diff, hunks)) return ToolOutput::error(fmt::format("Failed to parse diff: {}", bad->message));
    // Counted now because the hunks are moved away before the success message needs the number.
    const std::size_t hunk_count = hunks.size();

    std::vector<std::string> lines;
    // The lines are copied out of the original, as splice moves and erases them while join_lines
    // still needs the original text to choose the endings.
    for (std::string_view line : split_lines(*original)) lines.emplace_back(line);
    if (auto refused = apply_hunks(lines, std::move(hunks))) {
        return ToolOutput::error(fmt::format("Failed to apply patch: {}", refused->message));
    }
    base::Result<void> written = replace_file_content(workspace, path, join_lines(lines, *original));
    if (!written) {
        return ToolOutput::error(
            fmt::format("Failed to write patched file {}: {}", path.string(), written.error().message()));
    }
    return ToolOutput::success(fmt::format("Applied {} hunk(s) to {}", hunk_count, path.string()));
}

class PatchTool final : public Tool {
public:
    std::string name() const override { return "patch"; }
    std::string description() const override { return std::string(kPatchToolDescription); }

    nlohmann::json parameters() const override {
        nlohmann::json example = {
            {"file_path", "src/lib.rs"},
            {"diff", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"},
        };
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array({"file_path", "diff"})},
            {"properties",
             {
                 {"file_path",
                  {{"type", "string"},
                   {"description",
                    "Required. Path to the file to patch. Always provide this exact field name: 'file_path'."}}},
                 {"diff", {{"type", "string"}, {"description", "Required. Unified diff content with @@ hunk headers."}}},
             }},
            {"examples", nlohmann::json::array({std::move(example)})},
        };
    }

    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        auto file_path = args.find("file_path");
        if (file_path == args.end() || !file_path->is_string()) {
            co_return ToolOutput::error("file_path parameter is required");
        }
        auto diff = args.find("diff");
        if (diff == args.end() || !diff->is_string()) co_return ToolOutput::error("diff parameter is required");

        base::Result<std::filesystem::path> path =
            common::resolve_path(context.workspace, file_path->get_ref<const std::string&>());
        if (!path) co_return ToolOutput::error(fmt::format("Failed to resolve path: {}", path.error().message()));

        const std::filesystem::path workspace = context.workspace;
        // The job owns copies of the workspace, the path and the diff, so it does not refer to the
        // JSON arguments while it runs on another thread.
        auto job = rt::spawn_blocking([workspace, path = *path, diff = diff->get<std::string>()]() -> ToolOutput {
            try {
                return patch_file(workspace, path, diff);
            } catch (const std::exception&) {
                return ToolOutput::error(fmt::format("Failed to read file {}: background task failed", path.string()));
            }
        });
        co_return co_await std::move(job);
    }
};

}  // namespace

std::shared_ptr<Tool> make_patch_tool() { return std::make_shared<PatchTool>(); }

}  // namespace zelvor::core::tools::builtin
