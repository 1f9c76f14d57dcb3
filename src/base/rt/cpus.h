// base/rt — how many threads the runtime's worker pool gets.
// Owns: the CPUs this process may run on, and the ZELVOR_WORKER_THREADS setting that overrides the
//       worker count.
#pragma once
#include <cstddef>

namespace zelvor::rt {

// The CPUs in this process's affinity mask (a process pinned with taskset or a container's cpuset
// sees its own share), at least 1; the machine's count where the mask cannot be read.
std::size_t available_cpus();

// Worker threads for `cpus` CPUs: 2 × cpus (at least 2), or the whole number 1..4096 that `setting`
// (the ZELVOR_WORKER_THREADS environment variable; nullptr when unset) holds. A setting that is
// not such a number is ignored, with a warning.
std::size_t worker_threads_for(std::size_t cpus, const char* setting);

}  // namespace zelvor::rt
