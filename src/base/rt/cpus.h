// base/rt — how many threads the runtime's worker pool gets, and work shared out among threads.
// Owns: the CPUs this process may run on, the ZELVOR_WORKER_THREADS setting that overrides the
//       worker count, and run_on_threads.
#pragma once
#include <cstddef>
#include <functional>

namespace zelvor::rt {

// The CPUs in this process's affinity mask (a process pinned with taskset or a container's cpuset
// sees its own share), at least 1; the machine's count where the mask cannot be read.
std::size_t available_cpus();

// Worker threads for `cpus` CPUs: 2 × cpus (at least 2), or the whole number 1..4096 that `setting`
// (the ZELVOR_WORKER_THREADS environment variable; nullptr when unset) holds. A setting that is
// not such a number is ignored, with a warning.
std::size_t worker_threads_for(std::size_t cpus, const char* setting);

// Runs work(0) .. work(parts - 1) at once, work(0) on the calling thread and each other part on a
// thread of its own (on the calling thread too when no thread can be started), and returns when all
// have. For CPU-bound work done by a blocking call, split into parts that need no locks.
void run_on_threads(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace zelvor::rt
