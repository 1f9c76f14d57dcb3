// zelvor_code.Session: the run records (runs, snapshots, recorded events, the run in progress), the
// tool calls in progress and cancelling one run. The run store and the tool table take only short
// locks that no runtime thread holds across a wait, so these keep the GIL.
#include <exception>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/runs/runs.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

template <class T>
PyObject* optional_record_to_py(const std::optional<T>& record, const char* prefix) {
    if (!record) return bind::json_string_to_py("null").release();
    return records_to_py(*record, prefix);
}

bool run_id_arg(const char* qualname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string& out) {
    const bind::Signature sig{qualname, {"run_id"}, 1};
    std::vector<PyObject*> a;
    return bind::parse_args(sig, args, nargs, kwnames, a) && bind::extract_arg(a[0], "run_id", out);
}

}  // namespace

PyObject* runs(PyObject* self, PyObject*) {
    const auto& slots = core_of(self)->run_slots;
    return records_to_py(slots->run_store->list_runs(), "Failed to serialize runs: ");
}

PyObject* run_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string run_id;
    if (!run_id_arg("Session.run_snapshot", args, nargs, kwnames, run_id)) return nullptr;
    return optional_record_to_py(core_of(self)->run_slots->run_store->snapshot(run_id),
                                 "Failed to serialize run snapshot: ");
}

PyObject* run_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string run_id;
    if (!run_id_arg("Session.run_events", args, nargs, kwnames, run_id)) return nullptr;
    return records_to_py(core_of(self)->run_slots->run_store->events(run_id), "Failed to serialize run events: ");
}

PyObject* current_run(PyObject* self, PyObject*) {
    core::runs::RunControlState control(core_of(self)->run_slots);
    return optional_record_to_py(control.current_run(), "Failed to serialize run: ");
}

PyObject* active_tools(PyObject* self, PyObject*) {
    return records_to_py(core_of(self)->run_slots->active_tools->list(), "Failed to serialize active tools: ");
}

PyObject* cancel_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string run_id;
    if (!run_id_arg("Session.cancel_run", args, nargs, kwnames, run_id)) return nullptr;
    core::runs::RunControlState control(core_of(self)->run_slots);
    bool cancelled = false;
    // Cancelling may report to the session's hook executor; let other Python threads run meanwhile.
    Py_BEGIN_ALLOW_THREADS
    cancelled = control.cancel_run(run_id);
    Py_END_ALLOW_THREADS
    return bind::to_py(cancelled).release();
}

}  // namespace zelvor::python::session_methods
