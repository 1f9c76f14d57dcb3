/*
 * Runs a named tool through the registry and adds the steps that must happen around that call. A
 * call made with a caller's context first passes the workspace check and gets the executor's
 * command environment if it brought none; a direct call takes the registry's default context and
 * skips that check. Both then meet in run, which saves the old text of a file about to change,
 * awaits the registry and tags the result with the path. The snapshot has to finish before the
 * tool starts, or the history would hold text the tool had already changed.
 */
#include "core/tools/executor.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/blocking.h"
#include "base/util/utf8.h"
#include "common/workspace_path.h"
#include "core/tools/builtin/register.h"
#include "core/tools/file_io.h"

namespace zelvor::core::tools {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::tools";
// Links followed while resolving one target before giving up (the usual kernel bound).
constexpr int kMaxLinkHops = 40;

// A name outside these two groups gives nullopt, which check_workspace_boundary takes as nothing
// to check and lets pass. A new tool that takes a path must therefore be added here to be covered.
// The views point at string literals, so they outlive the call.
std::optional<std::string_view> checked_argument(std::string_view tool_name) {
    if (tool_name == "read" || tool_name == "write" || tool_name == "edit" || tool_name == "patch") return "file_path";
    if (tool_name == "ls" || tool_name == "grep" || tool_name == "glob") return "path";
    return std::nullopt;
}

bool is_not_found(std::error_code ec) {
    return ec == std::errc::no_such_file_or_directory;
}

// Where the file system would put `target`: the deepest existing entry resolved with links followed
// (a dangling link is followed to where it points, since creating through it would land there), and the
// components below it that do not exist yet appended. Nothing when that cannot be worked out.
std::optional<fs::path> resolve_existing_prefix(fs::path target) {
    // Each pass follows at most one dangling link and then resolves the new target from scratch.
    // The bound is inclusive, so 40 links can be followed and the target of the last one still
    // gets its own pass.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        fs::path existing = target;
        std::vector<fs::path> missing;  // innermost first
        // Climbs from the target to the deepest entry that exists. For /w/a/b.txt where only /w
        // exists, missing becomes {b.txt, a} and existing ends as /w. symlink_status does not
        // follow the last component, so a dangling link counts as existing and stops the climb
        // there.
        for (;;) {
            std::error_code ec;
            (void)fs::symlink_status(existing, ec);
            if (!ec) break;
            if (!is_not_found(ec)) return std::nullopt;
            fs::path parent = existing.parent_path();
            // The root is its own parent and a relative path runs out of parents; both end the
            // climb without an entry to resolve from.
            if (parent == existing || parent.empty()) return std::nullopt;
            missing.push_back(existing.filename());
            existing = std::move(parent);
        }
        std::error_code ec;
        fs::path canonical = fs::canonical(existing, ec);
        if (!ec) {
            // Walked in reverse because the innermost name was pushed first: /w with {b.txt, a}
            // becomes /w/a/b.txt.
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
            // Missing components may contain "..", which canonical never saw. With /w/new/../../x
            // and no /w/new, the rebuilt path normalizes to /x, so the prefix comparison in the
            // caller sees that it leaves /w.
            return canonical.lexically_normal();
        }
        // Only a dangling link as the last existing entry is followed further; any other failure
        // (a loop, no permission, a file used as a directory) cannot be checked.
        std::error_code link_ec;
        if (!is_not_found(ec) || !fs::is_symlink(fs::symlink_status(existing, link_ec)) || link_ec) return std::nullopt;
        fs::path link = fs::read_symlink(existing, link_ec);
        if (link_ec) return std::nullopt;
        // A relative link counts from the directory that holds it, not from the process's current
        // directory: /w/link pointing to ../out gives /w/../out, which the next pass resolves.
        fs::path next = link.is_absolute() ? link : existing.parent_path() / link;
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) next /= *it;
        target = std::move(next);
    }
    return std::nullopt;
}

}  // namespace

// Registration waits until the object exists because the batch and program tools are handed a
// shared_ptr to the executor, which a constructor cannot supply for itself.
std::shared_ptr<ToolExecutor> ToolExecutor::new_with_options(std::string workspace,
                                                             std::optional<CommandEnv> command_env,
                                                             std::uint64_t max_artifacts, std::uint64_t max_bytes) {
    auto executor = std::make_shared<ToolExecutor>(Token{}, std::move(workspace), std::move(command_env),
                                                   max_artifacts, max_bytes);
    builtin::register_builtins(*executor->registry_);
    builtin::register_batch(*executor->registry_, executor);
    builtin::register_program_with_catalog(*executor->registry_, executor);
    return executor;
}

// The registry is built from the member workspace_, since the parameter has already been moved
// from. This relies on workspace_ being declared before registry_ in the class.
ToolExecutor::ToolExecutor(Token, std::string workspace, std::optional<CommandEnv> command_env,
                           std::uint64_t max_artifacts, std::uint64_t max_bytes)
    : workspace_(std::move(workspace)),
      registry_(ToolRegistry::with_artifact_limits(fs::path(workspace_), max_artifacts, max_bytes)),
      file_history_(std::make_shared<FileHistory>(kDefaultMaxSnapshots)) {
    // One immutable environment object is shared by the executor and the registry's default
    // context, so direct calls receive it through that context and execute_with_context adds it to
    // contexts that lack one.
    if (command_env) {
        command_env_ = std::make_shared<const CommandEnv>(std::move(*command_env));
        registry_->set_command_env(command_env_);
    }
}

rt::Task<base::Result<ToolResult>> ToolExecutor::execute_with_context(const std::string& name,
                                                                      const nlohmann::json& args,
                                                                      const ToolContext& context) {
    base::Result<void> allowed = check_workspace_boundary(name, args, context);
    if (!allowed) co_return std::move(allowed).error();
    // An environment already set in the caller's context wins; the two are not merged.
    if (context.command_env || !command_env_) co_return co_await run(name, args, context);
    // The executor's extra environment reaches commands of every call it runs.
    ToolContext with_env = context;
    // The caller's context is const, so a copy is changed. The copy lives in this coroutine's
    // frame, which outlasts the awaited run that borrows it.
    with_env.command_env = command_env_;
    co_return co_await run(name, args, with_env);
}

// The default context is copied into the coroutine frame, so later changes to the registry's
// defaults do not alter a call already under way.
rt::Task<base::Result<ToolResult>> ToolExecutor::execute(const std::string& name, const nlohmann::json& args) {
    ToolContext context = registry_->context();
    co_return co_await run(name, args, context);
}

rt::Task<base::Result<ToolResult>> ToolExecutor::run(const std::string& name, const nlohmann::json& args,
                                                     const ToolContext& context) {
    // The level is tested first so that the arguments are not serialized when the line would be
    // dropped.
    if (base::log::enabled(base::log::Level::info)) {
        base::log::info(kLogTarget, "Executing tool: {} with args: {}", name, base::json::dump(args));
    }
    if (std::optional<std::string> file_path = extract_file_path(name, args)) {
        std::shared_ptr<ToolExecutor> self = shared_from_this();
        // File reading runs on a blocking thread to keep the coroutine's own thread free. The job
        // owns copies of both strings and a reference to the executor, so it depends on nothing
        // borrowed from the caller.
        auto snapshot = rt::spawn_blocking([self, path = std::move(*file_path), tool = name] {
            self->capture_snapshot_of(path, tool);
        });
        co_await std::move(snapshot);
    }
    base::Result<ToolResult> result = co_await registry_->execute_with_context(name, args, context);
    // An error here returns without metadata, though the snapshot taken above stays in the
    // history. A tool that merely reports failure arrives as a result with a nonzero exit code and
    // continues below.
    if (!result) {
        base::log::error(kLogTarget, "Tool {} failed: {}", name, result.error().chain());
        co_return result;
    }
    attach_diff_metadata(name, args, *result);
    base::log::info(kLogTarget, "Tool {} completed with exit_code={}", name, result->exit_code);
    co_return result;
}

void ToolExecutor::register_dynamic_tool(std::shared_ptr<Tool> tool) { registry_->register_tool(std::move(tool)); }

void ToolExecutor::register_dynamic_tools(std::vector<std::shared_ptr<Tool>> tools) {
    registry_->register_tools(std::move(tools));
}

void ToolExecutor::unregister_tools_by_prefix(std::string_view prefix) { registry_->unregister_by_prefix(prefix); }

base::Result<void> ToolExecutor::check_workspace_boundary(std::string_view tool_name, const nlohmann::json& args,
                                                          const ToolContext& context) {
    std::optional<std::string_view> key = checked_argument(tool_name);
    if (!key || !args.is_object()) return base::ok();
    auto it = args.find(*key);
    // An absent or non-string argument names no path, so there is nothing to compare and the call
    // goes on.
    if (it == args.end() || !it->is_string()) return base::ok();
    const std::string& given = it->get_ref<const std::string&>();
    // The path is cut out of the error message by the length of its fixed prefix, so this literal
    // must stay in step with the wording used by check_path_text.
    if (base::Result<void> text = common::check_path_text(given); !text) {
        // The file system would check a shorter path than the one named.
        std::string shown = text.error().message().substr(std::string_view("Path contains a NUL byte: ").size());
        return base::Error(
            fmt::format("Workspace boundary check failed: cannot resolve path '{}' for tool '{}'", shown, tool_name));
    }

    std::error_code ec;
    // Both sides of the comparison must have their links resolved; otherwise a workspace reached
    // through a link would never be a prefix of its own files. A workspace that does not exist
    // fails here.
    fs::path workspace = fs::canonical(context.workspace, ec);
    if (ec) {
        return base::Error(fmt::format("Workspace boundary check failed: cannot canonicalize workspace '{}': {}",
                                       context.workspace.string(), base::Error::from_error_code(ec).message()));
    }
    fs::path target = fs::path(given);
    // Relative paths count from the call's workspace, which may differ from the executor's own
    // workspace_.
    if (!target.is_absolute()) target = context.workspace / target;
    std::optional<fs::path> resolved = resolve_existing_prefix(std::move(target));
    if (!resolved) {
        return base::Error(
            fmt::format("Workspace boundary check failed: cannot resolve path '{}' for tool '{}'", given, tool_name));
    }
    if (common::path_starts_with(*resolved, workspace)) return base::ok();
    return base::Error(fmt::format("Workspace boundary violation: tool '{}' path '{}' escapes workspace '{}'",
                                   tool_name, given, context.workspace.string()));
}

void ToolExecutor::capture_snapshot(std::string_view tool_name, const nlohmann::json& args) {
    if (std::optional<std::string> file_path = extract_file_path(tool_name, args)) {
        capture_snapshot_of(*file_path, std::string(tool_name));
    }
}

void ToolExecutor::capture_snapshot_of(const std::string& file_path, const std::string& tool_name) {
    // Only the workspace is looked at: a file missing there did not exist before the call, whatever
    // the process's current directory holds.
    fs::path path = fs::path(workspace_) / fs::path(file_path);
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    // Tested before ec because status() also reports a missing file through ec. In the other order
    // a file about to be created would log a warning and get no snapshot.
    if (status.type() == fs::file_type::not_found) {
        file_history_->save_snapshot(file_path, "", tool_name);
        return;
    }
    if (ec) {
        base::log::warn(kLogTarget, "Failed to capture snapshot for {}: {}", file_path,
                        base::Error::from_error_code(ec).message());
        return;
    }
    base::Result<std::string> content = detail::read_whole_file(path);
    if (!content) {
        base::log::warn(kLogTarget, "Failed to capture snapshot for {}: {}", file_path, content.error().message());
        return;
    }
    // Content that is not valid UTF-8 is skipped with a warning, so the history has no version for
    // that change; the tool still runs.
    if (!base::util::is_valid_utf8(*content)) {
        base::log::warn(kLogTarget, "Failed to capture snapshot for {}: {}", file_path,
                        "stream did not contain valid UTF-8");
        return;
    }
    std::uint64_t version = file_history_->save_snapshot(file_path, *content, tool_name);
    base::log::debug(kLogTarget, "Captured file snapshot for {} before {} (version {})", file_path, tool_name, version);
}

void ToolExecutor::attach_diff_metadata(std::string_view tool_name, const nlohmann::json& args, ToolResult& result) {
    std::optional<std::string> file_path = extract_file_path(tool_name, args);
    if (!file_path) return;
    // Absent and null metadata are treated alike, so the key below has an object to go into.
    if (!result.metadata || result.metadata->is_null()) result.metadata = nlohmann::json::object();
    // For example, metadata [1,2] ends up as {"previous_metadata":[1,2],"file_path":"a.txt"}. In
    // metadata that is already an object, an existing "file_path" is overwritten with the
    // argument.
    if (!result.metadata->is_object()) {
        // Not an object: keep the tool's value beside the path rather than lose either.
        nlohmann::json previous = std::move(*result.metadata);
        result.metadata = nlohmann::json::object();
        (*result.metadata)["previous_metadata"] = std::move(previous);
    }
    (*result.metadata)["file_path"] = std::move(*file_path);
}

}  // namespace zelvor::core::tools
