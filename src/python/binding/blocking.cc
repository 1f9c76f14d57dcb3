#include "python/binding/blocking.h"

#include <atomic>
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
    const bool raised = _PyOS_IsMainThread() != 0 && PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    return raised;
}

void raise_task_failure(const base::Error& error, bool interrupted) {
    if (interrupted && PyErr_Occurred()) return;
    raise_panic(error.chain());
}

}  // namespace detail

namespace {

std::mutex g_pending_mutex;
std::vector<PyObject*>* g_pending = new std::vector<PyObject*>;  // lives as long as the process

void kill_children_at_exit() { base::process::kill_all_process_groups(); }

}  // namespace

void release_reference(PyObject* object) {
    if (object == nullptr) return;
    // Whether this thread holds the GIL. Not PyGILState_Check: once a sub-interpreter has existed it
    // answers yes on every thread.
    if (Py_IsInitialized() && _PyThreadState_UncheckedGet() != nullptr) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard lock(g_pending_mutex);
    g_pending->push_back(object);
}

void release_pending_references() {
    std::vector<PyObject*> pending;
    {
        std::lock_guard lock(g_pending_mutex);
        if (g_pending->empty()) return;
        pending.swap(*g_pending);
    }
    for (PyObject* object : pending) Py_DECREF(object);
}

bool enter_runtime() {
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
    registered = true;
    return true;
}

}  // namespace zelvor::python::bind
