// python/binding — waiting for the core from Python. See ref.h.
// Every method that waits converts its arguments with the GIL held, then calls run_blocking: the GIL
// is released, the task runs on the process runtime (built on first use) and the calling thread
// sleeps until it ends, waking every 100 ms to let Ctrl-C through; the GIL is taken back before any
// Python object is touched again.
#pragma once
#include "python/binding/ref.h"
#include "python/binding/log_bridge.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error/result.h"
#include "base/rt/any_thread.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"

namespace zelvor::python::bind {

// Whether this thread holds the GIL (of any interpreter).
bool holds_gil();
// Drops a strong reference from any thread: at once when this thread holds the GIL, otherwise soon
// after under the GIL (the main thread's next chance, a waiting call's next wake-up or its return).
// Drops still waiting when the interpreter finalises are left undone.
void release_reference(PyObject* object);
// With the GIL held: drops the references queued by release_reference.
void release_pending_references();

namespace detail {

// With the GIL released: the runtime, built if needed. On failure `error` holds the builder's message.
bool ensure_runtime(std::string& error);
// With the GIL held, at import: remembers the main thread when this is it.
void note_main_thread();
// Called on the waiting thread with the GIL released: takes the GIL, runs pending signal handlers and
// answers whether one raised (the exception stays set on this thread for the caller to report).
bool signal_raised();
// With the GIL held: raises what ended the task early (PanicException unless a signal handler's
// exception is already pending).
void raise_task_failure(const base::Error& error, bool interrupted);

}  // namespace detail

// For core operations that are synchronous but wait on the runtime themselves: runs `fn` on this
// thread with the GIL released, the runtime built first. Returns its result; on failure nullopt with
// PanicException set: the runtime cannot be built, this is one of the runtime's own threads (a hook
// handler calling back in), or an exception escaped `fn`.
template <class F>
auto call_without_gil(F fn) -> std::optional<decltype(fn())> {
    if (auto refused = rt::detail::block_on_refused()) {
        detail::raise_task_failure(*refused, false);
        return std::nullopt;
    }
    std::optional<decltype(fn())> out;
    std::string runtime_error, failure;
    refresh_log_level();
    Py_BEGIN_ALLOW_THREADS
    if (detail::ensure_runtime(runtime_error)) {
        try {
            out.emplace(fn());
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
    } else {
        failure = "the asynchronous runtime could not be created: " + runtime_error;
    }
    Py_END_ALLOW_THREADS
    release_pending_references();
    deliver_pending_logs();
    if (!out) detail::raise_task_failure(base::Error(failure), false);
    return out;
}

namespace detail {

// Marks a Python callback (a hook handler, a slash command) running on one of the runtime's threads,
// for as long as the scope lives. Constructed and destroyed with the GIL held.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

// After an interrupt the task was told to stop: waits for it to end, except that a task still not done
// once the grace has passed while Python callbacks run on the runtime's threads is let go. Such a
// callback may be what the task waits for, and nothing stops Python code from outside; it finishes
// on its own, its answer unused. Without the GIL.
void await_aborted(const std::function<bool()>& finished, const std::function<void()>& let_go);

}  // namespace detail

// Drives `task` to its end with the GIL released and returns its value. On failure returns nullopt
// with a Python exception set:
//   PanicException when the runtime cannot be built (the next call tries again), when the caller is
//   one of the runtime's own threads (a hook handler calling back into a blocking method), or when
//   an exception escaped the task;
//   the signal handler's exception (KeyboardInterrupt for Ctrl-C) when a signal interrupted the wait;
//   the task was cancelled and has ended by then (or, when a Python callback keeps it from ending,
//   it is left to end by itself).
// `task` must own everything it uses: no Python object may be reachable from it.
//
// On one of the runtime's own threads (a hook or slash-command handler) the call raises PanicException,
// unless `on_runtime_thread` is hand_off: then the wait is handed to a thread of its own
// (rt::block_on_any_thread), for the calls that touch nothing a handler's own run may hold (creating
// agents, opening sessions).
enum class OnRuntimeThread { refuse, hand_off };

template <class T>
std::optional<T> run_blocking(rt::Task<T> task, OnRuntimeThread on_runtime_thread = OnRuntimeThread::refuse) {
    const bool handing_off = rt::detail::block_on_refused().has_value();
    if (handing_off && on_runtime_thread == OnRuntimeThread::refuse) {
        detail::raise_task_failure(*rt::detail::block_on_refused(), false);
        return std::nullopt;
    }
    std::optional<base::Result<T>> outcome;
    std::string runtime_error;
    bool interrupted = false;
    refresh_log_level();
    Py_BEGIN_ALLOW_THREADS
    if (detail::ensure_runtime(runtime_error) && handing_off) {
        outcome.emplace(rt::block_on_any_thread(std::move(task)));
    } else if (runtime_error.empty()) {
        // Waited on from this thread: no task of its own on the runtime for the wait.
        rt::JoinHandle<T> handle = rt::spawn(std::move(task));
        std::optional<base::Result<T>> ended = handle.wait_blocking([&interrupted] {
            if (!interrupted) interrupted = detail::signal_raised();
            return interrupted;
        });
        if (ended) {
            outcome.emplace(std::move(*ended));
        } else {
            // Only the wait has ended so far: now the task itself.
            handle.abort();
            detail::await_aborted([&handle] { return handle.is_finished(); }, [&handle] { handle.detach(); });
            outcome.emplace(rt::detail::task_failure(nullptr, true));
        }
    }
    Py_END_ALLOW_THREADS
    release_pending_references();
    deliver_pending_logs();
    if (!outcome) {
        detail::raise_task_failure(base::Error("the asynchronous runtime could not be created: " + runtime_error),
                                   false);
        return std::nullopt;
    }
    if (!*outcome) {
        detail::raise_task_failure(outcome->error(), interrupted);
        return std::nullopt;
    }
    // The task finished before the cancel reached it: Ctrl-C still wins, as it would a moment later.
    if (interrupted && PyErr_Occurred()) return std::nullopt;
    return std::move(**outcome);
}

// How a thread the interpreter did not start (a runtime worker, a delivery thread) takes the GIL to call
// Python. Once the interpreter finalises, a thread that waits for the GIL is ended there by the
// interpreter, its stack unwound through the core's frames, which the process does not survive. So
// from the interpreter's exit stage (atexit) on, the gate is closed: `held()` is false and the caller
// goes on without Python; the exit stage waits, with the GIL let go and for a bounded time, for the
// threads already inside to leave.
class ForeignGil {
public:
    ForeignGil();
    ~ForeignGil();
    ForeignGil(const ForeignGil&) = delete;
    ForeignGil& operator=(const ForeignGil&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
    PyGILState_STATE state_{};
};

// For methods that keep the GIL while core code blocks on the runtime from this thread (opening a
// session): builds the runtime if needed. False with PanicException set when it cannot be built.
bool enter_runtime();

// Registers the process-wide clean-up that runs when the interpreter finalises (child process groups
// the core started are killed). Idempotent.
bool register_finalizer();

}  // namespace zelvor::python::bind
