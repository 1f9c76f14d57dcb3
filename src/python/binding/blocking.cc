#include "python/binding/blocking.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process/child.h"
#include "base/rt/runtime.h"
#include "python/binding/errors.h"

namespace zelvor::python::bind {
namespace detail {

bool ensure_runtime(std::string& error) {
    base::Result<rt::Runtime*> runtime = rt::try_runtime();
    if (runtime) return true;
    error = runtime.error().chain();
    return false;
}

namespace {

// The interpreter's main thread, the only one that runs signal handlers; noted at import when the
// import runs there (asking the interpreter needs the GIL).
std::atomic<bool> g_main_known{false};
std::thread::id g_main_thread;

}  // namespace

void note_main_thread() {
    if (g_main_known.load(std::memory_order_acquire) || _PyOS_IsMainThread() == 0) return;
    g_main_thread = std::this_thread::get_id();
    g_main_known.store(true, std::memory_order_release);
}

bool signal_raised() {
    // Other waiters need not take the GIL for nothing.
    if (g_main_known.load(std::memory_order_acquire) && std::this_thread::get_id() != g_main_thread) return false;
    PyGILState_STATE state = PyGILState_Ensure();
    release_pending_references();
    const bool raised = _PyOS_IsMainThread() != 0 && PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    return raised;
}

namespace {

std::atomic<int> g_running_callbacks{0};

// How long an interrupted wait waits for its task before it may let it go (see await_aborted).
constexpr auto kAbortGrace = std::chrono::milliseconds(1000);

}  // namespace

CallbackScope::CallbackScope() { g_running_callbacks.fetch_add(1, std::memory_order_relaxed); }
CallbackScope::~CallbackScope() { g_running_callbacks.fetch_sub(1, std::memory_order_relaxed); }

void await_aborted(const std::function<bool()>& finished, const std::function<void()>& let_go) {
    const auto start = std::chrono::steady_clock::now();
    while (!finished()) {
        if (g_running_callbacks.load(std::memory_order_relaxed) > 0 &&
            std::chrono::steady_clock::now() - start >= kAbortGrace) {
            let_go();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void raise_task_failure(const base::Error& error, bool interrupted) {
    if (interrupted && PyErr_Occurred()) return;
    raise_panic(error.chain());
}

}  // namespace detail

namespace {

// Drops made without the GIL wait here until a thread holding it drains them.
std::mutex g_pending_mutex;
std::vector<PyObject*>* g_pending = new std::vector<PyObject*>;  // lives as long as the process
bool g_drain_scheduled = false;  // the interpreter has a drain queued; guarded by g_pending_mutex
// Cleared (under g_pending_mutex) when the interpreter starts to finalise: from then on nothing more is
// queued on it, and the objects still waiting are left alone, as the interpreter's own are.
bool g_interpreter_open = true;

void kill_children_at_exit() { base::process::kill_all_process_groups(); }

// The gate of ForeignGil: open until the exit stage; how many threads are inside.
std::mutex g_gate_mutex;
std::condition_variable* g_gate_left = new std::condition_variable;  // lives as long as the process
bool g_gate_open = true;
int g_inside = 0;
// How long the exit stage waits for callbacks still running (a handler that never returns must not
// keep the interpreter from exiting).
constexpr auto kExitWait = std::chrono::seconds(5);

// With the GIL: closes the gate and waits, with the GIL let go, until the threads inside have left.
void close_gate() {
    {
        std::lock_guard lock(g_gate_mutex);
        g_gate_open = false;
        if (g_inside == 0) return;
    }
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock lock(g_gate_mutex);
        g_gate_left->wait_for(lock, kExitWait, [] { return g_inside == 0; });
    }
    Py_END_ALLOW_THREADS
}

// Run by the interpreter, with the GIL, at its next chance on the main thread.
int drain_pending(void*) {
    {
        std::lock_guard lock(g_pending_mutex);
        g_drain_scheduled = false;
    }
    release_pending_references();
    return 0;
}

// Registered with the atexit module: runs with the GIL before the interpreter finalises.
PyObject* close_pending(PyObject*, PyObject*) {
    close_gate();
    release_pending_references();
    std::lock_guard lock(g_pending_mutex);
    g_interpreter_open = false;
    Py_RETURN_NONE;
}

PyMethodDef close_pending_def = {"_release_pending_references", close_pending, METH_NOARGS, nullptr};

}  // namespace

ForeignGil::ForeignGil() {
    {
        std::lock_guard lock(g_gate_mutex);
        if (!g_gate_open || !Py_IsInitialized() || _Py_IsFinalizing()) return;
        ++g_inside;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
    release_pending_references();
}

ForeignGil::~ForeignGil() {
    if (!held_) return;
    PyGILState_Release(state_);
    std::lock_guard lock(g_gate_mutex);
    if (--g_inside == 0) g_gate_left->notify_all();
}

bool holds_gil() {
    // Not PyGILState_Check (once a sub-interpreter has existed it answers yes on every thread), nor the
    // interpreter's current thread state alone (that is whichever thread holds the GIL): this thread's
    // own state, and whether it is the one holding the GIL.
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

void release_reference(PyObject* object) {
    if (object == nullptr) return;
    if (Py_IsInitialized() && holds_gil()) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard lock(g_pending_mutex);
    g_pending->push_back(object);
    // The main thread drains the queue at its next chance; waiting threads and callbacks drain it too.
    if (!g_drain_scheduled && g_interpreter_open && Py_IsInitialized() &&
        Py_AddPendingCall(&drain_pending, nullptr) == 0) {
        g_drain_scheduled = true;
    }
}

void release_pending_references() {
    std::vector<PyObject*> pending;
    {
        std::lock_guard lock(g_pending_mutex);
        if (g_pending->empty() || !g_interpreter_open) return;
        pending.swap(*g_pending);
    }
    for (PyObject* object : pending) Py_DECREF(object);
}

bool enter_runtime() {
    refresh_log_level();
    std::string error;
    if (detail::ensure_runtime(error)) return true;
    raise_panic("the asynchronous runtime could not be created: " + error);
    return false;
}

bool register_finalizer() {
    detail::note_main_thread();
    static bool registered = false;
    if (registered) return true;
    if (Py_AtExit(&kill_children_at_exit) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the module's clean-up at interpreter exit");
        return false;
    }
    Ref close = Ref::steal(PyCFunction_New(&close_pending_def, nullptr));
    Ref atexit = close ? Ref::steal(PyImport_ImportModule("atexit")) : Ref();
    Ref done = atexit ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", close.get())) : Ref();
    if (!done) return false;
    registered = true;
    return true;
}

}  // namespace zelvor::python::bind
