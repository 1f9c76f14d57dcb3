// What rt::unless_cancelled costs per call: a task awaited through it against the same task awaited
// directly, in one coroutine on the runtime, with a token that never fires (the send path's normal
// case: every streamed piece and event is read through it). Two tasks: one whose value is already
// there (it ends without waiting) and one that waits once (it yields to the runtime and is resumed).
// Both loops add up the values they got, checked equal before any time is printed; the runs of the
// two loops are interleaved. Prints min and median nanoseconds per call, the ratio per case, and a
// last line with the worst ratio.
//
//     bench/unless_cancelled.sh [BUILD_DIR] [CALLS_PER_RUN] [RUNS]
//     bench_unless_cancelled [calls_per_run] [runs]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/rt/rt.h"

namespace {

namespace rt = zelvor::rt;
using Clock = std::chrono::steady_clock;

rt::Task<std::int64_t> value_there(std::int64_t i) { co_return i; }

rt::Task<std::int64_t> value_after_a_wait(std::int64_t i) {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return i;
}

using Make = rt::Task<std::int64_t> (*)(std::int64_t);

struct Run {
    double ns_per_call = 0;
    std::int64_t sum = 0;
};

rt::Task<Run> direct_loop(Make make, std::int64_t calls) {
    Run run;
    auto start = Clock::now();
    for (std::int64_t i = 0; i < calls; ++i) {
        auto task = make(i);
        run.sum += co_await std::move(task);
    }
    run.ns_per_call = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(calls);
    co_return run;
}

rt::Task<Run> raced_loop(Make make, std::int64_t calls, rt::CancellationToken token) {
    Run run;
    auto start = Clock::now();
    for (std::int64_t i = 0; i < calls; ++i) {
        auto raced = rt::unless_cancelled(make(i), token);
        std::optional<std::int64_t> got = co_await std::move(raced);
        if (!got) {
            std::fprintf(stderr, "the token never fires, yet a call came back cancelled\n");
            std::exit(1);
        }
        run.sum += *got;
    }
    run.ns_per_call = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(calls);
    co_return run;
}

Run run_on_runtime(rt::Task<Run> loop) {
    auto r = rt::block_on(std::move(loop));
    if (!r) {
        std::fprintf(stderr, "benchmark task failed: %s\n", r.error().message().c_str());
        std::exit(1);
    }
    return *r;
}

struct Figures {
    double min = 0;
    double median = 0;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t calls = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 200000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    if (calls <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [calls_per_run > 0] [runs > 0]\n", argv[0]);
        return 2;
    }
    struct Case {
        const char* name;
        Make make;
    };
    const Case cases[] = {{"value already there", &value_there}, {"value after one wait", &value_after_a_wait}};
    rt::CancellationToken token;  // never fires
    double worst = 0;
    for (const Case& c : cases) {
        // Warm-up, and the check that both loops did the same work.
        Run direct = run_on_runtime(direct_loop(c.make, calls));
        Run raced = run_on_runtime(raced_loop(c.make, calls, token));
        if (direct.sum != raced.sum) {
            std::fprintf(stderr, "%s: results differ (%lld vs %lld)\n", c.name, (long long)direct.sum,
                         (long long)raced.sum);
            return 1;
        }
        std::vector<double> direct_ns;
        std::vector<double> raced_ns;
        for (int r = 0; r < runs; ++r) {
            direct_ns.push_back(run_on_runtime(direct_loop(c.make, calls)).ns_per_call);
            raced_ns.push_back(run_on_runtime(raced_loop(c.make, calls, token)).ns_per_call);
        }
        Figures d = figures(direct_ns);
        Figures u = figures(raced_ns);
        double ratio = u.median / d.median;
        worst = std::max(worst, ratio);
        std::printf(
            "%-22s direct: min %8.1f median %8.1f ns/call | unless_cancelled: min %8.1f median %8.1f ns/call | "
            "overhead %8.1f ns/call | ratio %.2f\n",
            c.name, d.min, d.median, u.min, u.median, u.median - d.median, ratio);
    }
    std::printf("worst ratio %.2f\n", worst);
    return 0;
}
