#include "core/git/git.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/process/process.h"
#include "base/rt/mutex.h"
#include "base/util/utf8.h"

namespace zelvor::core::git {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::process::Command;
using base::process::Stdio;

constexpr std::string_view kLogTarget = "zelvor_code_core::git";
// The availability check only asks for the version; it gets far less time than a real command.
constexpr std::chrono::seconds kProbeTimeout{30};

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// `text` cut at its first `max_parts - 1` occurrences of `sep`; the last part keeps the rest.
std::vector<std::string_view> split_at_most(std::string_view text, char sep, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        const std::size_t at = text.find(sep);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.push_back(text);
    return parts;
}

// A command that changes the repository failed: "{prefix}{stderr}", naming the exit when git
// said nothing, so a failure never reads as an empty message.
Error command_failed(std::string_view prefix, const GitOutput& out) {
    if (!trim(out.stderr_text).empty()) return Error(fmt::format("{}{}", prefix, out.stderr_text));
    if (!trim(out.stdout_text).empty()) return Error(fmt::format("{}{}", prefix, out.stdout_text));
    return Error(fmt::format("{}git failed without a message", prefix));
}

// Settings under which the repository's configuration cannot make git start a program. Command-line
// configuration outranks every configuration file, and git hands it on to the git processes it
// starts itself.
const ConfigOverrides& program_free_settings() {
    static const ConfigOverrides settings = {
        {"core.fsmonitor", "false"},
        {"core.hooksPath", "/dev/null"},   // no directory there: no hook of any name
        {"log.showSignature", "false"},    // verifying a signature runs gpg.program
        {"protocol.allow", "never"},       // no transport: no ssh, credential helper or remote helper
        {"credential.helper", ""},         // an empty value empties the list
        {"core.askPass", ""},
        {"core.editor", ":"},              // ":" is git's own "no editor"
        {"sequence.editor", ":"},
        {"core.pager", "cat"},             // "cat" is git's own "no pager"
        // A submodule is a repository of its own, with a configuration this process never reads, so git
        // must not start git in one: no recursion, submodule diffs as commit ids, and no look at what is
        // changed inside a submodule's files (only at the commit it is on).
        {"submodule.recurse", "false"},
        {"diff.submodule", "short"},
        {"diff.ignoreSubmodules", "dirty"},
    };
    return settings;
}

// Passes `settings` as command-line configuration through the environment (GIT_CONFIG_COUNT and
// its pairs), after any such pairs the environment already holds, so keys of any spelling survive.
void add_config(Command& command, const ConfigOverrides& settings) {
    std::size_t inherited = 0;
    if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
        std::from_chars(count, count + std::char_traits<char>::length(count), inherited);
    }
    std::size_t index = inherited;
    for (const auto& [key, value] : settings) {
        command.env(fmt::format("GIT_CONFIG_KEY_{}", index), key);
        command.env(fmt::format("GIT_CONFIG_VALUE_{}", index), value);
        ++index;
    }
    command.env("GIT_CONFIG_COUNT", std::to_string(index));
}

// The environment's own say over programs, which outranks the configuration.
void add_program_free_env(Command& command) {
    command.env("GIT_TERMINAL_PROMPT", "0")
        .env("GIT_ASKPASS", "")
        .env("GIT_EDITOR", ":")
        .env("GIT_SEQUENCE_EDITOR", ":")
        .env("GIT_PAGER", "cat")
        .env_remove("GIT_EXTERNAL_DIFF")
        .env_remove("GIT_SSH")
        .env_remove("GIT_SSH_COMMAND");
}

// Marks the error of a git that could not be started at all (not there any more, say).
struct NotStarted {};

rt::Task<bool> version_answers(std::string program) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command command(program);
    command.arg("--version").env("GIT_TERMINAL_PROMPT", "0").stdout_mode(Stdio::null).stderr_mode(Stdio::null);
    Result<base::process::Child> child = command.spawn(executor);
    if (!child) co_return false;
    Result<base::process::ExitStatus> status = co_await child->wait_with_timeout(kProbeTimeout);
    co_return status && status->success();
}

}  // namespace

// ---- finding git --------------------------------------------------------------------------------

struct GitLocator::State {
    std::string probe_program;
    InstallPlan plan;
    mutable std::mutex mutex;
    std::optional<std::string> found;
    // Serialises the check and the installation, so two calls never unpack into one directory at once.
    rt::Mutex resolving;

    std::optional<std::string> known() const {
        std::lock_guard lock(mutex);
        return found;
    }
    void set(std::string program) {
        std::lock_guard lock(mutex);
        if (!found) found = std::move(program);
    }
    void forget(const std::string& program) {
        std::lock_guard lock(mutex);
        if (found == program) found.reset();
    }
};

GitLocator::GitLocator(std::string probe_program, InstallPlan plan) : state_(std::make_shared<State>()) {
    state_->probe_program = std::move(probe_program);
    state_->plan = std::move(plan);
}

GitLocator::~GitLocator() = default;

std::optional<std::string> GitLocator::known_program() const { return state_->known(); }

void GitLocator::forget(const std::string& program) { state_->forget(program); }

rt::Task<Result<std::string>> GitLocator::program() {
    std::shared_ptr<State> state = state_;
    if (std::optional<std::string> known = state->known()) co_return std::move(*known);
    rt::MutexGuard guard = co_await state->resolving.lock();
    if (std::optional<std::string> known = state->known()) co_return std::move(*known);
    if (co_await version_answers(state->probe_program)) {
        state->set(state->probe_program);
        co_return state->probe_program;
    }
    Result<fs::path> installed = co_await install_git(state->plan);
    if (!installed) co_return std::move(installed).error();
    base::log::info(kLogTarget, "Using the git installed at {}", installed->string());
    state->set(installed->string());
    co_return installed->string();
}

GitLocator& default_git_locator() {
    static GitLocator* locator = new GitLocator("git", default_install_plan());  // lives as long as the process
    return *locator;
}

// ---- running git --------------------------------------------------------------------------------

rt::Task<Result<GitOutput>> run_git_program(std::string program, fs::path workspace, std::vector<std::string> args,
                                            std::chrono::milliseconds timeout, ConfigOverrides extra) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command command(program);
    command.args({"-C", workspace.string()}).args(args).stdin_mode(Stdio::null).stdout_mode(Stdio::piped).stderr_mode(
        Stdio::piped);
    add_program_free_env(command);
    ConfigOverrides settings = program_free_settings();
    settings.insert(settings.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    add_config(command, settings);
    Result<base::process::Child> child = command.spawn(executor);
    if (!child) co_return Error::with_payload(NotStarted{}, fmt::format("Failed to execute git: {}", child.error().message()));
    base::process::OutputOptions options;
    options.max_bytes = kGitOutputCap;
    options.timeout = timeout;
    Result<base::process::Output> out = co_await child->output(options);
    if (!out) co_return Error(fmt::format("Failed to execute git: {}", out.error().message()));
    if (out->timed_out) {
        const auto ms = timeout.count();
        const std::string limit = ms % 1000 == 0 ? fmt::format("{} seconds", ms / 1000) : fmt::format("{} ms", ms);
        co_return Error::timed_out(fmt::format("git {} did not finish within {} and was stopped",
                                               args.empty() ? std::string() : args.front(), limit));
    }
    GitOutput result;
    result.stdout_text = base::util::decode_utf8_lossy(out->out);
    result.stderr_text = base::util::decode_utf8_lossy(out->err);
    result.success = out->status.success();
    result.stdout_bytes = out->out_total;
    co_return result;
}

namespace {

// The keys of a "git config -z --show-scope --get-regexp" listing (entries "scope\0key\nvalue\0"),
// with their scopes; the key's subsection may hold any character.
std::vector<std::pair<std::string_view, std::string_view>> scoped_keys(std::string_view listing) {
    std::vector<std::pair<std::string_view, std::string_view>> keys;
    while (!listing.empty()) {
        const std::size_t scope_end = listing.find('\0');
        if (scope_end == std::string_view::npos) break;
        const std::string_view scope = listing.substr(0, scope_end);
        listing.remove_prefix(scope_end + 1);
        const std::size_t entry_end = listing.find('\0');
        const std::string_view entry = listing.substr(0, entry_end);
        listing.remove_prefix(entry_end == std::string_view::npos ? listing.size() : entry_end + 1);
        keys.emplace_back(scope, entry.substr(0, entry.find('\n')));
    }
    return keys;
}

std::vector<std::string_view> listed_keys(std::string_view listing) {
    std::vector<std::string_view> keys;
    for (const auto& [scope, key] : scoped_keys(listing)) keys.push_back(key);
    return keys;
}

}  // namespace

ConfigOverrides repository_filter_overrides(std::string_view listing) {
    std::vector<std::string> drivers;
    for (const auto& [scope, key] : scoped_keys(listing)) {
        if (scope != "local" && scope != "worktree") continue;  // the user's and the system's own stay
        constexpr std::string_view kPrefix = "filter.";
        const std::size_t last_dot = key.rfind('.');
        if (!key.starts_with(kPrefix) || last_dot == std::string_view::npos || last_dot < kPrefix.size()) continue;
        std::string name(key.substr(kPrefix.size(), last_dot - kPrefix.size()));
        if (std::find(drivers.begin(), drivers.end(), name) == drivers.end()) drivers.push_back(std::move(name));
    }
    ConfigOverrides overrides;
    for (const std::string& name : drivers) {
        // An empty command is no filter; not required, so files pass through unfiltered.
        for (std::string_view command : {"clean", "smudge", "process"}) {
            overrides.emplace_back(fmt::format("filter.{}.{}", name, command), "");
        }
        overrides.emplace_back(fmt::format("filter.{}.required", name), "false");
    }
    return overrides;
}

ConfigOverrides submodule_overrides(std::string_view listing) {
    std::vector<std::string> names;
    for (std::string_view key : listed_keys(listing)) {
        constexpr std::string_view kPrefix = "submodule.";
        const std::size_t last_dot = key.rfind('.');
        if (!key.starts_with(kPrefix) || last_dot == std::string_view::npos || last_dot <= kPrefix.size()) continue;
        std::string name(key.substr(kPrefix.size(), last_dot - kPrefix.size()));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    ConfigOverrides overrides;
    // Outranks the submodule's own "ignore" in .gitmodules or the configuration, which would have git
    // look into the submodule's files with git started there.
    for (const std::string& name : names) overrides.emplace_back(fmt::format("submodule.{}.ignore", name), "dirty");
    return overrides;
}

namespace {

// The top of the work tree `workspace` lies in: the nearest directory holding a ".git"; nullopt in a
// bare repository or outside any.
std::optional<fs::path> work_tree_top(const fs::path& workspace) {
    std::error_code ec;
    for (fs::path dir = fs::absolute(workspace, ec).lexically_normal(); !ec; dir = dir.parent_path()) {
        if (fs::exists(dir / ".git", ec)) return dir;
        if (!dir.has_relative_path()) break;
    }
    return std::nullopt;
}

// The settings read from the repository for one command: its own filter drivers unset, and every
// submodule it names (in its configuration or its .gitmodules) kept from git looking inside.
rt::Task<Result<ConfigOverrides>> repository_overrides(const std::string& program, const fs::path& workspace) {
    std::vector<std::string> list_args = {"config", "-z", "--show-scope", "--get-regexp", "^(filter|submodule)\\."};
    Result<GitOutput> listed = co_await run_git_program(program, workspace, std::move(list_args));
    if (!listed) co_return std::move(listed).error();
    // Exit 1: no such keys.
    ConfigOverrides overrides = repository_filter_overrides(listed->stdout_text);
    ConfigOverrides submodules = submodule_overrides(listed->stdout_text);
    std::error_code ec;
    if (std::optional<fs::path> top = work_tree_top(workspace); top && fs::is_regular_file(*top / ".gitmodules", ec)) {
        std::vector<std::string> module_args = {"config", "-z", "--show-scope", "--file", (*top / ".gitmodules").string(),
                                                "--get-regexp", "^submodule\\."};
        Result<GitOutput> modules = co_await run_git_program(program, workspace, std::move(module_args));
        if (!modules) co_return std::move(modules).error();
        for (auto& setting : submodule_overrides(modules->stdout_text)) {
            if (std::find(submodules.begin(), submodules.end(), setting) == submodules.end()) {
                submodules.push_back(std::move(setting));
            }
        }
    }
    overrides.insert(overrides.end(), std::make_move_iterator(submodules.begin()),
                     std::make_move_iterator(submodules.end()));
    co_return overrides;
}

}  // namespace

rt::Task<Result<GitOutput>> run_git_with(GitLocator& locator, fs::path workspace, std::vector<std::string> args) {
    Result<std::string> program = co_await locator.program();
    if (!program) co_return std::move(program).error();
    // Read afresh for every command: the workspace, and with it the configuration, may change between two.
    Result<ConfigOverrides> overrides = co_await repository_overrides(*program, workspace);
    if (!overrides && overrides.error().find<NotStarted>()) {
        // The git found earlier cannot be started any more (the search path changed, or it was
        // removed): find one again, so that "not installed" is said when there is none.
        locator.forget(*program);
        program = co_await locator.program();
        if (!program) co_return std::move(program).error();
        overrides = co_await repository_overrides(*program, workspace);
    }
    if (!overrides) co_return std::move(overrides).error();
    co_return co_await run_git_program(std::move(*program), std::move(workspace), std::move(args), kGitTimeout,
                                       std::move(*overrides));
}

rt::Task<Result<GitOutput>> run_git(fs::path workspace, std::vector<std::string> args) {
    co_return co_await run_git_with(default_git_locator(), std::move(workspace), std::move(args));
}

rt::Task<Result<bool>> check_git_repo(fs::path workspace) {
    std::vector<std::string> args = {"rev-parse", "--git-dir"};
    Result<GitOutput> out = co_await run_git(std::move(workspace), std::move(args));
    if (!out) co_return std::move(out).error();
    co_return out->success;
}

rt::Task<bool> is_git_repo(fs::path workspace) {
    Result<bool> repo = co_await check_git_repo(std::move(workspace));
    co_return repo && *repo;
}

// ---- queries and changes ------------------------------------------------------------------------

rt::Task<Result<RepoStatus>> get_status(fs::path workspace) {
    RepoStatus status;
    std::vector<std::string> head_args = {"rev-parse", "--abbrev-ref", "HEAD"};
    Result<GitOutput> head_r = co_await run_git(workspace, std::move(head_args));
    if (!head_r) co_return std::move(head_r).error();
    GitOutput head = std::move(*head_r);
    status.branch = head.success ? std::string(trim(head.stdout_text)) : "(detached)";

    std::vector<std::string> log_args = {"log", "--oneline", "-1", "--no-decorate"};
    Result<GitOutput> last_r = co_await run_git(workspace, std::move(log_args));
    if (!last_r) co_return std::move(last_r).error();
    GitOutput last = std::move(*last_r);
    status.commit = std::string(trim(last.stdout_text));

    std::vector<std::string> dir_args = {"rev-parse", "--git-dir"};
    Result<GitOutput> git_dir_r = co_await run_git(workspace, std::move(dir_args));
    if (!git_dir_r) co_return std::move(git_dir_r).error();
    GitOutput git_dir = std::move(*git_dir_r);
    status.is_worktree = trim(git_dir.stdout_text).find(".git/worktrees") != std::string_view::npos;

    std::vector<std::string> porcelain_args = {"status", "--porcelain", "--short", "--ignore-submodules=dirty"};
    Result<GitOutput> changes_r = co_await run_git(workspace, std::move(porcelain_args));
    if (!changes_r) co_return std::move(changes_r).error();
    GitOutput changes = std::move(*changes_r);
    // A repository without a work tree (a bare one) has no status: git says why, and nothing is clean.
    if (!changes.success) {
        if (!trim(changes.stderr_text).empty()) co_return Error(std::string(trim(changes.stderr_text)));
        co_return command_failed("", changes);
    }
    for (std::string_view line : split_lines(changes.stdout_text)) {
        if (!line.empty()) ++status.dirty_count;
    }
    status.is_dirty = status.dirty_count > 0;
    co_return status;
}

rt::Task<Result<std::vector<CommitInfo>>> get_log(fs::path workspace, std::uint64_t count) {
    std::vector<std::string> args = {"log", "--format=%H|%s|%an|%ad", "--date=format:%Y-%m-%d %H:%M",
                                     fmt::format("-{}", count)};
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    co_return parse_log(out.stdout_text);
}

rt::Task<Result<DiffText>> get_diff(fs::path workspace, std::optional<std::string> target) {
    // Diff drivers and text conversions are commands the repository's attributes and configuration name.
    std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
                                     "--submodule=short", target ? *target : std::string("--stat")};
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    co_return DiffText{std::move(out.stdout_text), out.stdout_bytes};
}

rt::Task<Result<std::vector<BranchInfo>>> list_branches(fs::path workspace) {
    std::vector<std::string> args = {"branch"};
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    co_return parse_branches(out.stdout_text);
}

rt::Task<Result<void>> create_branch(fs::path workspace, std::string name, std::string start_point) {
    std::vector<std::string> args = {"checkout", "-b", std::move(name), std::move(start_point)};
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    co_return branch_creation_result(out);
}

Result<void> branch_creation_result(const GitOutput& out) {
    if (!out.success) return command_failed("Failed to create branch: ", out);
    return base::ok();
}

rt::Task<Result<std::vector<StashInfo>>> list_stashes(fs::path workspace) {
    std::vector<std::string> args = {"stash", "list", "--format=%H|%gd|%s"};
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    co_return parse_stashes(out.stdout_text);
}

rt::Task<Result<StashOutcome>> stash(fs::path workspace, std::optional<std::string> message, bool include_untracked) {
    // git exits 0 both when it stashed and when there was nothing to save; the stash ref tells them apart.
    std::vector<std::string> top_args = {"rev-parse", "--quiet", "--verify", "refs/stash"};
    Result<GitOutput> before_r = co_await run_git(workspace, top_args);
    if (!before_r) co_return std::move(before_r).error();
    GitOutput before = std::move(*before_r);
    std::vector<std::string> args = {"stash", "push"};
    if (include_untracked) args.emplace_back("-u");
    if (message) {
        args.emplace_back("-m");
        args.push_back(std::move(*message));
    }
    Result<GitOutput> out_r = co_await run_git(workspace, std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    if (!out.success) co_return command_failed("Failed to stash: ", out);
    Result<GitOutput> after_r = co_await run_git(std::move(workspace), std::move(top_args));
    if (!after_r) co_return std::move(after_r).error();
    GitOutput after = std::move(*after_r);
    const bool changed = after.success && (!before.success || trim(before.stdout_text) != trim(after.stdout_text));
    co_return changed ? StashOutcome::created : StashOutcome::nothing_to_save;
}

rt::Task<Result<std::vector<WorktreeInfo>>> list_worktrees(fs::path workspace) {
    std::vector<std::string> args = {"worktree", "list", "--porcelain"};
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    co_return parse_worktrees(out.stdout_text);
}

rt::Task<Result<void>> create_worktree(fs::path workspace, std::string branch, fs::path path, bool new_branch) {
    std::vector<std::string> args = {"worktree", "add"};
    if (new_branch) {
        args.insert(args.end(), {"-b", branch, path.string()});
    } else {
        args.insert(args.end(), {path.string(), branch});
    }
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    if (!out.success) co_return Error(fmt::format("Failed to create worktree: {}", out.stderr_text));
    co_return base::ok();
}

rt::Task<Result<void>> remove_worktree(fs::path workspace, std::string path, bool force) {
    std::vector<std::string> args = {"worktree", "remove"};
    if (force) args.emplace_back("--force");
    args.push_back(std::move(path));
    Result<GitOutput> out_r = co_await run_git(std::move(workspace), std::move(args));
    if (!out_r) co_return std::move(out_r).error();
    GitOutput out = std::move(*out_r);
    if (!out.success) co_return Error(fmt::format("Failed to remove worktree: {}", out.stderr_text));
    co_return base::ok();
}

// ---- parsers ------------------------------------------------------------------------------------

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<CommitInfo> parse_log(std::string_view text) {
    std::vector<CommitInfo> commits;
    for (std::string_view line : split_lines(text)) {
        std::vector<std::string_view> parts = split_at_most(line, '|', 4);
        if (parts.size() < 4) continue;
        commits.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3])});
    }
    return commits;
}

std::vector<BranchInfo> parse_branches(std::string_view text) {
    std::vector<BranchInfo> branches;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        BranchInfo branch;
        branch.is_current = line.starts_with('*');
        const std::size_t start = line.find_first_not_of("* ");
        branch.name = start == std::string_view::npos ? std::string() : std::string(line.substr(start));
        branches.push_back(std::move(branch));
    }
    return branches;
}

std::vector<StashInfo> parse_stashes(std::string_view text) {
    std::vector<StashInfo> stashes;
    for (std::string_view line : split_lines(text)) {
        std::vector<std::string_view> parts = split_at_most(line, '|', 3);
        if (parts.size() < 3) continue;
        StashInfo info;
        const std::string_view selector = parts[1];
        const std::size_t open = selector.find('{');
        const std::size_t close = open == std::string_view::npos ? open : selector.find('}', open);
        if (close != std::string_view::npos) {
            const std::string_view digits = selector.substr(open + 1, close - open - 1);
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc() && end == digits.data() + digits.size()) info.index = n;
        }
        info.message = std::string(parts[2]);
        stashes.push_back(std::move(info));
    }
    return stashes;
}

std::vector<WorktreeInfo> parse_worktrees(std::string_view text) {
    std::vector<WorktreeInfo> worktrees;
    WorktreeInfo current;
    for (std::string_view line : split_lines(text)) {
        if (line.starts_with("worktree ")) {
            if (!current.path.empty()) worktrees.push_back(std::move(current));
            current = WorktreeInfo{};
            current.path = std::string(line.substr(9));
        } else if (line.starts_with("branch refs/heads/")) {
            current.branch = std::string(line.substr(18));
        } else if (line == "bare") {
            current.is_bare = true;
        } else if (line == "detached") {
            current.is_detached = true;
        }
    }
    if (!current.path.empty()) worktrees.push_back(std::move(current));
    return worktrees;
}

}  // namespace zelvor::core::git
