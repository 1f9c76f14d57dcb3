// Test support: the loopback fake model provider (tests/fixtures/fake_provider.py) run as a child
// process, scripted over its /__control/ API. Shared by the HTTP client test suites.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/process/process.h"
#include "base/rt/rt.h"
#include "support/listening_server.h"
#include "support/source_tree.h"

namespace zelvor::testing {

class FakeProviderProcess {
public:
    // Starts `python3 fake_provider.py --port 0` and waits for "LISTENING <port>". Throws on failure.
    FakeProviderProcess() : server_("python3", {source_path("tests/fixtures/fake_provider.py"), "--port", "0"}) {
        auto client = base::http::Client::create();
        if (!client) throw std::runtime_error(client.error().chain());
        control_.emplace(std::move(*client));
    }
    FakeProviderProcess(const FakeProviderProcess&) = delete;
    FakeProviderProcess& operator=(const FakeProviderProcess&) = delete;

    std::uint16_t port() const { return server_.port(); }
    std::string url(std::string_view path) const { return server_.url(path); }

    // One scripted response (an object) or several (an array), answered in order.
    void enqueue(const nlohmann::json& responses) { control(base::http::Method::post, "enqueue", responses.dump()); }
    void reset() { control(base::http::Method::post, "reset", ""); }
    // The recorded requests, oldest first.
    nlohmann::json requests() { return nlohmann::json::parse(control(base::http::Method::get, "requests", ""))["requests"]; }

    // Polls the recorded requests until `pred` holds; false after a bound far beyond any test's needs.
    bool wait_until(const std::function<bool(const nlohmann::json&)>& pred) {
        for (int i = 0; i < 1500; ++i) {
            if (pred(requests())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_for_requests(std::size_t count) {
        return wait_until([&](const nlohmann::json& r) { return r.size() >= count; });
    }
    bool wait_for_disconnect(std::size_t index) {
        return wait_until([&](const nlohmann::json& r) {
            return r.size() > index && r[index]["client_disconnected"].get<bool>();
        });
    }

private:
    std::string control(base::http::Method method, std::string_view name, std::string body) {
        base::http::Request request;
        request.method = method;
        request.url = url("/__control/" + std::string(name));
        request.headers = {{"Content-Type", "application/json"}};
        request.body = std::move(body);
        auto response = rt::block_on(control_->send(std::move(request)));
        if (!response || !*response) throw std::runtime_error("fake provider control request failed");
        if ((*response)->status != 200) throw std::runtime_error("fake provider refused: " + (*response)->body);
        return std::move((*response)->body);
    }

    ListeningServer server_;  // stops the server when this object goes
    std::optional<base::http::Client> control_;
};

}  // namespace zelvor::testing
