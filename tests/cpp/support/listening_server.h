// Test support: a loopback fixture server run as a child process. The program prints
// "LISTENING <port>" once it listens and serves until its stdin closes (which happens when the test
// process ends, even after a crash); the child's process group is killed when this object goes.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/process/process.h"
#include "base/rt/rt.h"

namespace zelvor::testing {

class ListeningServer {
public:
    // Starts `program` with `args` and waits for its "LISTENING <port>" line. Throws on failure.
    // `quiet` drops the server's standard error (chatty servers) instead of passing it through.
    ListeningServer(std::string program, std::vector<std::string> args, bool quiet = false) {
        auto started = rt::block_on(launch(this, std::move(program), std::move(args), quiet));
        if (!started || !*started) {
            throw std::runtime_error("fixture server did not start: " +
                                     (started ? started->error().chain() : started.error().chain()));
        }
    }
    ListeningServer(const ListeningServer&) = delete;
    ListeningServer& operator=(const ListeningServer&) = delete;
    ~ListeningServer() {
        stdin_.reset();
        stdout_.reset();
        child_.reset();
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    static rt::Task<base::Result<void>> launch(ListeningServer* self, std::string program, std::vector<std::string> args,
                                               bool quiet) {
        auto executor = co_await boost::asio::this_coro::executor;
        base::process::Command command(std::move(program));
        command.args(args)
            .stdin_mode(base::process::Stdio::piped)
            .stdout_mode(base::process::Stdio::piped)
            .stderr_mode(quiet ? base::process::Stdio::null : base::process::Stdio::inherit);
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

}  // namespace zelvor::testing
