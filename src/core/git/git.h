// core/git — running the git executable on a workspace and reading its answers.
// Owns: run_git (one git command as a child process: argument vector, no shell, closed stdin,
//       GIT_TERMINAL_PROMPT=0, a time-out), the repository queries and changes the git tool uses,
//       the parsers of git's list output, and finding (or installing, see install.h) the git to run.
// Not here: the git tool's arguments and texts (core/tools/builtin/git_tool.h).
// Uses: base/process, base/rt, base/util.
//
// Every command starts "git -C <workspace> <args...>". A command waits for git without holding a
// runtime thread, and one that runs past its time-out has its whole process group killed, so a
// git stuck on a credential prompt or a hung remote cannot pin the caller.
//
// Whoever can write the workspace can write the repository's configuration, so no command lets that
// configuration start a program: every command runs with fsmonitor and hooks off, no signature
// checks in log, no transports (so no credential helper, askpass or ssh), no editor and no pager,
// and run_git also leaves unset the clean, smudge and process filters that the repository's own
// configuration defines (filters of the user's and the system's configuration still apply). The
// diff operation adds --no-ext-diff and --no-textconv.
// A submodule's configuration is never read here, so git never starts git inside one: no command
// recurses into submodules, diffs show a submodule as the commit it is on, and neither status nor
// diff looks at changes inside a submodule's files (every submodule the repository names has its
// "ignore" set to "dirty" for the command, over whatever .gitmodules says).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/git/install.h"

namespace zelvor::core::git {

// Generous on purpose: a status or log of a very large repository may take a while.
inline constexpr std::chrono::seconds kGitTimeout{300};

// Bytes of each output stream kept per command; the rest is read and counted, not kept.
inline constexpr std::size_t kGitOutputCap = 8 * 1024 * 1024;

// Configuration given to one command on top of the fixed settings above (key, value).
using ConfigOverrides = std::vector<std::pair<std::string, std::string>>;

// One git command's result. Streams are decoded as UTF-8, invalid sequences replaced. A non-zero
// exit (or a signal) is `success == false`, not an error.
struct GitOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool success = false;
    // What git wrote to standard output in all; more than stdout_text holds when it passed
    // kGitOutputCap (the text then ends at the cap, possibly inside a character).
    std::uint64_t stdout_bytes = 0;

    bool stdout_cut() const { return stdout_bytes > stdout_text.size(); }
};

// A diff's text and how much git wrote in all.
struct DiffText {
    std::string text;
    std::uint64_t total_bytes = 0;  // more than text.size() when the output was cut at kGitOutputCap

    bool cut() const { return total_bytes > text.size(); }
};

struct RepoStatus {
    std::string branch;  // "(detached)" when HEAD cannot be named, "HEAD" on a detached HEAD
    std::string commit;  // abbreviated hash and subject of the last commit; empty without commits
    bool is_worktree = false;  // a linked worktree
    std::uint64_t dirty_count = 0;
    bool is_dirty = false;
};

struct CommitInfo {
    std::string hash;
    std::string subject;
    std::string author;
    std::string date;  // "%Y-%m-%d %H:%M"
};

struct BranchInfo {
    std::string name;
    bool is_current = false;
};

struct StashInfo {
    std::uint64_t index = 0;  // N of stash@{N}
    std::string message;
};

struct WorktreeInfo {
    std::string path;
    std::string branch;  // short name; empty when the worktree has none
    bool is_bare = false;
    bool is_detached = false;
};

// What a stash push did.
enum class StashOutcome { created, nothing_to_save };

// Decides once per process which git to run: "git" from the search path when it answers
// "--version", else the installed copy (installing it when a verified build exists). Until that
// succeeds every call checks again, and so does the next call after forget(). Thread-safe.
class GitLocator {
public:
    GitLocator(std::string probe_program, InstallPlan plan);
    ~GitLocator();
    GitLocator(const GitLocator&) = delete;
    GitLocator& operator=(const GitLocator&) = delete;

    // The program to start for git, or why none can run.
    rt::Task<base::Result<std::string>> program();
    // The program once found; nullopt while still unknown.
    std::optional<std::string> known_program() const;
    // Drops `program` when it is the one found (it could not be started), so the next call looks again.
    void forget(const std::string& program);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide locator: "git" from the search path, the default install plan of this host.
GitLocator& default_git_locator();

// Runs `program -C <workspace> <args...>` with the fixed settings that keep programs from starting
// (and `extra` on top) and collects its output. Errors: "Failed to execute git: {}" when it cannot
// start; a timed_out error when it runs past `timeout`.
rt::Task<base::Result<GitOutput>> run_git_program(std::string program, std::filesystem::path workspace,
                                                  std::vector<std::string> args,
                                                  std::chrono::milliseconds timeout = kGitTimeout,
                                                  ConfigOverrides extra = {});

// The overrides that leave unset every filter driver the repository's own configuration (its
// config file, the files that includes, a worktree's config) defines, read from
// "git config --show-scope" output (NUL-separated, as -z writes it).
ConfigOverrides repository_filter_overrides(std::string_view config_listing);

// `submodule.<name>.ignore=dirty` for every submodule named in a "git config -z --show-scope
// --get-regexp" listing (of the repository's configuration or of its .gitmodules).
ConfigOverrides submodule_overrides(std::string_view config_listing);

// Runs git through `locator`: its error when no git can run (a git found earlier that cannot be
// started any more is looked for again first); otherwise reads which filters and submodules the
// repository names and runs the command as run_git_program with the filters unset and the
// submodules' "ignore" set to "dirty".
rt::Task<base::Result<GitOutput>> run_git_with(GitLocator& locator, std::filesystem::path workspace,
                                               std::vector<std::string> args);
// run_git_with on the default locator.
rt::Task<base::Result<GitOutput>> run_git(std::filesystem::path workspace, std::vector<std::string> args);

// Whether "rev-parse --git-dir" succeeds in `workspace`; an error when no git can run.
rt::Task<base::Result<bool>> check_git_repo(std::filesystem::path workspace);
// True only when git runs and "rev-parse --git-dir" succeeds in `workspace`. Never fails.
rt::Task<bool> is_git_repo(std::filesystem::path workspace);

rt::Task<base::Result<RepoStatus>> get_status(std::filesystem::path workspace);
// Newest first; count 0 gives none.
rt::Task<base::Result<std::vector<CommitInfo>>> get_log(std::filesystem::path workspace, std::uint64_t count);
// "diff --no-ext-diff --no-textconv --ignore-submodules=dirty --submodule=short <target>", or
// "... --stat" without a target; git's output whatever its exit status.
rt::Task<base::Result<DiffText>> get_diff(std::filesystem::path workspace, std::optional<std::string> target);
rt::Task<base::Result<std::vector<BranchInfo>>> list_branches(std::filesystem::path workspace);
// "checkout -b <name> <start_point>". Any failure is "Failed to create branch: {stderr}".
rt::Task<base::Result<void>> create_branch(std::filesystem::path workspace, std::string name, std::string start_point);
rt::Task<base::Result<std::vector<StashInfo>>> list_stashes(std::filesystem::path workspace);
// "stash push [-u] [-m <message>]"; says whether anything was stashed. A failure is
// "Failed to stash: {reason}", git's reason taken from standard error, else standard output.
rt::Task<base::Result<StashOutcome>> stash(std::filesystem::path workspace, std::optional<std::string> message,
                                           bool include_untracked);
rt::Task<base::Result<std::vector<WorktreeInfo>>> list_worktrees(std::filesystem::path workspace);
rt::Task<base::Result<void>> create_worktree(std::filesystem::path workspace, std::string branch,
                                             std::filesystem::path path, bool new_branch);
rt::Task<base::Result<void>> remove_worktree(std::filesystem::path workspace, std::string path, bool force);

// How "checkout -b" ended: any failed exit is an error, "Failed to create branch: {stderr}", naming
// git's other output or the bare failure when git wrote nothing to standard error.
base::Result<void> branch_creation_result(const GitOutput& out);

// Parsers of git's list output. Lines split at "\n", a "\r" before it dropped, no final empty line.
std::vector<std::string_view> split_lines(std::string_view text);
std::vector<CommitInfo> parse_log(std::string_view text);        // "%H|%s|%an|%ad" lines
std::vector<BranchInfo> parse_branches(std::string_view text);   // "git branch" lines
std::vector<StashInfo> parse_stashes(std::string_view text);     // "%H|%gd|%s" lines
std::vector<WorktreeInfo> parse_worktrees(std::string_view text);  // "worktree list --porcelain"

}  // namespace zelvor::core::git
