// base/rt — the asynchronous runtime vocabulary of the system.
// Owns: the process-wide runtime (worker threads + blocking pool), Task<T>, spawn/JoinHandle, JoinSet,
// block_on (also with an interrupt check), spawn_blocking, sleep, with_timeout, shielded/with_cleanup,
// Channel, Broadcast, OneShot, Mutex, RwLock, Semaphore, CancellationToken and unless_cancelled (a task
// raced against a token). Other code uses this vocabulary instead of raw Asio.
//
// Build cost: the machinery of spawning, joining, racing, time limits and parking is written once over
// Task<void> and compiled in base/rt's own sources; the templates in these headers are thin typed ends
// (a value slot and a small coroutine per value type, see value_slot.h), so a source that spawns or
// awaits a new type does not instantiate Asio's spawning and racing templates again.
// Uses: Asio (C++20 coroutines), base/error, base/log (spans follow tasks).
//
// A Task starts lazily: calling a coroutine only creates it, and its body runs when the Task is
// awaited (or spawned). Whatever it takes by reference or pointer must therefore outlive the await,
// not just the call; a Task that is spawned, or kept to be awaited later, takes its inputs by value.
//     Task<void> save(const Session& s);   // fine: co_await save(session) while `session` lives
//     auto job = save(Session{...});       // wrong: the temporary is gone before job is awaited
//
// Life cycle:
// - A forked child starts with no runtime and builds its own on first use (runtime.h).
// - An aborted task reports cancelled; clean-up that must still run after a cancel goes in a
//   shielded section (cleanup.h).
// - block_on can wake regularly to check for an interrupt and cancel the task (spawn.h).
// - A task sees the logging span current where it was spawned, on whichever thread it runs.
//
// Rules every piece keeps:
// - Every task runs on a strand of its own over the shared I/O context, so one task never runs on two
//   threads at once, while different tasks run in parallel on the worker threads.
// - Work a worker thread hands on (waking a parked task, a strand's next handler, a job it posts,
//   what its poll of sockets and timers completes) is queued for that same thread: it runs there once
//   the handler returns, behind the work queued before it, and wakes no other thread. When a worker
//   stays in handlers for 10 to 20 ms, the runtime sends an idle worker to the queue (runtime.cc); what
//   the handler running then queued itself still waits for it. A handler that goes on computing long
//   after a wake-up delays the woken task that long: long computations belong on spawn_blocking.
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
#include "base/rt/cleanup.h"
#include "base/rt/join_set.h"
#include "base/rt/mutex.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/rw_lock.h"
#include "base/rt/semaphore.h"
#include "base/rt/sigpipe.h"
#include "base/rt/spawn.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
