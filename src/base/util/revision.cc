/*
 * Counts calls in one relaxed atomic, so numbers start at 1 and order no other memory.
 */
#include "base/util/revision.h"

#include <atomic>

namespace zelvor::base::util {

std::uint64_t next_revision() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace zelvor::base::util
