// The session lane queue's own cost: commands per second through one lane with trivial commands (1, 4
// and 16 submitters, the lane's limit set to match), the scheduler's latency from submit to start, and
// the CPU time that idle queued sessions cost per second. The reference is the scheduler's 10 ms tick:
// the queue starts at most one command per tick, and a command should wait no more than one tick.
//
//     bench/lane_queue.sh [BUILD_DIR] [COMMANDS_PER_RUN] [IDLE_SESSIONS]
//     bench_lane_queue [commands_per_run] [idle_sessions]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "core/queue/session_lane_queue.h"
#include "lane/queue.h"

namespace {

using namespace std::chrono_literals;
using zelvor::core::queue::SessionCommand;
using zelvor::core::queue::SessionLane;
using zelvor::core::queue::SessionLaneQueue;
using zelvor::core::queue::SessionQueueConfig;
using Clock = std::chrono::steady_clock;
namespace rt = zelvor::rt;
namespace base = zelvor::base;

// Answers at once and notes when it started.
class TrivialCommand final : public SessionCommand {
public:
    explicit TrivialCommand(Clock::time_point* started) : started_(started) {}
    rt::Task<base::Result<nlohmann::json>> execute() override {
        if (started_) *started_ = Clock::now();
        co_return nlohmann::json{{"exit_code", 0}, {"metadata", nullptr}, {"output", "ok"}};
    }
    std::string command_type() const override { return "read"; }
    nlohmann::json payload() const override { return nlohmann::json::object(); }

private:
    Clock::time_point* started_;
};

std::shared_ptr<SessionLaneQueue> open_queue(std::size_t query_limit, std::string id) {
    SessionQueueConfig config;
    config.query_max_concurrency = query_limit;
    auto made = rt::block_on(SessionLaneQueue::create(std::move(id), config, nullptr));
    if (!made || !*made) {
        std::fprintf(stderr, "cannot build a session queue\n");
        std::exit(1);
    }
    std::shared_ptr<SessionLaneQueue> queue = std::move(**made);
    queue->start();
    return queue;
}

// One submitter: submits, waits for the answer, repeats; counts correct answers.
rt::Task<std::size_t> submitter(std::shared_ptr<SessionLaneQueue> queue, std::size_t commands) {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < commands; ++i) {
        auto command = std::make_unique<TrivialCommand>(nullptr);
        auto reply = co_await queue->submit(SessionLane::Query, std::move(command));
        auto got = co_await reply.recv();
        if (got && *got && (**got)["output"] == "ok") ++ok;
    }
    co_return ok;
}

double commands_per_second(std::size_t concurrency, std::size_t commands) {
    auto queue = open_queue(concurrency, "bench");
    std::size_t per_submitter = std::max<std::size_t>(1, commands / concurrency);
    auto start = Clock::now();
    std::vector<rt::JoinHandle<std::size_t>> handles;
    for (std::size_t i = 0; i < concurrency; ++i) handles.push_back(rt::spawn(submitter(queue, per_submitter)));
    std::size_t ok = 0;
    for (auto& h : handles) {
        auto joined = rt::block_on(h.join());
        if (joined && *joined) ok += **joined;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok != per_submitter * concurrency) {
        std::fprintf(stderr, "wrong answers: %zu of %zu\n", ok, per_submitter * concurrency);
        std::exit(1);
    }
    return static_cast<double>(ok) / seconds;
}

// Submit-to-start latencies (ms) of single commands on an idle queue, with irregular gaps so the
// submissions do not lock onto the tick's phase.
std::vector<double> start_latencies(std::size_t samples) {
    auto queue = open_queue(4, "latency");
    std::vector<double> out;
    unsigned seed = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
        seed = seed * 1103515245 + 12345;
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (seed >> 8) % 9000));
        Clock::time_point started{};
        Clock::time_point submitted = Clock::now();
        auto reply = rt::block_on(queue->submit(SessionLane::Query, std::make_unique<TrivialCommand>(&started)));
        if (!reply) std::exit(1);
        auto got = rt::block_on(reply->recv());
        if (!got || !*got || !**got) std::exit(1);
        out.push_back(std::chrono::duration<double, std::milli>(started - submitted).count());
    }
    return out;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the process spends per wall second over `window`.
double cpu_per_second(std::chrono::milliseconds window) {
    double cpu0 = process_cpu_seconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    double cpu1 = process_cpu_seconds();
    return (cpu1 - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t commands = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    std::size_t idle_sessions = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    const int kRuns = 5;
    const double tick_ms = static_cast<double>(zelvor::lane::kSchedulerTick.count());

    // Throughput: runs of the three concurrency levels interleaved.
    std::vector<std::size_t> levels = {1, 4, 16};
    std::vector<std::vector<double>> rates(levels.size());
    for (int run = 0; run < kRuns; ++run) {
        for (std::size_t i = 0; i < levels.size(); ++i) rates[i].push_back(commands_per_second(levels[i], commands));
    }
    std::printf("commands/s through one lane (%zu trivial commands per run, %d runs; the tick allows %.0f/s)\n",
                commands, kRuns, 1000.0 / tick_ms);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        std::printf("  %2zu concurrent: min %.1f  median %.1f\n", levels[i],
                    *std::min_element(rates[i].begin(), rates[i].end()), median(rates[i]));
    }

    std::vector<double> latency = start_latencies(200);
    std::printf("submit-to-start latency (ms, 200 single commands): min %.2f  median %.2f  p99 %.2f  max %.2f\n",
                *std::min_element(latency.begin(), latency.end()), median(latency), percentile(latency, 0.99),
                *std::max_element(latency.begin(), latency.end()));

    // Idle cost: the runtime alone, then with the idle sessions, measured in alternation.
    std::vector<double> baseline, loaded;
    for (int run = 0; run < 3; ++run) {
        baseline.push_back(cpu_per_second(1000ms));
        std::vector<std::shared_ptr<SessionLaneQueue>> sessions;
        for (std::size_t i = 0; i < idle_sessions; ++i) sessions.push_back(open_queue(4, "idle-" + std::to_string(i)));
        std::this_thread::sleep_for(200ms);
        loaded.push_back(cpu_per_second(1000ms));
        sessions.clear();
        std::this_thread::sleep_for(200ms);
    }
    double idle_cost = median(loaded) - median(baseline);
    std::printf("CPU per second of %zu idle queued sessions: min %.3f  median %.3f s/s (runtime alone: median %.3f)\n",
                idle_sessions, *std::min_element(loaded.begin(), loaded.end()) - median(baseline), idle_cost,
                median(baseline));

    std::printf("lane_queue: median_start_latency_over_tick=%.3f rate1_over_tick_bound=%.3f idle_cpu_per_session_us_per_s=%.2f\n",
                median(latency) / tick_ms, median(rates[0]) * tick_ms / 1000.0,
                idle_cost * 1e6 / static_cast<double>(idle_sessions));
    return 0;
}
