// base/rt — how the process heap keeps memory the runtime's threads have freed.
// Owns: return_large_blocks.
#pragma once

namespace zelvor::rt {

// Makes every allocation of 1 MiB or more a mapping of its own, given back to the system when freed.
// Left to itself the C library raises that bound after each such block is freed (up to 32 MiB), so the
// large transient buffers of a run (requests, streamed arguments, file contents) settle in the worker
// threads' heaps and stay resident after they are freed. Called when the runtime is built; does
// nothing where the C library has no such setting.
void return_large_blocks();

}  // namespace zelvor::rt
