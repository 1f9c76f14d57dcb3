#include "base/rt/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvor::rt {

void return_large_blocks() {
#if defined(__GLIBC__)
    // A fixed bound also stops the automatic raising of it.
    (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace zelvor::rt
