#include "core/tools/builtin/bash_tool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/process/process.h"
#include "base/rt/rt.h"
#include "base/util/utf8.h"

namespace zelvor::core::tools::builtin {
namespace {

using base::process::Child;
using base::process::ExitStatus;
using base::process::PipeReader;

constexpr std::string_view kBashToolLog = "zelvor_code_core::tools::builtin::bash";

constexpr std::string_view kBashToolDescription =
    "Execute a shell command in the workspace directory. On Windows this runs in a hidden PowerShell session, "
    "not GNU bash. Use for running commands, installing packages, and running tests.";

constexpr std::string_view kCommandDescription =
    "Required. The exact shell command to execute. Always provide this exact field name: 'command'. On Windows "
    "the command must be PowerShell-compatible; the tool provides a small compatibility shim for curl, wget, "
    "bare HTTP verbs (GET/POST/PUT/PATCH/DELETE/OPTIONS), which, and head.";

// Bytes asked for per read of a pipe.
constexpr std::size_t kReadBytes = 8192;
// The longest line passed on whole; longer ones arrive in pieces of this size.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// Lines read but not yet collected; small, the collector keeps up with two pipes easily.
constexpr std::size_t kLineQueue = 64;
// After the kill that ends a timed-out command, how long we wait to see it gone. SIGKILL takes effect at
// once unless the process is stuck in the kernel; the handle reaps it later in any case.
constexpr std::chrono::seconds kReapGrace{5};
// Time-outs beyond this are treated as this (the clock must not overflow); about a century.
constexpr std::uint64_t kLongestTimeoutMs = 100ull * 365 * 24 * 3600 * 1000;

// "timeout" in milliseconds: a non-negative JSON integer, anything else means the default.
std::uint64_t timeout_ms_from(const nlohmann::json& args) {
    auto it = args.find("timeout");
    if (it != args.end()) {
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    return static_cast<std::uint64_t>(kBashDefaultTimeout.count());
}

std::chrono::milliseconds deadline_from(std::uint64_t timeout_ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kLongestTimeoutMs)));
}

std::string timed_out_text(std::string_view collected, std::uint64_t timeout_ms) {
    return fmt::format("{}\n\n[Command timed out after {}ms]", collected, timeout_ms);
}

ToolOutput finished(std::string content, std::int32_t exit_code) {
    nlohmann::json metadata = {{"exit_code", exit_code}};
    ToolOutput out = exit_code == 0 ? ToolOutput::success(std::move(content)) : ToolOutput::error(std::move(content));
    return std::move(out).with_metadata(std::move(metadata));
}

// Reads one of the child's streams line by line into `lines` until it ends. Lines lose their "\n" and a
// "\r" before it; a last line without a newline still counts. A read error ends this stream only.
// (Split here rather than with base/process's LineReader, which drops a line that arrives in pieces.)
rt::Task<void> pump_lines(PipeReader pipe, rt::Sender<std::string> lines) {
    std::string pending;
    bool open = true;
    while (open) {
        base::Result<std::string> chunk = co_await pipe.read_chunk(kReadBytes);
        if (!chunk) {
            base::log::debug(kBashToolLog, "Stopped reading command output: {}", chunk.error().message());
            open = false;
        } else if (chunk->empty()) {
            open = false;
        } else {
            pending += *chunk;
        }
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            std::size_t end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
            base::Result<void> sent = co_await lines.send(pending.substr(start, end - start));
            if (!sent) co_return;  // the collector is gone: the call is over
            start = nl + 1;
        }
        pending.erase(0, start);
        // A line that never ends is passed on in pieces rather than held without bound.
        if (!pending.empty() && (!open || pending.size() >= kMaxLineBytes)) {
            base::Result<void> sent = co_await lines.send(std::move(pending));
            if (!sent) co_return;
            pending.clear();
        }
    }
}

// Collects the lines of both streams in arrival order and streams each one. `collected` belongs to
// the caller, so what was read survives a time-out.
rt::Task<void> read_process_output(rt::Receiver<std::string>& lines, std::string& collected,
                                   const std::optional<ToolStreamSender>& stream_tx) {
    for (;;) {
        std::optional<std::string> line = co_await lines.recv();
        if (!line) co_return;
        // Bytes that are not UTF-8 are replaced, not allowed to end the stream: the child would
        // otherwise block on a pipe nobody drains.
        std::string chunk = base::util::is_valid_utf8(*line) ? std::move(*line) : base::util::decode_utf8_lossy(*line);
        chunk.push_back('\n');
        if (collected.size() < kBashCollectCap) collected += chunk;
        if (stream_tx) {
            ToolStreamEvent event = ToolStreamEvent::output_delta(std::move(chunk));
            base::Result<void> sent = co_await stream_tx->send(std::move(event));
            (void)sent;  // nobody listens any more; the output is still collected
        }
    }
}

// Reads both streams to their end, then waits for the exit. Runs under the call's deadline; when it
// is cancelled, its reads and wait kill the child's group and the reader tasks are aborted.
rt::Task<base::Result<ExitStatus>> read_until_exit(Child& child, std::optional<PipeReader> out,
                                                   std::optional<PipeReader> err, std::string& collected,
                                                   const std::optional<ToolStreamSender>& stream_tx) {
    auto lines = rt::channel<std::string>(kLineQueue);
    rt::JoinHandle<void> out_reader;
    rt::JoinHandle<void> err_reader;
    if (out) out_reader = rt::spawn(pump_lines(std::move(*out), lines.first));
    if (err) err_reader = rt::spawn(pump_lines(std::move(*err), lines.first));
    {
        rt::Sender<std::string> ours = std::move(lines.first);  // only the readers keep the channel open
    }
    co_await read_process_output(lines.second, collected, stream_tx);
    co_return co_await child.wait();
}

rt::Task<base::Result<ToolOutput>> run_in_sandbox(std::shared_ptr<BashSandbox> sandbox, std::string command,
                                                  std::uint64_t timeout_ms) {
    // The time-out bounds a sandbox too, so a sandbox that never answers cannot hang the call.
    rt::Task<base::Result<SandboxOutput>> exec = sandbox->exec(std::move(command), kBashSandboxWorkdir);
    base::Result<SandboxOutput> result = co_await rt::with_timeout(deadline_from(timeout_ms), std::move(exec));
    if (!result) {
        if (result.error().is_timed_out()) co_return ToolOutput::error(timed_out_text("", timeout_ms));
        co_return base::Error(fmt::format("Sandbox bash execution failed: {}", result.error().message()));
    }
    co_return finished(result->stdout_text + result->stderr_text, result->exit_code);
}

rt::Task<base::Result<ToolOutput>> run_locally(std::string command, std::uint64_t timeout_ms,
                                               const ToolContext& context) {
    base::process::Command shell("bash");
    shell.arg("-c").arg(std::move(command)).current_dir(context.workspace);
    shell.stdin_mode(base::process::Stdio::null)
        .stdout_mode(base::process::Stdio::piped)
        .stderr_mode(base::process::Stdio::piped);
    if (context.command_env) {
        for (const auto& [key, value] : *context.command_env) shell.env(key, value);
    }

    rt::Executor executor = co_await boost::asio::this_coro::executor;
    base::Result<Child> spawned = shell.spawn(executor);
    if (!spawned) co_return base::Error(fmt::format("Failed to spawn shell: {}", spawned.error().message()));
    // Owning the handle here is what ends the group when this call is abandoned: its destructor kills.
    Child child = std::move(spawned).value();

    std::optional<PipeReader> out = child.take_stdout();
    std::optional<PipeReader> err = child.take_stderr();
    std::string collected;
    if (!out) collected = "Internal error: child stdout not piped";
    else if (!err) collected = "Internal error: child stderr not piped";

    rt::Task<base::Result<ExitStatus>> run =
        read_until_exit(child, std::move(out), std::move(err), collected, context.stream_tx);
    base::Result<ExitStatus> status = co_await rt::with_timeout(deadline_from(timeout_ms), std::move(run));
    if (!status && status.error().is_timed_out()) {
        (void)child.kill();
        rt::Task<base::Result<ExitStatus>> reap = child.wait();
        base::Result<ExitStatus> reaped = co_await rt::with_timeout(kReapGrace, std::move(reap));
        if (!reaped) base::log::debug(kBashToolLog, "Timed-out command not yet gone: {}", reaped.error().message());
        co_return ToolOutput::error(timed_out_text(collected, timeout_ms));
    }
    if (!status) co_return std::move(status).error();
    // The command finished on its own: jobs it deliberately left in the background (a dev server,
    // say) may outlive the call. Only a time-out or an abandoned call ends the whole group.
    child.release_group();
    co_return finished(std::move(collected), status->code().value_or(-1));
}

class BashTool final : public Tool {
public:
    std::string name() const override { return "bash"; }
    std::string description() const override { return std::string(kBashToolDescription); }

    nlohmann::json parameters() const override {
        nlohmann::json examples = nlohmann::json::array({
            {{"command", "go test ./internal/config -run TestLoadDefaults"}},
            {{"command", "npm test"}, {"timeout", 300000}},
        });
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array({"command"})},
            {"properties",
             {
                 {"command", {{"type", "string"}, {"description", std::string(kCommandDescription)}}},
                 {"timeout",
                  {{"type", "integer"}, {"description", "Optional. Timeout in milliseconds. Default: 120000."}}},
             }},
            {"examples", std::move(examples)},
        };
    }

    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        auto command = args.find("command");
        if (command == args.end() || !command->is_string()) {
            co_return ToolOutput::error("command parameter is required");
        }
        std::string text = command->get<std::string>();
        std::uint64_t timeout_ms = timeout_ms_from(args);
        if (context.sandbox) {
            co_return co_await run_in_sandbox(context.sandbox, std::move(text), timeout_ms);
        }
        co_return co_await run_locally(std::move(text), timeout_ms, context);
    }
};

}  // namespace

std::shared_ptr<Tool> make_bash_tool() { return std::make_shared<BashTool>(); }

}  // namespace zelvor::core::tools::builtin
