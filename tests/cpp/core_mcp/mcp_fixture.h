// Test support for the MCP client suites: the SDK fixture server (tests/fixtures/mcp/sdk_server.py)
// run as a loopback HTTP server, entries for the stdio fixtures, and a blocking runner.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/process/process.h"
#include "base/rt/rt.h"
#include "core/mcp/config.h"

#ifndef ZELVOR_MCP_FIXTURES
#error "ZELVOR_MCP_FIXTURES must name tests/fixtures/mcp"
#endif

namespace zelvor::testing {

inline const std::string kSdkServer = std::string(ZELVOR_MCP_FIXTURES) + "/sdk_server.py";
inline const std::string kRawStdioServer = std::string(ZELVOR_MCP_FIXTURES) + "/raw_stdio_server.py";

// Runs a task from the test thread and unwraps the runtime's own failure.
template <typename T>
T run(rt::Task<T> task) {
    auto out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// `python3 sdk_server.py <mode>` listening on 127.0.0.1; stops when this object goes.
class SdkHttpServer {
public:
    explicit SdkHttpServer(std::string mode) {
        auto started = rt::block_on(launch(this, std::move(mode)));
        if (!started || !*started) {
            throw std::runtime_error("MCP fixture server did not start: " +
                                     (started ? started->error().chain() : started.error().chain()));
        }
    }
    SdkHttpServer(const SdkHttpServer&) = delete;
    SdkHttpServer& operator=(const SdkHttpServer&) = delete;
    ~SdkHttpServer() {
        stdin_.reset();
        stdout_.reset();
        child_.reset();
    }

    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    static rt::Task<base::Result<void>> launch(SdkHttpServer* self, std::string mode) {
        auto executor = co_await boost::asio::this_coro::executor;
        base::process::Command command("python3");
        command.args({kSdkServer, mode})
            .stdin_mode(base::process::Stdio::piped)
            .stdout_mode(base::process::Stdio::piped)
            .stderr_mode(base::process::Stdio::null);
        base::Result<base::process::Child> child = command.spawn(executor);
        if (!child) co_return std::move(child).error();
        self->child_.emplace(std::move(*child));
        self->stdin_ = self->child_->take_stdin();
        self->stdout_.emplace(std::move(*self->child_->take_stdout()));
        auto reading = self->stdout_->next_line();
        auto line = co_await rt::with_timeout(std::chrono::seconds(60), std::move(reading));
        if (!line) co_return std::move(line).error();
        if (!*line || !(*line)->starts_with("LISTENING ")) co_return base::Error("unexpected first line");
        self->port_ = static_cast<std::uint16_t>(std::stoi((*line)->substr(10)));
        co_return base::ok();
    }

    std::optional<base::process::Child> child_;
    std::optional<base::process::PipeWriter> stdin_;
    std::optional<base::process::LineReader> stdout_;
    std::uint16_t port_ = 0;
};

inline core::mcp::McpServerConfig stdio_entry(std::string name, std::vector<std::string> args,
                                              std::uint64_t timeout_secs = 30) {
    core::mcp::McpServerConfig config;
    config.name = std::move(name);
    config.transport.kind = core::mcp::McpTransportConfig::Stdio{"python3", std::move(args)};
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
