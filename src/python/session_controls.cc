// zelvor_code.Session: external tasks of the session's lane queue. A session without a queue answers
// neutrally (no task, False) and accepts handler settings without effect.
#include <string>
#include <vector>

#include "core/queue/session_lane_queue.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/plan/convert.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

core::queue::QueueControl queue_of(PyObject* self) { return core::queue::QueueControl(core_of(self)->lane_queue); }

// The list loaded from JSON must be a list.
PyObject* loaded_list(PyObject* value) {
    if (value == nullptr || PyList_Check(value)) return value;
    bind::Ref owned = bind::Ref::steal(value);
    return bind::raise(PyExc_RuntimeError, "Unexpected result: '" + bind::type_name(owned.get()) +
                                               "' object cannot be converted to 'PyList'");
}

}  // namespace

PyObject* set_lane_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.set_lane_handler", {"lane", "mode", "timeout_ms"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string lane_name, mode_name = "internal";
    std::uint64_t timeout_ms = 60000;
    // The defaults apply only to an omitted argument: None is refused like any other wrong type.
    if (!bind::extract_arg(a[0], "lane", lane_name) || (a[1] && !bind::extract_arg(a[1], "mode", mode_name)) ||
        (a[2] && !bind::extract_arg(a[2], "timeout_ms", timeout_ms))) {
        return nullptr;
    }
    auto lane = plan::parse_lane(lane_name);
    if (!lane) return bind::raise(PyExc_ValueError, lane.error().message());
    auto mode = plan::parse_handler_mode(mode_name);
    if (!mode) return bind::raise(PyExc_ValueError, mode.error().message());
    core::queue::QueueControl queue = queue_of(self);
    const core::queue::LaneHandlerConfig config{*mode, timeout_ms};
    Py_BEGIN_ALLOW_THREADS
    queue.set_lane_handler(*lane, config);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* pending_external_tasks(PyObject* self, PyObject*) {
    core::queue::QueueControl queue = queue_of(self);
    std::vector<core::queue::ExternalTask> tasks;
    Py_BEGIN_ALLOW_THREADS
    tasks = queue.pending_external_tasks();
    Py_END_ALLOW_THREADS
    return loaded_list(records_to_py(tasks, "Serialization error: "));
}

PyObject* complete_external_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.complete_external_task", {"task_id", "success", "result", "error"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string task_id;
    core::queue::ExternalTaskResult result;
    if (!bind::extract_arg(a[0], "task_id", task_id) || (a[1] && !bind::extract_arg(a[1], "success", result.success))) {
        return nullptr;
    }
    if (bind::given(a[2])) {
        if (!PyDict_Check(a[2])) {
            bind::set_conversion_error(a[2], "PyDict");
            return bind::argument("result"), nullptr;
        }
        std::string text;
        if (!bind::py_to_json_string(a[2], text)) return nullptr;
        auto value = base::json::parse(text);
        if (!value) return bind::raise(PyExc_ValueError, "Invalid JSON: " + value.error().chain());
        result.result = std::move(*value);
    } else {
        result.result = nlohmann::json::object();
    }
    if (!bind::extract_arg(a[3], "error", result.error)) return nullptr;
    core::queue::QueueControl queue = queue_of(self);
    bool completed = false;
    Py_BEGIN_ALLOW_THREADS
    completed = queue.complete_external_task(task_id, std::move(result));
    Py_END_ALLOW_THREADS
    return bind::to_py(completed).release();
}

}  // namespace zelvor::python::session_methods
