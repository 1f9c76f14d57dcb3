// ahp — the child-process transport: the harness runs as a child, one JSON text per line on its
// standard input and output; its standard error is the host's. The child is let go, never killed, when
// the transport goes; only a harness that does not take a message within the time-out is ended, as
// the cut-short write leaves it a part of a line it can do nothing with.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ahp/transport.h"
#include "base/rt/mutex.h"

namespace zelvor::base::process {
class Child;
class PipeWriter;
}  // namespace zelvor::base::process

namespace zelvor::ahp {

class StdioTransport final : public LineTransport {
public:
    // Starts `program` directly (no shell) with `args`, the host's environment and working directory, and
    // starts the reader task. Transport errors: "Failed to spawn process: {}", "Failed to capture stdin",
    // "Failed to capture stdout".
    static base::Result<std::shared_ptr<StdioTransport>> spawn_with_config(std::string program,
                                                                          std::vector<std::string> args,
                                                                          std::uint64_t timeout_ms);
    // Closes the child's input and lets it go: it is never killed from here, only reaped once it exits.
    ~StdioTransport() override;

    // The child's process id (for tests and diagnostics).
    int child_id() const;

    // Kills the child's process group: for a harness that never became usable (a handshake that
    // failed or was abandoned), which might otherwise run on without reading its input.
    void end_child();

private:
    StdioTransport(std::unique_ptr<base::process::PipeWriter> stdin_pipe, std::unique_ptr<base::process::Child> child,
                   std::shared_ptr<PendingReplies> pending, std::uint64_t timeout_ms);
    rt::Task<base::Result<void>> write_line(std::string line) override;
    // A write cut short by the time-out has already ended the child (a cancelled pipe write does), and
    // one that failed found it gone: nothing more to end.
    void end_connection() override {}

    rt::Mutex stdin_mutex_;
    std::unique_ptr<base::process::PipeWriter> stdin_;  // guarded by stdin_mutex_
    std::unique_ptr<base::process::Child> child_;
};

// Lets a child go without killing it: waits for its exit on the runtime and reaps it, leaving anything
// it started in its group alone.
void release_child(std::unique_ptr<base::process::Child> child);

}  // namespace zelvor::ahp
