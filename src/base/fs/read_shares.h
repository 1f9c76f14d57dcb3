// base/fs — reading a large file's bytes on a few threads at once. Most of a large read's time is the
// kernel filling memory the process never touched, and several threads fill theirs side by side.
//
//     std::size_t whole = base::fs::read_in_shares(fd, buffer, size);  // then read on from `whole`
//
// Uses pread, so the descriptor's offset is left as it was.
#pragma once
#include <cstddef>

namespace zelvor::base::fs {

// Reads the first `size` bytes of `fd` into `out` in shares of a megabyte and more, one share per
// thread (up to 4, and no more than the CPUs this process may use). Returns how many bytes from the
// start were read whole: `size`, or less when the file turned out shorter, a read failed, the
// descriptor cannot be read at an offset (a pipe), or `size` is too small to share (0). The caller
// reads on from there in turn, which meets the end or the error itself.
std::size_t read_in_shares(int fd, char* out, std::size_t size);

}  // namespace zelvor::base::fs
