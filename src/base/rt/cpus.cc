/*
 * Reads the kernel's CPU affinity mask, turns a CPU count passed in by the caller into a worker
 * count, and splits blocking work over short-lived threads. The three functions share no state and
 * can be called in any order.
 */
#include "base/rt/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log/log.h"

namespace zelvor::rt {

std::size_t available_cpus() {
    // A fixed cpu_set_t holds 1024 CPUs; larger machines need a larger mask.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= 1u << 20; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return static_cast<std::size_t>(std::max(count, 1));
        }
        // Saved before CPU_FREE, which may change errno. EINVAL means the mask is smaller than the
        // kernel's, so the size doubles, 1024 to 2048 and so on; other errors end the search.
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) break;
    }
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t worker_threads_for(std::size_t cpus, const char* setting) {
    const std::size_t standard = std::max<std::size_t>(2, 2 * cpus);
    if (setting == nullptr) return standard;
    std::string_view text(setting);
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "8x" parses as 8 but stops before the x, so the
    // standard count applies.
    if (ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 4096) return value;
    base::log::warn("zelvor_code::runtime",
                    "ZELVOR_WORKER_THREADS={} is not a whole number from 1 to 4096; using {} worker threads", text,
                    standard);
    return standard;
}

void run_on_threads(std::size_t parts, const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back(work, part);
        } catch (const std::system_error&) {
            // Runs to completion here before the next part gets a thread.
            work(part);
        }
    }
    if (parts > 0) work(0);
    for (auto& helper : helpers) helper.join();
}

}  // namespace zelvor::rt
