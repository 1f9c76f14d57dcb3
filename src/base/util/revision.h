// base/util — process-wide revision numbers for state that is saved.
// Owns: next_revision.
#pragma once
#include <cstdint>

namespace zelvor::base::util {

// A fresh number on every call, unique in the process: a piece of state that takes one on every change
// lets a saver tell "exactly what was written last" by comparing numbers, whichever object made them.
std::uint64_t next_revision();

}  // namespace zelvor::base::util
