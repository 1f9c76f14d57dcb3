// zelvor_code.Session: external tasks of the session's lane queue and tool confirmations. A session
// without a queue or a confirmation provider answers neutrally (nothing pending, False, 0).
#include <string>
#include <vector>

#include "core/controls/controls.h"
#include "core/queue/session_lane_queue.h"
#include "python/binding/blocking.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/plan/convert.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

// Built anew for each call while the GIL is held. Callers keep it in a local, so the section that
// runs without the GIL works on that local and never touches the Python object.
core::queue::QueueControl controls_queue_of(PyObject* self) { return core::queue::QueueControl(core_of(self)->lane_queue); }

using core::controls::HitlControl;

// Every parameter is taken by value so that the coroutine's frame owns it across suspensions; a
// reference parameter could outlive the caller's temporary it was bound to.
rt::Task<base::Result<bool>> confirm_task(HitlControl hitl, std::string tool_id, bool approved,
                                          std::optional<std::string> reason) {
    co_return co_await hitl.confirm_tool_use(std::move(tool_id), approved, std::move(reason));
}
rt::Task<std::size_t> cancel_confirmations_task(HitlControl hitl) { co_return co_await hitl.cancel_confirmations(); }
rt::Task<std::vector<core::confirmation::PendingConfirmationInfo>> pending_task(HitlControl hitl) {
    co_return co_await hitl.pending_confirmations();
}

}  // namespace

PyObject* confirm_tool_use(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.confirm_tool_use", {"tool_id", "approved", "reason"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string tool_id;
    bool approved = false;
    std::optional<std::string> reason;
    if (!bind::extract_arg(a[0], "tool_id", tool_id) || !bind::extract_arg(a[1], "approved", approved) ||
        !bind::extract_arg(a[2], "reason", reason)) {
        return nullptr;
    }
    // Two layers of failure come back: an empty outer value means the wait itself failed and null
    // is returned at once, while the inner Result carries the core's own error, raised here with a
    // prefix.
    auto outcome = bind::run_blocking(confirm_task(core_of(self)->hitl_control(), std::move(tool_id), approved,
                                                   std::move(reason)));
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise_core_error("confirm_tool_use failed: ", outcome->error());
    return bind::to_py(**outcome).release();
}

// There is no inner Result to unpack here. A null from records_to_py passes through expect_loaded
// unchanged, so the first error raised is the one Python sees.
PyObject* pending_confirmations(PyObject* self, PyObject*) {
    auto pending = bind::run_blocking(pending_task(core_of(self)->hitl_control()));
    if (!pending) return nullptr;
    return expect_loaded(records_to_py(*pending, "Serialization error: "), true);
}

PyObject* cancel_confirmations(PyObject* self, PyObject*) {
    auto cancelled = bind::run_blocking(cancel_confirmations_task(core_of(self)->hitl_control()));
    if (!cancelled) return nullptr;
    return bind::to_py_u64(*cancelled).release();
}

// Only the lane is required: a call with just a lane name uses mode "internal" and a timeout of
// 60000 ms.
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
    // Both names are parsed before the queue is touched, so an unknown lane or mode raises
    // ValueError and leaves the current handler configuration as it was.
    auto lane = plan::parse_lane(lane_name);
    if (!lane) return bind::raise(PyExc_ValueError, lane.error().message());
    auto mode = plan::parse_handler_mode(mode_name);
    if (!mode) return bind::raise(PyExc_ValueError, mode.error().message());
    core::queue::QueueControl queue = controls_queue_of(self);
    const core::queue::LaneHandlerConfig config{*mode, timeout_ms};
    // From here to the matching macro no Python API may be used and no return may be taken, or the
    // thread would leave without getting the GIL back.
    Py_BEGIN_ALLOW_THREADS
    queue.set_lane_handler(*lane, config);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* pending_external_tasks(PyObject* self, PyObject*) {
    core::queue::QueueControl queue = controls_queue_of(self);
    // Declared outside the macros because they open and close a brace scope of their own, and the
    // list is still needed after it, when the GIL is back and Python objects can be built.
    std::vector<core::queue::ExternalTask> tasks;
    Py_BEGIN_ALLOW_THREADS
    tasks = queue.pending_external_tasks();
    Py_END_ALLOW_THREADS
    return expect_loaded(records_to_py(tasks, "Serialization error: "), true);
}

// Only task_id is required. With success omitted, the default of ExternalTaskResult stays in
// place; the returned bool is the queue's answer to the completion.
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
            // The comma operator runs argument() to tie the pending error to its parameter, then
            // yields the null this function must return.
            return bind::argument("result"), nullptr;
        }
        std::string text;
        // The dict goes through JSON text in two steps: a failure to write it leaves the Python
        // exception as set, while a refusal by the core's parser becomes ValueError.
        if (!bind::py_to_json_string(a[2], text)) return nullptr;
        auto value = base::json::parse(text);
        if (!value) return bind::raise(PyExc_ValueError, "Invalid JSON: " + value.error().chain());
        result.result = std::move(*value);
    } else {
        // Without a result the core receives an empty JSON object rather than a JSON null.
        result.result = nlohmann::json::object();
    }
    if (!bind::extract_arg(a[3], "error", result.error)) return nullptr;
    core::queue::QueueControl queue = controls_queue_of(self);
    bool completed = false;
    Py_BEGIN_ALLOW_THREADS
    completed = queue.complete_external_task(task_id, std::move(result));
    Py_END_ALLOW_THREADS
    return bind::to_py(completed).release();
}

}  // namespace zelvor::python::session_methods
