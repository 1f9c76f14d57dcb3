// The agent loop's own cost per tool turn at histories of 10, 100 and 1,000 messages.
// The model is an in-process client that answers at once (a tool call per turn, then a final
// text), the tool a no-op that appends its result; events stream into a channel that a task drains.
// Every run must give the same result shape (checked) before its time counts. Runs of the three
// history sizes are interleaved. Prints min and median per turn and, on the last line, the ratio of
// the 1,000-message median to the 100-message median (linear growth would be about 10).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "core/agent/loop/agent_loop.h"

using namespace zelvor;
using namespace zelvor::core;

namespace {

llm::LlmResponse answer(bool tool, std::uint64_t turn) {
    llm::LlmResponse response;
    response.message.role = "assistant";
    if (tool) {
        response.message.content.push_back(
            llm::ContentBlock::ToolUse{"call-" + std::to_string(turn), "noop", nlohmann::json{{"turn", turn}}});
    } else {
        response.message.content.push_back(llm::ContentBlock::Text{"Everything is done."});
    }
    response.usage = {100, 10, 110, std::nullopt, std::nullopt};
    response.stop_reason = "end_turn";
    return response;
}

// Answers `tool_turns` times with a tool call, then with a final text; streams only Done.
class InstantClient final : public llm::LlmClient {
public:
    explicit InstantClient(std::uint64_t tool_turns) : tool_turns_(tool_turns) {}
    rt::Task<base::Result<llm::LlmResponse>> complete(const std::vector<llm::Message>&, std::optional<std::string>,
                                                      const llm::ToolList&) override {
        co_return next();
    }
    rt::Task<base::Result<llm::StreamReceiver>> complete_streaming(const std::vector<llm::Message>&,
                                                                   std::optional<std::string>,
                                                                   const llm::ToolList&,
                                                                   rt::CancellationToken) override {
        auto [sender, receiver] = llm::make_stream_channel();
        (void)sender.try_send(llm::StreamDone{next()});
        co_return std::move(receiver);
    }

private:
    llm::LlmResponse next() {
        ++calls_;
        return answer(calls_ <= tool_turns_, calls_);
    }
    std::uint64_t tool_turns_;
    std::uint64_t calls_ = 0;
};

class NoopToolTurn final : public agent::ToolTurnRunner {
public:
    rt::Task<base::Result<void>> execute_tool_turn(agent::AgentLoop&, const std::vector<llm::ToolCall>& calls,
                                                   agent::ExecutionLoopState& state,
                                                   const agent::OptionalEventSender&, const std::string&,
                                                   const std::optional<std::string>&, rt::CancellationToken) override {
        for (const auto& call : calls) {
            ++state.tool_calls_count;
            state.messages.push_back(llm::Message::tool_result(call.id, "ok", false));
        }
        co_return base::Result<void>();
    }
};

std::vector<llm::Message> history_of(std::size_t n) {
    std::vector<llm::Message> messages;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            messages.push_back(llm::Message::user("please look at file number " + std::to_string(i)));
        } else {
            messages.push_back(answer(false, i).message);
        }
    }
    return messages;
}

rt::Task<std::vector<agent::AgentEvent>> drain(rt::Receiver<agent::AgentEvent> receiver) {
    std::vector<agent::AgentEvent> events;
    while (auto event = co_await receiver.recv()) events.push_back(std::move(*event));
    co_return events;
}

struct RunResult {
    double seconds = 0;
    std::size_t messages = 0;
    std::uint64_t tool_calls = 0;
    std::size_t events = 0;
};

rt::Task<RunResult> run_once(const std::vector<llm::Message>& history, std::uint64_t turns) {
    agent::AgentLoop loop;
    loop.config = agent::AgentConfig{};
    loop.config.max_tool_rounds = turns + 10;
    loop.config.continuation_enabled = false;
    loop.tool_context = tools::ToolContext(std::filesystem::path("/nonexistent-bench-workspace"));
    loop.llm_client = std::make_shared<InstantClient>(turns);
    loop.tool_turn_runner = std::make_shared<NoopToolTurn>();
    auto [sender, receiver] = rt::channel<agent::AgentEvent>(256);
    auto draining = drain(std::move(receiver));
    auto drained = rt::spawn(std::move(draining));
    auto started = std::chrono::steady_clock::now();
    auto result = co_await loop.execute_loop(history, "continue with the next file", std::string("bench"),
                                             std::move(sender), rt::CancellationToken(), std::nullopt, true);
    auto events = co_await drained.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result || !events) {
        std::fprintf(stderr, "run failed: %s\n", result ? "events" : result.error().message().c_str());
        std::exit(1);
    }
    co_return RunResult{seconds, result->messages.size(), result->tool_calls_count, events->size()};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t turns = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::vector<std::size_t> sizes = {10, 100, 1000};
    std::vector<std::vector<llm::Message>> histories;
    for (auto n : sizes) histories.push_back(history_of(n));
    std::vector<std::vector<double>> per_turn(sizes.size());
    std::vector<RunResult> expected(sizes.size());
    for (int r = 0; r < runs + 1; ++r) {  // the first round warms up and fixes the expected shape
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto out = rt::block_on(run_once(histories[i], turns));
            if (!out) return 1;
            if (r == 0) {
                expected[i] = *out;
                // user prompt, then per tool turn a call and its result, then the final answer
                if (out->messages != sizes[i] + 2 * turns + 2 || out->tool_calls != turns) {
                    std::fprintf(stderr, "unexpected run shape\n");
                    return 1;
                }
                continue;
            }
            if (out->messages != expected[i].messages || out->events != expected[i].events) {
                std::fprintf(stderr, "runs differ\n");
                return 1;
            }
            per_turn[i].push_back(out->seconds * 1e6 / static_cast<double>(turns + 1));
        }
    }
    std::printf("agent loop, %llu tool turns + 1 final turn per run, %d runs each, 1 runtime\n",
                static_cast<unsigned long long>(turns), runs);
    std::vector<double> medians;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        double mn = *std::min_element(per_turn[i].begin(), per_turn[i].end());
        double md = median(per_turn[i]);
        medians.push_back(md);
        std::printf("history %5zu messages: per turn min %8.1f us  median %8.1f us\n", sizes[i], mn, md);
    }
    std::printf("ratio median_per_turn_1000/median_per_turn_100 = %.2f  (median at 100 = %.3f ms, target <= 1 ms)\n",
                medians[2] / medians[1], medians[1] / 1000.0);
    return 0;
}
