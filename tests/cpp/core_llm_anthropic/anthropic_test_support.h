// Shared by the Anthropic client suites: wire bodies, event rendering, running tasks, and a suite
// base over the loopback fake provider.
#pragma once
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "base_http/fake_provider_process.h"
#include "base_http/scoped_env.h"
#include "core/llm/anthropic_client.h"
#include "core/llm/client.h"

namespace zelvor::core::llm::anthropic_test {

using json = nlohmann::json;

constexpr std::chrono::seconds kBound{60};  // far beyond any test's needs: a hang fails, it does not stall

// Runs a call on the runtime and waits for its result.
template <typename T>
base::Result<T> call(rt::Task<base::Result<T>> task) {
    auto bounded = rt::with_timeout(kBound, std::move(task));
    base::Result<base::Result<T>> out = rt::block_on(std::move(bounded));
    if (!out) throw std::runtime_error(out.error().chain());
    if (!*out && out->error().is_timed_out()) throw std::runtime_error("the call did not finish");
    return std::move(*out);
}

// Runs a task that cannot fail on the runtime and waits for its value.
template <typename T>
T run(rt::Task<T> task) {
    auto bounded = rt::with_timeout(kBound, std::move(task));
    base::Result<base::Result<T>> out = rt::block_on(std::move(bounded));
    if (!out) throw std::runtime_error(out.error().chain());
    if (!*out) throw std::runtime_error(out->error().chain());
    return std::move(**out);
}

// One event as the provider frames it: an "event:" line, a "data:" line and a blank line.
inline std::string sse(const json& data, bool crlf = false) {
    const std::string nl = crlf ? "\r\n" : "\n";
    return "event: " + data["type"].get<std::string>() + nl + "data: " + data.dump() + nl + nl;
}

inline json message_start(std::uint64_t input_tokens) {
    return {{"type", "message_start"},
            {"message",
             {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-served"},
              {"content", json::array()}, {"stop_reason", nullptr},
              {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}};
}
inline json text_start(int index) {
    return {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}};
}
inline json tool_start(int index, std::string id, std::string name, json input = json::object()) {
    return {{"type", "content_block_start"},
            {"index", index},
            {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}};
}
inline json text_delta(int index, std::string text) {
    return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
}
inline json json_delta(int index, std::string partial) {
    return {{"type", "content_block_delta"},
            {"index", index},
            {"delta", {{"type", "input_json_delta"}, {"partial_json", partial}}}};
}
inline json block_stop(int index) { return {{"type", "content_block_stop"}, {"index", index}}; }
inline json message_delta(std::string stop_reason, std::uint64_t output_tokens) {
    return {{"type", "message_delta"},
            {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
            {"usage", {{"output_tokens", output_tokens}}}};
}
inline json message_stop() { return {{"type", "message_stop"}}; }

// An event as a short line, so whole sequences compare at a glance.
inline std::string describe(const StreamEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, StreamEvent::TextDelta>) return "text:" + e.text;
            if constexpr (std::is_same_v<E, StreamEvent::ReasoningDelta>) return "reasoning:" + e.text;
            if constexpr (std::is_same_v<E, StreamEvent::ToolUseStart>) return "start:" + e.id + " " + e.name;
            if constexpr (std::is_same_v<E, StreamEvent::ToolUseInputDelta>) return "args:" + e.text;
            if constexpr (std::is_same_v<E, StreamEvent::Done>) return "done";
            if constexpr (std::is_same_v<E, StreamEvent::Failed>) return "failed:" + e.message;
        },
        static_cast<const StreamEvent::variant&>(event));
}

// Everything the receiver gets until the channel closes.
inline rt::Task<std::vector<StreamEvent>> drain(StreamReceiver receiver) {
    std::vector<StreamEvent> events;
    while (std::optional<StreamEvent> event = co_await receiver.recv()) events.push_back(std::move(*event));
    co_return events;
}

inline std::vector<std::string> describe_all(const std::vector<StreamEvent>& events) {
    std::vector<std::string> out;
    for (const StreamEvent& e : events) out.push_back(describe(e));
    return out;
}

// The response of the last event, when it is Done.
inline const LlmResponse* final_response(const std::vector<StreamEvent>& events) {
    if (events.empty()) return nullptr;
    const auto* done = std::get_if<StreamEvent::Done>(&events.back());
    return done ? &done->response : nullptr;
}

// One fake provider for the whole suite, reset before each test; no proxy variable is set while a
// test runs, so the machine's own settings do not reach the client.
class FakeProviderSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new zelvor::testing::FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) env_.set(name, std::nullopt);
        provider().reset();
    }
    static zelvor::testing::FakeProviderProcess& provider() { return *provider_; }

    zelvor::testing::ScopedEnv env_;

private:
    static inline zelvor::testing::FakeProviderProcess* provider_ = nullptr;
};

}  // namespace zelvor::core::llm::anthropic_test
