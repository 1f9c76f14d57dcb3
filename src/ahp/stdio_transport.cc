/*
 * Runs the harness as a child process and trades lines with it over its pipes. spawn_with_config
 * starts the child and splits the connection: a detached reader task owns the output pipe, while
 * the transport object keeps the input pipe and the child. Both halves share one PendingReplies
 * table, in which the inherited send path registers an id before write_line runs and the reader
 * delivers the matching reply. The reader holds its own reference to the table, so it may outlive
 * the transport.
 */
#include "ahp/stdio_transport.h"

#include <utility>

#include "ahp/error.h"
#include "base/log/log.h"
#include "base/process/process.h"
#include "base/rt/runtime.h"
#include "base/rt/spawn.h"
#include "base/util/utf8.h"

namespace zelvor::ahp {

namespace {

constexpr std::string_view kStdioTarget = "zelvor_code_ahp::transport::stdio";

// Takes the child by value so that the task's frame owns it for the whole wait; release_group runs
// whatever the wait returned.
rt::Task<void> reap(std::unique_ptr<base::process::Child> child) {
    (void)co_await child->wait();
    child->release_group();
}

rt::Task<void> run_reader(base::process::PipeReader stdout_pipe, std::shared_ptr<PendingReplies> pending) {
    PendingReplies::ReaderScope reader_scope(pending);
    // Lines keep their line feed, so a piece cut at the bound tells itself from a whole line.
    base::process::LineReader lines(std::move(stdout_pipe), {base::process::LineEnding::keep, kMaxLineBytes});
    for (;;) {
        base::Result<std::optional<std::string>> line = co_await lines.next_line();
        if (!line || !*line) co_return;  // end of output or a read failure: end quietly
        // The bound is 64 * 1024 * 1024 = 67,108,864 bytes. A shorter piece without a line feed is
        // the last text before the end of output and is still parsed.
        if (!(*line)->ends_with('\n') && (*line)->size() == kMaxLineBytes) {
            // Returning drops the pipe and what was buffered; the harness's next write fails.
            base::log::warn(kStdioTarget, "AHP harness line longer than {} bytes; connection closed", kMaxLineBytes);
            co_return;
        }
        // Checked before parsing: bad bytes end the connection, while valid text that is no reply
        // is only skipped.
        if (base::util::validate_utf8(**line)) co_return;  // text that is not UTF-8 is a read failure too
        base::Result<AhpResponse> response = read_response(**line);
        if (!response) continue;  // not a reply: skip the line
        pending->deliver(std::move(*response));
    }
}

}  // namespace

// Waiting needs a task of its own, since callers such as the destructor cannot suspend.
void release_child(std::unique_ptr<base::process::Child> child) {
    if (child) rt::spawn_detached(reap(std::move(child)));
}

StdioTransport::StdioTransport(std::unique_ptr<base::process::PipeWriter> stdin_pipe,
                               std::unique_ptr<base::process::Child> child, std::shared_ptr<PendingReplies> pending,
                               std::uint64_t timeout_ms)
    : LineTransport(std::move(pending), timeout_ms), stdin_(std::move(stdin_pipe)), child_(std::move(child)) {}

StdioTransport::~StdioTransport() {
    stdin_.reset();  // end of input first, so a harness that reads it can finish
    release_child(std::move(child_));
}

int StdioTransport::child_id() const { return child_ ? child_->id() : -1; }

void StdioTransport::end_child() {
    // child_ stays owned after the kill, so the destructor still hands it over to be reaped.
    if (child_) (void)child_->kill();
}

base::Result<std::shared_ptr<StdioTransport>> StdioTransport::spawn_with_config(std::string program,
                                                                               std::vector<std::string> args,
                                                                               std::uint64_t timeout_ms) {
    base::process::Command cmd(std::move(program));
    cmd.args(args)
        .stdin_mode(base::process::Stdio::piped)
        .stdout_mode(base::process::Stdio::piped)
        .stderr_mode(base::process::Stdio::inherit);
    base::Result<base::process::Child> spawned = cmd.spawn(rt::runtime().executor());
    if (!spawned) return transport_error(fmt::format("Failed to spawn process: {}", spawned.error().message()));
    auto child = std::make_unique<base::process::Child>(std::move(*spawned));
    std::optional<base::process::PipeWriter> stdin_pipe = child->take_stdin();
    if (!stdin_pipe) {
        // The child is already running here, so an early return must pass it on for reaping.
        release_child(std::move(child));
        return transport_error("Failed to capture stdin");
    }
    std::optional<base::process::PipeReader> stdout_pipe = child->take_stdout();
    if (!stdout_pipe) {
        release_child(std::move(child));
        return transport_error("Failed to capture stdout");
    }
    auto pending = std::make_shared<PendingReplies>();
    // Copies the pointer, as the reader and the transport must share one table.
    rt::spawn_detached(run_reader(std::move(*stdout_pipe), pending));
    auto writer = std::make_unique<base::process::PipeWriter>(std::move(*stdin_pipe));
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<StdioTransport>(
        new StdioTransport(std::move(writer), std::move(child), std::move(pending), timeout_ms));
}

rt::Task<base::Result<void>> StdioTransport::write_line(std::string line) {
    // The guard is held across the suspended write, so lines of concurrent senders cannot mix.
    rt::MutexGuard guard = co_await stdin_mutex_.lock();
    if (!stdin_) co_return make_error(AhpErrorKind::io, "standard input is closed");
    base::Result<void> written = co_await stdin_->write_all(line);
    if (!written) co_return make_error(AhpErrorKind::io, written.error().message());
    co_return base::ok();
}

}  // namespace zelvor::ahp
