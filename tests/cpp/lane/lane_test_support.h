// Helpers shared by the lane tests.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "lane/queue.h"

namespace zelvor::lane::lane_test {

using namespace std::chrono_literals;

// Runs a task to its end from the test thread.
template <typename T>
T run(rt::Task<T> task) {
    auto result = rt::block_on(std::move(task));
    if (!result) throw std::runtime_error(result.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Waits (up to 20 s) until `pred()` holds.
inline bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 4000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// A command whose behaviour is a function of its attempt number (1 = first).
class ScriptedCommand final : public Command {
public:
    using Script = std::function<rt::Task<LaneResult<nlohmann::json>>(int attempt)>;
    ScriptedCommand(std::string type, Script script) : type_(std::move(type)), script_(std::move(script)) {}

    rt::Task<LaneResult<nlohmann::json>> execute() override {
        int attempt = ++attempts_;
        {
            std::lock_guard lock(mutex_);
            starts_.push_back(std::chrono::steady_clock::now());
        }
        return script_(attempt);
    }
    std::string command_type() const override { return type_; }

    int attempts() const { return attempts_.load(); }
    std::vector<std::chrono::steady_clock::time_point> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    std::string type_;
    Script script_;
    std::atomic<int> attempts_{0};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> starts_;
};

inline rt::Task<LaneResult<nlohmann::json>> answer(nlohmann::json value) { co_return value; }
inline rt::Task<LaneResult<nlohmann::json>> fail(std::string text) {
    co_return LaneError::command_error(std::move(text)).into_error();
}
inline rt::Task<LaneResult<nlohmann::json>> sleep_then_answer(std::chrono::milliseconds d, nlohmann::json value) {
    co_await rt::sleep(d);
    co_return value;
}

// Collects lane events from a subscription until told to stop.
class EventLog {
public:
    explicit EventLog(const EventEmitter& emitter) : receiver_(emitter.subscribe()) {}
    // The keys received so far (without waiting).
    std::vector<LaneEvent> drain() {
        while (true) {
            auto got = receiver_.try_recv();
            if (!got) break;
            events_.push_back(std::move(*got));
        }
        return events_;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const LaneEvent& e : drain()) out.push_back(e.key);
        return out;
    }

private:
    rt::BroadcastReceiver<LaneEvent> receiver_;
    std::vector<LaneEvent> events_;
};

}  // namespace zelvor::lane::lane_test
