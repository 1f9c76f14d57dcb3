/*
 * Runs a fixed set of git operations on the workspace and turns the answers into text for the
 * model, in many cases with JSON metadata. execute reads the command, makes sure the workspace is
 * a repository, and awaits the one run_ coroutine for that command. Names, refs and paths
 * beginning with a dash are refused before they reach git, and worktree paths must also pass
 * inside_workspace. An operation that git turns down becomes a ToolOutput error, while an Error
 * from run_git itself is passed on as it is.
 */
#include "core/tools/builtin/git_tool.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/util/utf8.h"
#include "common/workspace_path.h"
#include "core/git/git.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using Json = nlohmann::json;

constexpr std::string_view kGitToolDescription =
    "Execute Git operations using the system git command. Supports: status, log, branch, checkout, diff, stash, "
    "remote, and worktree management. Auto-installs git if not available.";

// Used when the call gives no usable max_count. The schema text names the same number and has to
// follow a change here.
constexpr std::uint64_t kDefaultLogCount = 10;

// Empty text counts as blank too, since the search then finds nothing. Callers use it to tell
// whether git printed anything worth showing.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// git would read such a value as an option of its own.
std::optional<ToolOutput> refuse_option_like(std::string_view parameter, std::string_view value) {
    // nullopt means the value may be used. Only the first character matters: "-f" is refused,
    // "feature-x" passes. A refusal is a finished ToolOutput that the caller returns as it stands.
    if (!value.starts_with('-')) return std::nullopt;
    return ToolOutput::error(fmt::format("Invalid {}: a value beginning with \"-\" is not allowed: {}", parameter, value));
}

// One flat list of parameters serves all commands, so only "command" is marked as required. What a
// single command needs, such as ref for checkout, is checked in its run_ function.
Json git_schema() {
    auto prop = [](std::string_view type, std::string_view description) {
        return Json{{"type", type}, {"description", description}};
    };
    Json command = prop("string", "Required. Git command to execute.");
    // The same eight names stand in the comparisons in execute and in its message for an unknown
    // command. A new command has to be added in all three places.
    command["enum"] = {"status", "log", "branch", "checkout", "diff", "stash", "remote", "worktree"};
    Json properties = {
        {"base", prop("string", "Base ref for new branch (default HEAD).")},
        {"command", command},
        {"force", prop("boolean", "Force checkout/create even if it loses changes.")},
        {"include_untracked", prop("boolean", "Include untracked files in stash (default false).")},
        {"max_count", prop("integer", "Maximum number of log entries to show (default 10).")},
        {"message", prop("string", "Message for stash.")},
        {"name", prop("string", "Branch name for branch/checkout/worktree operations.")},
        {"new_branch", prop("boolean", "Create a new branch for worktree (default true).")},
        {"path", prop("string", "Path for worktree operations.")},
        {"ref", prop("string", "Reference (branch, tag, commit) for checkout.")},
        {"remote_name", prop("string", "Remote name (default 'origin').")},
        {"target", prop("string", "Target ref for diff (e.g., HEAD~1, main). If omitted, diffs working tree.")},
    };
    Json examples = Json::array({
        {{"command", "status"}},
        {{"command", "log"}, {"max_count", 5}},
        {{"command", "branch"}},
        {{"command", "branch"}, {"name", "feature-x"}},
        {{"command", "checkout"}, {"ref", "feature-x"}},
        {{"command", "diff"}},
        {{"command", "diff"}, {"target", "HEAD~1"}},
        {{"command", "stash"}},
        {{"command", "stash"}, {"message", "WIP: work in progress"}},
        {{"command", "remote"}},
        {{"command", "worktree"}, {"subcommand", "list"}},
    });
    return Json{{"additionalProperties", false},
                {"examples", std::move(examples)},
                {"properties", std::move(properties)},
                {"required", {"command"}},
                {"type", "object"}};
}

// The path is taken by value because a coroutine keeps its parameters in its frame while
// suspended. A reference would depend on an object of the caller.
rt::Task<Result<ToolOutput>> run_status(fs::path ws) {
    Result<git::RepoStatus> status = co_await git::get_status(ws);
    if (!status) co_return ToolOutput::error(fmt::format("Failed to get status: {}", status.error().message()));
    const std::string state = status->is_dirty ? fmt::format("{} uncommitted change(s)", status->dirty_count) : "clean";
    std::string text = fmt::format("Workspace: {}\nBranch:    {}\nCommit:    {}\nStatus:    {}\nWorktree:  {}",
                                   ws.string(), status->branch, status->commit, state,
                                   status->is_worktree ? "yes (linked)" : "no (main)");
    Json metadata = {{"branch", status->branch},
                     {"is_worktree", status->is_worktree},
                     {"dirty_count", status->dirty_count},
                     {"is_dirty", status->is_dirty}};
    co_return ToolOutput::success(std::move(text)).with_metadata(std::move(metadata));
}

// args is only a reference, so the JSON has to outlive the task. That holds because execute awaits
// the task in the same expression that creates it. The other run_ functions that take args rely on
// this too.
rt::Task<Result<ToolOutput>> run_log(const Json& args, fs::path ws) {
    const std::uint64_t count = count_arg(args, "max_count").value_or(kDefaultLogCount);
    Result<std::vector<git::CommitInfo>> log = co_await git::get_log(ws, count);
    if (!log) co_return ToolOutput::error(fmt::format("Failed to get log: {}", log.error().message()));
    // A history without commits is a normal answer, not a failure.
    if (log->empty()) co_return ToolOutput::success("No commits found.");
    std::string joined;
    for (const git::CommitInfo& c : *log) {
        if (!joined.empty()) joined += "\n\n";
        // Shows seven characters of the hash. substr stops at the end of the text, so a shorter or
        // empty hash is shown as it is.
        const std::string_view short_hash = std::string_view(c.hash).substr(0, 7);
        fmt::format_to(std::back_inserter(joined), "{} - {} ({})\n  {}", short_hash, c.author, c.date, c.subject);
    }
    Json metadata = {{"count", log->size()}};
    co_return ToolOutput::success(fmt::format("Commit log ({} entries):\n\n{}", log->size(), joined))
        .with_metadata(std::move(metadata));
}

// The presence of "name" decides between the two uses: with it a branch is created from "base", or
// from HEAD when none is given; without it the branches are listed and "base" is ignored.
rt::Task<Result<ToolOutput>> run_branch(const Json& args, fs::path ws) {
    if (std::optional<std::string> name = string_arg(args, "name")) {
        if (auto refused = refuse_option_like("name", *name)) co_return std::move(*refused);
        const std::string base = string_arg(args, "base").value_or("HEAD");
        if (auto refused = refuse_option_like("base", base)) co_return std::move(*refused);
        Result<void> created = co_await git::create_branch(ws, *name, base);
        if (!created) co_return ToolOutput::error(fmt::format("Failed to create branch: {}", created.error().message()));
        Json metadata = {{"branch", *name}, {"base", base}};
        co_return ToolOutput::success(fmt::format("Created branch: {} (based on {})", *name, base))
            .with_metadata(std::move(metadata));
    }
    Result<std::vector<git::BranchInfo>> branches = co_await git::list_branches(ws);
    if (!branches) co_return ToolOutput::error(fmt::format("Failed to list branches: {}", branches.error().message()));
    if (branches->empty()) co_return ToolOutput::success("No branches found.");
    std::string lines;
    for (const git::BranchInfo& b : *branches) {
        if (!lines.empty()) lines += '\n';
        // Both prefixes are two characters wide, so the names line up under each other.
        lines += b.is_current ? "* " : "  ";
        lines += b.name;
    }
    Json metadata = {{"count", branches->size()}};
    co_return ToolOutput::success(fmt::format("Branches:\n{}", lines)).with_metadata(std::move(metadata));
}

// Runs git twice: rev-parse finds out whether the ref names a commit, and only then does checkout
// touch the working tree.
rt::Task<Result<ToolOutput>> run_checkout(const Json& args, fs::path ws) {
    std::optional<std::string> ref = string_arg(args, "ref");
    if (!ref) co_return ToolOutput::error("ref parameter is required for checkout");
    if (auto refused = refuse_option_like("ref", *ref)) co_return std::move(*refused);
    // Only a commit-ish is checked out: a name that is also (or only) a path must never make git
    // restore that file over its uncommitted changes.
    std::vector<std::string> verify_args = {"rev-parse", "--verify", "--quiet", *ref + "^{commit}"};
    // The suffix ^{commit} makes git follow an annotated tag to its commit and fail for a tree or
    // a blob. With --quiet, git stays silent about a name it cannot verify, so the message for
    // that case is worded here.
    Result<git::GitOutput> verified = co_await git::run_git(ws, std::move(verify_args));
    // Two kinds of failure are kept apart here and below: a Result without a value means there is
    // no git output to look at and goes on as an Error, while success == false means git ran and
    // said no, which the model is told.
    if (!verified) co_return std::move(verified).error();
    if (!verified->success) {
        co_return ToolOutput::error(fmt::format("Failed to checkout: {} is not a branch, tag or commit", *ref));
    }
    std::vector<std::string> checkout_args = {"checkout"};
    if (flag_arg(args, "force")) checkout_args.emplace_back("--force");
    checkout_args.push_back(*ref);
    // Everything after "--" is a path for git, and none follows, so the ref can only be read as a
    // revision. A forced call becomes: git checkout --force feature-x --
    checkout_args.emplace_back("--");
    Result<git::GitOutput> out = co_await git::run_git(ws, std::move(checkout_args));
    if (!out) co_return std::move(out).error();
    if (!out->success) co_return ToolOutput::error(fmt::format("Failed to checkout: {}", out->stderr_text));
    // When git prints something, it goes on a line of its own below the message; blank output adds
    // no empty line.
    const std::string suffix = blank(out->stdout_text) ? std::string() : "\n" + out->stdout_text;
    co_return ToolOutput::success(fmt::format("Checked out: {}{}", *ref, suffix));
}

rt::Task<Result<ToolOutput>> run_diff(const Json& args, fs::path ws) {
    // Stays an optional all the way into get_diff, so that a missing target remains distinct from
    // a given one. Only a given target needs the dash check.
    std::optional<std::string> target = string_arg(args, "target");
    if (target) {
        if (auto refused = refuse_option_like("target", *target)) co_return std::move(*refused);
    }
    Result<git::DiffText> diff = co_await git::get_diff(ws, std::move(target));
    if (!diff) co_return ToolOutput::error(fmt::format("Failed to get diff: {}", diff.error().message()));
    // Three outcomes, tested in this order: nothing to show, the whole diff as it is, or a cut
    // diff with a notice in front.
    if (blank(diff->text)) co_return ToolOutput::success("No changes.");
    if (!diff->cut()) co_return ToolOutput::success(std::move(diff->text));
    // Said first, so that it is seen however much of the output is shown.
    std::string text = fmt::format(
        "[git diff output cut: git wrote {} bytes; only the first {} bytes are kept below, and everything after "
        "byte {} is left out. Diff a narrower target to see the rest.]\n",
        diff->total_bytes, diff->text.size(), diff->text.size());
    text += diff->text;
    ToolOutput cut = ToolOutput::success(std::move(text));
    // Records the full size git wrote, not the size of the shortened text carried in this output.
    cut.source_bytes = diff->total_bytes;
    co_return cut;
}

rt::Task<Result<ToolOutput>> run_stash(const Json& args, fs::path ws) {
    std::optional<std::string> message = string_arg(args, "message");
    const bool include_untracked = flag_arg(args, "include_untracked");
    // Either argument turns the command from listing into saving. {"command": "stash"} alone lists
    // the stashes, and so does include_untracked set to false without a message.
    if (message || include_untracked) {
        Result<git::StashOutcome> stashed = co_await git::stash(ws, std::move(message), include_untracked);
        // The layer's message already reads "Failed to stash: {git's reason}".
        if (!stashed) co_return ToolOutput::error(stashed.error().message());
        // Having nothing to save is reported as a success, since the working tree is already in
        // the state the call asked for.
        if (*stashed == git::StashOutcome::nothing_to_save) co_return ToolOutput::success("No local changes to save");
        co_return ToolOutput::success("Created stash");
    }
    Result<std::vector<git::StashInfo>> stashes = co_await git::list_stashes(ws);
    if (!stashes) co_return ToolOutput::error(fmt::format("Failed to list stashes: {}", stashes.error().message()));
    if (stashes->empty()) co_return ToolOutput::success("No stashes found.");
    std::string lines;
    for (const git::StashInfo& s : *stashes) {
        if (!lines.empty()) lines += '\n';
        fmt::format_to(std::back_inserter(lines), "{}: {}", s.index, s.message);
    }
    Json metadata = {{"count", stashes->size()}};
    co_return ToolOutput::success(fmt::format("Stashes:\n{}", lines)).with_metadata(std::move(metadata));
}

rt::Task<Result<ToolOutput>> run_remote(fs::path ws) {
    // With -v git prints the URLs as well, one line for fetching and one for pushing per remote.
    std::vector<std::string> remote_args = {"remote", "-v"};
    Result<git::GitOutput> out = co_await git::run_git(ws, std::move(remote_args));
    if (!out) co_return std::move(out).error();
    if (out->success && !blank(out->stdout_text)) co_return ToolOutput::success("Remotes:\n" + out->stdout_text);
    co_return ToolOutput::success("No remotes configured.");
}

// Whether `path` (absolute, and perhaps not there yet) lies inside the workspace: the part that exists
// is resolved with its links, the rest must not climb out with "..".
bool inside_workspace(const fs::path& ws, const fs::path& path) {
    std::error_code ec;
    // The workspace is resolved through its links because the other side of the comparison is
    // resolved too. Otherwise a workspace reached through a link would not match its own contents.
    // If it cannot be resolved, the answer is no.
    const fs::path real_ws = fs::canonical(ws, ec);
    if (ec) return false;
    fs::path existing = path.lexically_normal();
    fs::path rest;
    // Climbs until a part exists, collecting the missing names in rest. With only /w/a on disk,
    // /w/a/b/c ends with existing at /w/a and rest holding b and c. symlink_status does not follow
    // a link, so a link to nothing counts as existing; canonical then fails on it and the path is
    // refused.
    while (!fs::exists(fs::symlink_status(existing, ec))) {
        // Ends the climb when only the root, or nothing, is left. Without it the loop could go on
        // forever, as the parent of the root is the root.
        if (!existing.has_relative_path()) return false;
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    // Links in the existing part are followed before the comparison. If /w/a is a link to /x, then
    // /w/a/b is judged as /x/b and lies outside /w.
    const fs::path real = fs::canonical(existing, ec);
    if (ec) return false;
    for (const fs::path& part : rest) {
        if (part == "..") return false;
    }
    return common::path_starts_with((real / rest).lexically_normal(), real_ws);
}

// Gives only the reason; the callers put "Failed to create worktree" or "Failed to remove
// worktree" in front.
std::string outside_workspace(const fs::path& path, const fs::path& ws) {
    return fmt::format("the worktree path {} lies outside the workspace {}; give a path inside it", path.string(),
                       ws.string());
}

// Where "worktree create" puts the worktree without a path: beside the workspace, named
// "{workspace name}-{branch}".
fs::path default_worktree_path(const fs::path& ws, std::string_view branch) {
    // The root directory is its own parent, and a relative path of one name has none. In both
    // cases the workspace path itself serves as the parent.
    const fs::path parent = ws.has_parent_path() && ws.parent_path() != ws ? ws.parent_path() : ws;
    std::string last = base::util::decode_utf8_lossy(ws.filename().string());
    // The last name is empty when the path is a root or ends in a separator.
    if (last.empty()) last = "repo";
    return parent / fmt::format("{}-{}", last, branch);
}

// Chooses by "subcommand", compared exactly, with "list" when it is absent. Creating and removing
// share one order: read the arguments, refuse dashes, check that the path lies inside the
// workspace, and only then let git act.
rt::Task<Result<ToolOutput>> run_worktree(const Json& args, fs::path ws) {
    const std::string subcommand = string_arg(args, "subcommand").value_or("list");
    if (subcommand == "list") {
        Result<std::vector<git::WorktreeInfo>> trees = co_await git::list_worktrees(ws);
        if (!trees) co_return ToolOutput::error(fmt::format("Failed to list worktrees: {}", trees.error().message()));
        if (trees->empty()) co_return ToolOutput::success("No worktrees found.");
        std::string lines;
        for (const git::WorktreeInfo& t : *trees) {
            if (!lines.empty()) lines += '\n';
            lines += "  " + t.path;
            // A branch name is shown only for a tree that is neither bare nor detached. The bare
            // test comes first, so it wins if both flags are set.
            if (t.is_bare) {
                lines += " (bare)";
            } else if (t.is_detached) {
                lines += " (detached)";
            } else {
                lines += fmt::format(" [{}]", t.branch);
            }
        }
        Json metadata = {{"count", trees->size()}};
        co_return ToolOutput::success(fmt::format("Worktrees ({}):\n{}", trees->size(), lines))
            .with_metadata(std::move(metadata));
    }
    if (subcommand == "create") {
        // "name" wins whenever the member exists, even with the wrong type.
        const char* key = args.contains("name") ? "name" : "branch";
        std::optional<std::string> branch = string_arg(args, key);
        if (!branch) co_return ToolOutput::error("branch name is required for worktree create");
        // Passes the key that was actually read, so the message names the parameter the caller
        // used.
        if (auto refused = refuse_option_like(key, *branch)) co_return std::move(*refused);
        // True unless the member is the boolean false: a missing member, null or the string
        // "false" all leave it true. contains has to come first, because operator[] on a const
        // JSON object must not be used with a missing key.
        const bool new_branch = !(args.contains("new_branch") && args["new_branch"].is_boolean() &&
                                  !args["new_branch"].get<bool>());
        std::optional<std::string> path_arg = string_arg(args, "path");
        if (path_arg) {
            if (auto refused = refuse_option_like("path", *path_arg)) co_return std::move(*refused);
        }
        // Joining with an absolute path drops the workspace: /w joined with /x/t gives /x/t, while
        // "t" gives /w/t. The joined path alone therefore proves nothing about its place, and the
        // check below has to follow.
        const fs::path path = path_arg ? ws / fs::path(*path_arg) : default_worktree_path(ws, *branch);
        if (!inside_workspace(ws, path)) {
            co_return ToolOutput::error(fmt::format("Failed to create worktree: {}", outside_workspace(path, ws)));
        }
        Result<void> created = co_await git::create_worktree(ws, *branch, path, new_branch);
        if (!created) co_return ToolOutput::error(fmt::format("Failed to create worktree: {}", created.error().message()));
        Json metadata = {{"path", path.string()}, {"branch", *branch}};
        co_return ToolOutput::success(fmt::format("Created worktree at: {}\nBranch: {}", path.string(), *branch))
            .with_metadata(std::move(metadata));
    }
    if (subcommand == "remove") {
        std::optional<std::string> path = string_arg(args, "path");
        if (!path) co_return ToolOutput::error("path parameter is required for worktree remove");
        if (auto refused = refuse_option_like("path", *path)) co_return std::move(*refused);
        // git resolves the path against the workspace; removing deletes the worktree's files.
        if (!inside_workspace(ws, ws / fs::path(*path))) {
            // Shows the path as the caller wrote it, not joined with the workspace.
            co_return ToolOutput::error(
                fmt::format("Failed to remove worktree: {}", outside_workspace(fs::path(*path), ws)));
        }
        // git receives the caller's own text for the path. "force" is off unless the call sets it.
        Result<void> removed = co_await git::remove_worktree(ws, *path, flag_arg(args, "force"));
        if (!removed) co_return ToolOutput::error(fmt::format("Failed to remove worktree: {}", removed.error().message()));
        co_return ToolOutput::success(fmt::format("Removed worktree at: {}", *path));
    }
    co_return ToolOutput::error(fmt::format("Unknown worktree subcommand: {}. Use: list, create, remove", subcommand));
}

class GitTool final : public Tool {
public:
    std::string name() const override { return "git"; }
    std::string description() const override { return std::string(kGitToolDescription); }
    nlohmann::json parameters() const override { return git_schema(); }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        std::optional<std::string> command = string_arg(args, "command");
        if (!command) co_return ToolOutput::error("command parameter is required");
        // The workspace path is copied once here, and each run_ function receives a copy of its
        // own.
        fs::path ws = context.workspace;
        // Without a git to run, the workspace cannot be judged a repository or not: say what is missing.
        Result<bool> repository = co_await git::check_git_repo(ws);
        if (!repository) co_return ToolOutput::error(repository.error().message());
        // This check precedes the choice of command, so outside a repository even an unknown
        // command gets this message.
        if (!*repository) co_return ToolOutput::error(fmt::format("Not a git repository: {}", ws.string()));
        // Each branch awaits its task on the spot, which keeps args alive for as long as the run_
        // function needs them.
        if (*command == "status") co_return co_await run_status(ws);
        if (*command == "log") co_return co_await run_log(args, ws);
        if (*command == "branch") co_return co_await run_branch(args, ws);
        if (*command == "checkout") co_return co_await run_checkout(args, ws);
        if (*command == "diff") co_return co_await run_diff(args, ws);
        if (*command == "stash") co_return co_await run_stash(args, ws);
        if (*command == "remote") co_return co_await run_remote(ws);
        if (*command == "worktree") co_return co_await run_worktree(args, ws);
        co_return ToolOutput::error(fmt::format(
            "Unknown command: {}. Use: status, log, branch, checkout, diff, stash, remote, worktree", *command));
    }
};

}  // namespace

std::shared_ptr<Tool> make_git_tool() { return std::make_shared<GitTool>(); }

}  // namespace zelvor::core::tools::builtin
