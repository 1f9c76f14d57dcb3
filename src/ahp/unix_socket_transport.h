// ahp — the Unix-socket transport: one stream connection to a local socket, one JSON text per line.
#pragma once
#include <memory>
#include <string>

#include "ahp/transport.h"
#include "base/rt/mutex.h"

namespace zelvor::ahp {

class UnixSocketTransport final : public LineTransport {
public:
    // Connects once (no retry, no time limit of its own) and starts the reader task.
    // Transport error: "Failed to connect to {}: {}" (path, system error text).
    static rt::Task<base::Result<std::shared_ptr<UnixSocketTransport>>> connect_with_config(std::string path,
                                                                                          std::uint64_t timeout_ms);
    // Shuts the connection down: the reader task ends and the harness sees the end of the stream.
    ~UnixSocketTransport() override;

    struct Writer;

private:
    UnixSocketTransport(std::unique_ptr<Writer> writer, std::shared_ptr<PendingReplies> pending, std::uint64_t timeout_ms);
    rt::Task<base::Result<void>> write_line(std::string line) override;
    void end_connection() override;

    rt::Mutex writer_mutex_;
    std::unique_ptr<Writer> writer_;  // guarded by writer_mutex_
};

}  // namespace zelvor::ahp
