/*
 * Fills slices of the buffer with pread, one slice per thread, then adds up the slices in file
 * order to find the unbroken run from the start. Each thread writes only its own slice and its own
 * slot in `got`, so no locking is needed.
 */
#include "base/fs/read_shares.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/rt/cpus.h"

namespace zelvor::base::fs {

std::size_t read_in_shares(int fd, char* out, std::size_t size) {
    constexpr std::size_t kShare = std::size_t{1} << 20;
    constexpr std::size_t kMaxShares = 4;
    const std::size_t shares = std::min({rt::available_cpus(), kMaxShares, size / kShare});
    if (shares < 2) return 0;
    // Shares start on page boundaries, so no two threads fill one page.
    const std::size_t step = (size / shares + 4095) & ~std::size_t{4095};
    std::vector<std::size_t> got(shares, 0);
    rt::run_on_threads(shares, [&](std::size_t k) {
        const std::size_t from = std::min(size, k * step);
        const std::size_t to = std::min(size, from + step);
        std::size_t done = 0;
        while (from + done < to) {
            const ssize_t n = ::pread(fd, out + from + done, to - from - done, static_cast<off_t>(from + done));
            if (n < 0 && errno == EINTR) continue;
            // End of file and a real error both just leave this share short.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        got[k] = done;
    });
    std::size_t whole = 0;
    for (std::size_t k = 0; k < shares; ++k) {
        whole += got[k];
        // With 1 MiB shares, if the second stops after 300 KiB, the result is 1 MiB + 300 KiB,
        // even if later shares were filled.
        if (whole != std::min(size, (k + 1) * step)) break;  // a short share ends what was read whole
    }
    return whole;
}

}  // namespace zelvor::base::fs
