// base/rt — the asynchronous runtime vocabulary of the system.
// Owns: the process-wide runtime (worker threads + blocking pool), Task<T>, spawn/JoinHandle, JoinSet,
// block_on, spawn_blocking, sleep, with_timeout, Channel, Broadcast, OneShot, Mutex, RwLock, Semaphore,
// CancellationToken. Other code uses this vocabulary instead of raw Asio.
// Uses: Asio (C++20 coroutines), base/error.
//
// Rules every piece keeps:
// - Every task runs on a strand of its own over the shared I/O context, so one task never runs on two
//   threads at once, while different tasks run in parallel on the worker threads.
// - Every wait is cancellable through Asio per-operation cancellation: a raced-away, timed-out or aborted
//   wait gives up its place (its timer, queue slot or lock request) and the awaiting coroutine unwinds
//   with operation_aborted.
// - All primitives are thread-safe; none assumes a strand of its users.
//
// Compiler note (GCC 12): inside a coroutine, a lambda or brace-initialised aggregate created within a
// co_await expression is destroyed twice (its captures are released one time too many). Create such
// values, or the task that takes them, in a statement of their own and co_await that:
//     auto job = rt::spawn_blocking([path] { return read(path); });
//     auto text = co_await std::move(job);
#pragma once

#include "base/rt/blocking.h"
#include "base/rt/broadcast.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/channel.h"
#include "base/rt/join_set.h"
#include "base/rt/mutex.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/rw_lock.h"
#include "base/rt/semaphore.h"
#include "base/rt/spawn.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
