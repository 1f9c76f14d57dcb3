// Test support for the MCP client suites: the SDK fixture server (tests/fixtures/mcp/sdk_server.py)
// run as a loopback HTTP server, entries for the stdio fixtures, and a blocking runner.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/process/process.h"
#include "base/rt/rt.h"
#include "core/mcp/config.h"
#include "support/listening_server.h"
#include "support/source_tree.h"

namespace zelvor::testing {

inline const std::string kSdkServer = source_path("tests/fixtures/mcp/sdk_server.py");
inline const std::string kRawStdioServer = source_path("tests/fixtures/mcp/raw_stdio_server.py");

// Runs a task from the test thread and unwraps the runtime's own failure.
template <typename T>
T run(rt::Task<T> task) {
    auto out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The interpreter that runs the fixture with the SDK's line `major`: 2 is the system's, 1 lives in a
// venv of its own (made by scripts/setup; ZELVOR_MCP1_VENV names another). Empty when it is missing.
inline std::string sdk_python(int major) {
    if (major != 1) return "python3";
    const char* venv = std::getenv("ZELVOR_MCP1_VENV");
    std::string base = venv != nullptr ? venv : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/zelvor-code/mcp1-venv";
    std::string python = base + "/bin/python";
    return std::filesystem::exists(python) ? python : std::string();
}

// `python sdk_server.py <mode> [options]` listening on 127.0.0.1; stops when this object goes.
class SdkHttpServer {
public:
    explicit SdkHttpServer(std::string mode, std::string python = "python3", std::vector<std::string> options = {})
        : server_(std::move(python), with_mode(std::move(mode), std::move(options)), /*quiet=*/true) {}
    std::string url(std::string_view path = "") const { return server_.url(path); }
    std::uint16_t port() const { return server_.port(); }

private:
    static std::vector<std::string> with_mode(std::string mode, std::vector<std::string> options) {
        std::vector<std::string> args{kSdkServer, std::move(mode)};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    ListeningServer server_;
};

inline core::mcp::McpServerConfig stdio_entry(std::string name, std::vector<std::string> args,
                                              std::uint64_t timeout_secs = 30) {
    core::mcp::McpServerConfig config;
    config.name = std::move(name);
    config.transport.kind = core::mcp::McpTransportConfig::Stdio{"python3", std::move(args)};
    config.tool_timeout_secs = timeout_secs;
    return config;
}

// A streamable HTTP entry, or one for HTTP with server-sent events.
inline core::mcp::McpServerConfig http_entry(std::string name, std::string url, bool streamable,
                                             std::uint64_t timeout_secs = 30) {
    core::mcp::McpServerConfig config;
    config.name = std::move(name);
    if (streamable) {
        config.transport.kind = core::mcp::McpTransportConfig::StreamableHttp{std::move(url), {}};
    } else {
        config.transport.kind = core::mcp::McpTransportConfig::Http{std::move(url), {}};
    }
    config.tool_timeout_secs = timeout_secs;
    return config;
}

inline core::mcp::McpServerConfig sdk_stdio_entry(std::string name, std::uint64_t timeout_secs = 30) {
    return stdio_entry(std::move(name), {kSdkServer, "stdio"}, timeout_secs);
}

inline core::mcp::McpServerConfig raw_stdio_entry(std::string name, std::uint64_t timeout_secs = 30) {
    return stdio_entry(std::move(name), {kRawStdioServer}, timeout_secs);
}

}  // namespace zelvor::testing
