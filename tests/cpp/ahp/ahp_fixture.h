// Test support for the AHP client suites: the loopback harness (tests/fixtures/ahp/harness.py) as a
// server or as the client's own child, a test certificate authority for wss, and small helpers.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ahp/client.h"
#include "base/process/process.h"
#include "base/rt/rt.h"
#include "support/source_tree.h"
#include "support/temp_tree.h"

namespace zelvor::testing {

inline const std::string kHarness = source_path("tests/fixtures/ahp/harness.py");

template <typename T>
T run(rt::Task<T> task) {
    auto out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The handshake, with its own time whatever the short time-out a test is about: a harness child still
// starting, or any harness on a busy machine, is greeted again (the harness answers every greeting)
// until it answers or a minute has passed.
inline base::Result<ahp::HandshakeResponse> greet(ahp::AhpClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        base::Result<ahp::HandshakeResponse> greeted = run(client.handshake(ahp::handshake_capabilities()));
        if (greeted || !greeted.error().is_timed_out() || std::chrono::steady_clock::now() >= deadline) return greeted;
    }
}

// `python3 harness.py <args>` as a server; prints "READY <port-or-path>" first. Stops when this goes.
class HarnessServer {
public:
    explicit HarnessServer(std::vector<std::string> args) {
        args.insert(args.begin(), kHarness);
        auto started = rt::block_on(launch(this, std::move(args)));
        if (!started || !*started) {
            throw std::runtime_error("AHP harness did not start: " +
                                     (started ? started->error().chain() : started.error().chain()));
        }
    }
    HarnessServer(const HarnessServer&) = delete;
    HarnessServer& operator=(const HarnessServer&) = delete;
    ~HarnessServer() {
        stdout_.reset();
        child_.reset();  // kills the group and reaps
    }

    const std::string& ready() const { return ready_; }

private:
    static rt::Task<base::Result<void>> launch(HarnessServer* self, std::vector<std::string> args) {
        auto executor = co_await boost::asio::this_coro::executor;
        base::process::Command command("python3");
        command.args(args).stdout_mode(base::process::Stdio::piped).stderr_mode(base::process::Stdio::inherit);
        base::Result<base::process::Child> child = command.spawn(executor);
        if (!child) co_return std::move(child).error();
        self->child_.emplace(std::move(*child));
        self->stdout_.emplace(std::move(*self->child_->take_stdout()));
        auto reading = self->stdout_->next_line();
        auto line = co_await rt::with_timeout(std::chrono::seconds(60), std::move(reading));
        if (!line) co_return std::move(line).error();
        if (!*line || !(*line)->starts_with("READY ")) co_return base::Error("unexpected first line");
        self->ready_ = (*line)->substr(6);
        co_return base::ok();
    }

    std::optional<base::process::Child> child_;
    std::optional<base::process::LineReader> stdout_;
    std::string ready_;
};

// The messages the harness logged, oldest first.
inline std::vector<nlohmann::json> harness_log(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Polls `path` until `pred` holds for its log or `limit` passes.
template <class Pred>
std::vector<nlohmann::json> wait_for_log(const std::filesystem::path& path, Pred pred,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto log = harness_log(path);
        if (pred(log) || std::chrono::steady_clock::now() > until) return log;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline ahp::AhpEvent make_event(ahp::EventType type, nlohmann::json payload = nlohmann::json::object()) {
    ahp::AhpEvent event;
    event.event_type = type;
    event.session_id = "session";
    event.agent_id = "agent";
    event.timestamp = "2026-01-01T00:00:00Z";
    event.payload = std::move(payload);
    return event;
}

// An event whose payload tells the harness how to answer.
inline ahp::AhpEvent steered(ahp::EventType type, nlohmann::json steer) {
    return make_event(type, nlohmann::json{{"harness", std::move(steer)}});
}

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command line in `dir`.
struct TestCa {
    std::filesystem::path ca_cert, server_cert, server_key;
};

inline TestCa make_test_ca(const std::filesystem::path& dir) {
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    std::string d = dir.string();
    std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=ahp test ca' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    std::ofstream(dir / "make.sh") << script;
    if (std::system(("sh '" + (dir / "make.sh").string() + "'").c_str()) != 0) {
        throw std::runtime_error("openssl could not make the test CA");
    }
    return ca;
}

}  // namespace zelvor::testing
