// Hand-offs between tasks on the runtime, and parallel work that hands off as it goes. One process runs
// one case for a number of runs and prints each run's milliseconds and a checksum of the work done;
// bench/rt_handoff.py runs two builds of this program (this tree's runtime and another's) as whole
// processes, interleaved, checks the checksums equal and prints min, median and the ratio per case.
//
//   chain     two tasks handing a value back and forth through channels: time per round trip is the
//             cost of two hand-offs (wake-up, resumption) with nothing else to do.
//   notify    one task per CPU computing in small steps, telling a collector task about each step
//             through a channel and going on computing at once (the case a hand-off kept on the
//             waker's thread could slow: the collector waits for the step's end).
//   fanout    one task spawns a task per CPU, each computing in steps with a hand-off to a peer task
//             between steps, and joins them all: parallel work started from the runtime itself.
//
//     bench_rt_handoff CASE [runs]      (prints "run <ms> <checksum>" lines)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "base/rt/rt.h"

namespace {

namespace rt = zelvor::rt;
using Clock = std::chrono::steady_clock;

// A fixed amount of arithmetic (tens of microseconds), whose result depends on every step.
std::uint64_t compute(std::uint64_t seed) {
    std::uint64_t x = seed | 1;
    for (int i = 0; i < 20000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 17;
}

std::size_t cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// chain --------------------------------------------------------------------------------------------

rt::Task<std::uint64_t> bouncer(rt::Receiver<std::uint64_t> in, rt::Sender<std::uint64_t> out) {
    std::uint64_t n = 0;
    while (auto v = co_await in.recv()) {
        if (!co_await out.send(*v + 1)) break;
        ++n;
    }
    co_return n;
}

rt::Task<std::uint64_t> chain(int rounds) {
    auto [to_peer, peer_in] = rt::channel<std::uint64_t>(1);
    auto [peer_out, from_peer] = rt::channel<std::uint64_t>(1);
    auto peer = rt::spawn(bouncer(std::move(peer_in), std::move(peer_out)));
    std::uint64_t v = 0;
    for (int i = 0; i < rounds; ++i) {
        (void)co_await to_peer.send(v);
        auto back = co_await from_peer.recv();
        v = back ? *back : 0;
    }
    { auto gone = std::move(to_peer); }
    auto n = co_await peer.join();
    co_return v + (n ? *n : 0);
}

// notify -------------------------------------------------------------------------------------------

rt::Task<std::uint64_t> stepper(std::uint64_t seed, int steps, rt::Sender<std::uint64_t> report) {
    std::uint64_t x = seed;
    for (int i = 0; i < steps; ++i) {
        x = compute(x);
        (void)co_await report.send(x & 0xffff);
    }
    co_return x;
}

rt::Task<std::uint64_t> collector(rt::Receiver<std::uint64_t> in) {
    std::uint64_t sum = 0;
    while (auto v = co_await in.recv()) sum += *v;
    co_return sum;
}

rt::Task<std::uint64_t> notify(std::size_t tasks, int steps) {
    auto [report, reports] = rt::channel<std::uint64_t>(64);
    auto collecting = rt::spawn(collector(std::move(reports)));
    rt::JoinSet<std::uint64_t> set;
    for (std::size_t t = 0; t < tasks; ++t) set.spawn(stepper(t + 1, steps, report));
    { auto gone = std::move(report); }
    std::uint64_t sum = 0;
    while (auto r = co_await set.join_next()) sum += *r ? **r : 0;
    auto collected = co_await collecting.join();
    co_return sum + (collected ? *collected : 0);
}

// fanout -------------------------------------------------------------------------------------------

rt::Task<std::uint64_t> echo(rt::Receiver<std::uint64_t> in, rt::Sender<std::uint64_t> out) {
    while (auto v = co_await in.recv()) {
        if (!co_await out.send(*v)) break;
    }
    co_return 0;
}

rt::Task<std::uint64_t> worker(std::uint64_t seed, int steps) {
    auto [to_echo, echo_in] = rt::channel<std::uint64_t>(1);
    auto [echo_out, from_echo] = rt::channel<std::uint64_t>(1);
    auto peer = rt::spawn(echo(std::move(echo_in), std::move(echo_out)));
    std::uint64_t x = seed;
    for (int i = 0; i < steps; ++i) {
        x = compute(x);
        (void)co_await to_echo.send(x);
        auto back = co_await from_echo.recv();
        x = back ? *back : 0;
    }
    { auto gone = std::move(to_echo); }
    (void)co_await peer.join();
    co_return x;
}

rt::Task<std::uint64_t> fanout(std::size_t tasks, int steps) {
    rt::JoinSet<std::uint64_t> set;
    for (std::size_t t = 0; t < tasks; ++t) set.spawn(worker(t + 1, steps));
    std::uint64_t sum = 0;
    while (auto r = co_await set.join_next()) sum += *r ? **r : 0;
    co_return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_rt_handoff chain|notify|fanout [runs]\n");
        return 2;
    }
    std::string which = argv[1];
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::size_t tasks = cpus();
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        zelvor::base::Result<std::uint64_t> got = zelvor::base::Error("unknown case");
        if (which == "chain") {
            got = rt::block_on(chain(20000));
        } else if (which == "notify") {
            got = rt::block_on(notify(tasks, 400));
        } else if (which == "fanout") {
            // Spawned from a task, so the whole fan-out starts on a worker thread.
            got = rt::block_on(fanout(tasks, 400));
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!got) {
            std::fprintf(stderr, "%s\n", got.error().message().c_str());
            return 1;
        }
        std::printf("run %.3f %llu\n", ms, static_cast<unsigned long long>(*got));
    }
    return 0;
}
