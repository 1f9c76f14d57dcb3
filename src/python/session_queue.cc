// zelvor_code.Session: the figures of the session's lane queue — statistics, metrics and dead
// letters — as the JSON forms read back with json.loads. A session without a queue answers zero
// statistics, no metrics and no dead letters.
#include <exception>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/queue/session_lane_queue.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

using core::queue::QueueControl;

QueueControl queue_of(PyObject* self) { return QueueControl(core_of(self)->lane_queue); }

rt::Task<core::queue::SessionQueueStats> stats_task(QueueControl queue) { co_return co_await queue.stats(); }

// A JSON text written by `write` (which may throw), loaded with json.loads.
template <class Write>
PyObject* loaded_text(Write write) {
    std::string text;
    try {
        text = write();
    } catch (const std::exception& e) {
        return bind::raise(PyExc_RuntimeError, std::string("Serialization error: ") + e.what());
    }
    return bind::json_string_to_py(text).release();
}

}  // namespace

PyObject* has_queue(PyObject* self, PyObject*) { return bind::to_py(core_of(self)->lane_queue != nullptr).release(); }

PyObject* queue_stats(PyObject* self, PyObject*) {
    auto stats = bind::run_blocking(stats_task(queue_of(self)));
    if (!stats) return nullptr;
    return expect_loaded(loaded_text([&] { return core::queue::stats_json(*stats); }), false);
}

PyObject* dead_letters(PyObject* self, PyObject*) {
    QueueControl queue = queue_of(self);
    std::vector<lane::DeadLetter> letters;
    Py_BEGIN_ALLOW_THREADS
    letters = queue.dead_letters();
    Py_END_ALLOW_THREADS
    return expect_loaded(loaded_text([&] { return core::queue::dead_letters_json(letters); }), true);
}

PyObject* queue_metrics(PyObject* self, PyObject*) {
    QueueControl queue = queue_of(self);
    std::optional<lane::MetricsSnapshot> snapshot;
    Py_BEGIN_ALLOW_THREADS
    snapshot = queue.metrics();
    Py_END_ALLOW_THREADS
    if (!snapshot) Py_RETURN_NONE;
    return loaded_text([&] { return base::json::dump(core::queue::metrics_snapshot_json(*snapshot)); });
}

}  // namespace zelvor::python::session_methods
