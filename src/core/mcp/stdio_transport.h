// core/mcp — the stdio transport: an MCP server run as a child process, one JSON-RPC message per line
// on its standard input and output.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/channel.h"
#include "base/rt/mutex.h"
#include "core/mcp/transport.h"

namespace zelvor::base::process {
class Child;
}

namespace zelvor::core::mcp {

inline constexpr std::size_t kStdioQueueCapacity = 100;

class StdioTransport final : public McpTransport {
public:
    // Starts `command` directly (no shell) with all three standard streams piped, the host's working
    // directory and environment plus `env`; each request waits at most `timeout_secs` for its reply.
    // The child is killed when the transport goes.
    static base::Result<std::shared_ptr<StdioTransport>> spawn_with_timeout(std::string command,
                                                                            std::vector<std::string> args,
                                                                            std::map<std::string, std::string> env,
                                                                            std::uint64_t timeout_secs);
    ~StdioTransport() override;

    rt::Task<base::Result<JsonRpcResponse>> request(JsonRpcRequest request) override;
    rt::Task<base::Result<void>> notify(JsonRpcNotification notification) override;
    rt::Receiver<McpNotification> notifications() override;
    rt::Task<base::Result<void>> close() override;
    bool is_connected() const override { return connected_.load(); }

    struct Pending;  // request id -> reply slot, shared with the reader task

private:
    StdioTransport(rt::Sender<std::string> stdin_tx, std::shared_ptr<Pending> pending,
                   std::unique_ptr<base::process::Child> child, rt::Receiver<McpNotification> notifications,
                   std::uint64_t timeout_secs);

    rt::Sender<std::string> stdin_tx_;
    std::shared_ptr<Pending> pending_;
    rt::Mutex child_mutex_;
    std::unique_ptr<base::process::Child> child_;  // guarded by child_mutex_
    NotificationSlot notification_rx_;
    std::uint64_t timeout_secs_;
    std::atomic<bool> connected_{true};
};

}  // namespace zelvor::core::mcp
