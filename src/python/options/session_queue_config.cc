// zelvor_code.SessionQueueConfig: the settings of a session's lane queue; assigning one to the
// session options is what gives a session a queue.
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Returns a reference into the record inside the Python object, so a write through it changes that
// object in place. The self passed in must be an instance of this class, which Python checks
// before it calls a method or property of the class.
core::queue::SessionQueueConfig& config_of(PyObject* self) { return bind::unbox<SessionQueueConfigRec>(self).config; }

// Takes no arguments; the object starts with the defaults of SessionQueueConfigRec and is changed
// through its methods and its one property.
PyObject* create_session_queue_config(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"SessionQueueConfig", {}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    return construct(type, SessionQueueConfigRec{});
}

// Overwrites these five settings whatever they were: after enable_dlq(5), a call here brings the
// size back to 1000. Call it first and adjust single values afterwards. The concurrency limits and
// the lane handlers are not touched.
PyObject* with_lane_features(PyObject* self, PyObject*) {
    auto& c = config_of(self);
    c.enable_dlq = true;
    c.dlq_max_size = 1000;
    c.enable_metrics = true;
    c.enable_alerts = true;
    // One minute, in milliseconds. set_lane_handler starts from the same number, but that one is
    // stored per lane and does not follow this field.
    c.default_timeout_ms = 60000;
    Py_RETURN_NONE;
}

// Methods taking one count: set_query_concurrency(n) and its siblings, set_timeout(timeout_ms).
template <auto Member>
PyObject* set_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* qualname,
                    const char* name) {
    // Built from the caller's strings, so that an argument error names set_query_concurrency or
    // set_timeout and its own parameter, not this shared template.
    const bind::Signature sig{qualname, {name}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t n = 0;
    // Only the conversion to an unsigned 64-bit number is checked. Zero passes and is stored like
    // any other count.
    if (!arg(a[0], name, n)) return nullptr;
    // Member picks the field at compile time, and the cast takes its target type from that field.
    // The decltype of such an expression is a reference, so remove_cvref_t is needed to get a
    // plain value type.
    config_of(self).*Member = static_cast<std::remove_cvref_t<decltype(config_of(self).*Member)>>(n);
    Py_RETURN_NONE;
}

// Writes the same field as the query_max_concurrency property, so the later of the two assignments
// counts.
PyObject* set_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_count<&core::queue::SessionQueueConfig::query_max_concurrency>(self, args, nargs, kwnames,
                                                                                "set_query_concurrency", "n");
}
PyObject* set_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_count<&core::queue::SessionQueueConfig::execute_max_concurrency>(self, args, nargs, kwnames,
                                                                                  "set_execute_concurrency", "n");
}
PyObject* set_generate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_count<&core::queue::SessionQueueConfig::generate_max_concurrency>(self, args, nargs, kwnames,
                                                                                   "set_generate_concurrency", "n");
}
// Callers may pass the argument by keyword, so "timeout_ms" is part of the Python interface and
// must agree with the docstring in the method table.
PyObject* set_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_count<&core::queue::SessionQueueConfig::default_timeout_ms>(self, args, nargs, kwnames, "set_timeout",
                                                                             "timeout_ms");
}

// Switches the queue on and sets its size limit in one step. The size is converted before either
// field is written, so a bad max_size changes nothing.
PyObject* enable_dlq(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"enable_dlq", {"max_size"}, 0};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::optional<std::uint64_t> size;
    if (!arg_or_none(a[0], "max_size", size)) return nullptr;
    auto& c = config_of(self);
    c.enable_dlq = true;
    // An empty size is stored as no limit and does not keep the old one: after
    // with_lane_features() the limit is 1000, and a following enable_dlq() removes it, while
    // enable_dlq(50) makes it 50. The inner optional is spelled out so that both branches of the
    // conditional have a common type.
    c.dlq_max_size = size ? std::optional<std::size_t>(static_cast<std::size_t>(*size)) : std::nullopt;
    Py_RETURN_NONE;
}

// A one-way switch: no method of this class sets the flag back to false. The unnamed second
// parameter is there because METH_NOARGS functions are still called with two arguments, the second
// one null.
PyObject* enable_metrics(PyObject* self, PyObject*) {
    config_of(self).enable_metrics = true;
    Py_RETURN_NONE;
}

PyObject* enable_alerts(PyObject* self, PyObject*) {
    config_of(self).enable_alerts = true;
    Py_RETURN_NONE;
}

// Checks types first and the two texts after that, and writes only when everything has passed, so
// a failed call leaves the lane's earlier handler in force.
PyObject* set_lane_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"set_lane_handler", {"lane", "mode", "timeout_ms"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string lane_text, mode_text;
    // Stays in effect when the third argument is left out: set_lane_handler("query", "external")
    // stores 60000.
    std::uint64_t timeout_ms = 60000;
    if (!arg(a[0], "lane", lane_text) || !arg(a[1], "mode", mode_text) || !arg_opt(a[2], "timeout_ms", timeout_ms)) {
        return nullptr;
    }
    // The lane is parsed before the mode, so when both texts are wrong the error is about the
    // lane.
    auto lane = plan::parse_lane(lane_text);
    if (!lane) return value_error(lane.error());
    auto mode = plan::parse_handler_mode(mode_text);
    if (!mode) return value_error(mode.error());
    // Replaces the whole entry of that lane. A second call without timeout_ms therefore puts the
    // timeout back to 60000, even if the first call had set another value.
    config_of(self).lane_handlers[*lane] = core::queue::LaneHandlerConfig{*mode, timeout_ms};
    Py_RETURN_NONE;
}

PyObject* get_query(PyObject* self, void*) {
    return bind::to_py_u64(config_of(self).query_max_concurrency).release();
}

// Unlike set_query_concurrency, this setter runs the conversion directly, so that it can reshape
// an overflow error before the property name is added.
int set_query_prop(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete();
    std::uint64_t n = 0;
    // An integer out of range is as wrong a value here as any other type: the error names the property
    // and keeps the conversion's own reason.
    if (!Conv<std::uint64_t>::from(value, n)) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyObject *type = nullptr, *reason = nullptr, *traceback = nullptr;
            // Takes the pending exception out of the interpreter, which hands over ownership of
            // all three parts. Normalizing then makes sure the reason is an exception object, so
            // that PyObject_Str yields its message.
            PyErr_Fetch(&type, &reason, &traceback);
            PyErr_NormalizeException(&type, &reason, &traceback);
            // The three references now belong to these holders and are released when the block
            // ends. The traceback may well be null.
            bind::Ref t = bind::Ref::steal(type), r = bind::Ref::steal(reason), tb = bind::Ref::steal(traceback);
            bind::Ref text = bind::Ref::steal(r ? PyObject_Str(r.get()) : nullptr);
            // PyObject_Str can fail and leave an error of its own. That one is dropped before the
            // TypeError is set, and None then takes the place of the message.
            PyErr_Clear();
            PyErr_SetObject(PyExc_TypeError, text ? text.get() : Py_None);
        }
        // Must run after the replacement above, because it works on whichever exception is
        // pending: the new TypeError for an overflow, or the conversion's own error otherwise.
        bind::argument("query_max_concurrency");
        return -1;
    }
    config_of(self).query_max_concurrency = static_cast<std::size_t>(n);
    return 0;
}

// Shows only part of the state. The alerts flag, the timeout, the size limit and the lane handlers
// are left out, so two objects with equal text can still differ.
PyObject* session_queue_config_repr(PyObject* self) {
    const auto& c = config_of(self);
    return text_result("SessionQueueConfig(query=" + std::to_string(c.query_max_concurrency) +
                       ", execute=" + std::to_string(c.execute_max_concurrency) +
                       ", generate=" + std::to_string(c.generate_max_concurrency) + ", dlq=" + flag(c.enable_dlq) +
                       ", metrics=" + flag(c.enable_metrics) + ")");
}

// Same cast as in the session options: only for entries flagged METH_FASTCALL | METH_KEYWORDS. The
// METH_NOARGS functions already have the two-parameter shape and go into the table directly.
PyCFunction session_queue_config_fast(FastFn fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)); }

PyMethodDef session_queue_config_methods[] = {
    {"with_lane_features", with_lane_features, METH_NOARGS,
     "with_lane_features($self)\n--\n\nEnable all lane features (DLQ, metrics, alerts) with sensible defaults."},
    {"set_query_concurrency", session_queue_config_fast(set_query), METH_FASTCALL | METH_KEYWORDS,
     "set_query_concurrency($self, n)\n--\n\nSet max concurrency for Query lane (default: 4)."},
    {"set_execute_concurrency", session_queue_config_fast(set_execute), METH_FASTCALL | METH_KEYWORDS,
     "set_execute_concurrency($self, n)\n--\n\nSet max concurrency for Execute lane (default: 2)."},
    {"set_generate_concurrency", session_queue_config_fast(set_generate), METH_FASTCALL | METH_KEYWORDS,
     "set_generate_concurrency($self, n)\n--\n\nSet max concurrency for Generate lane (default: 1)."},
    {"enable_dlq", session_queue_config_fast(enable_dlq), METH_FASTCALL | METH_KEYWORDS,
     "enable_dlq($self, max_size=None)\n--\n\nEnable dead letter queue with optional max size."},
    {"enable_metrics", enable_metrics, METH_NOARGS, "enable_metrics($self)\n--\n\nEnable metrics collection."},
    {"enable_alerts", enable_alerts, METH_NOARGS, "enable_alerts($self)\n--\n\nEnable queue alerts."},
    {"set_timeout", session_queue_config_fast(set_timeout), METH_FASTCALL | METH_KEYWORDS,
     "set_timeout($self, timeout_ms)\n--\n\nSet default timeout for commands (ms)."},
    {"set_lane_handler", session_queue_config_fast(set_lane_handler), METH_FASTCALL | METH_KEYWORDS,
     "set_lane_handler($self, lane, mode, timeout_ms=60000)\n--\n\n"
     "Configure how a specific lane handles tasks.\n\n"
     "Args:\n"
     "    lane: \"control\", \"query\", \"execute\" or \"generate\". Which lane to configure.\n"
     "    mode: \"internal\", \"external\" or \"hybrid\". Execution mode for the lane's tools.\n"
     "    timeout_ms: Timeout for external tasks in milliseconds (default 60000)."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the query limit can be read back as a property. The execute and generate limits are written
// through their methods and show up in repr.
PyGetSetDef session_queue_config_getset[] = {
    {"query_max_concurrency", get_query, set_query_prop,
     "Set max concurrency for Query lane (default: 4).", nullptr},
    getset_end(),
};

}  // namespace

// No traverse and clear are passed here, unlike for SessionOptions. If the record ever came to
// hold a Python object, both would have to be added.
bool register_session_queue_config(PyObject* module) {
    return register_record<SessionQueueConfigRec>(
        module, {"zelvor_code.SessionQueueConfig",
                 {
                     {Py_tp_doc, const_cast<char*>(
                                     "SessionQueueConfig()\n--\n\n"
                                     "Configuration for the optional advanced session lane queue.\n\n"
                                     "Ordinary sessions do not initialise any queue infrastructure. Use this only "
                                     "for explicit external or hybrid lane dispatch, priority experiments and "
                                     "operational integrations.")},
                     {Py_tp_new, reinterpret_cast<void*>(create_session_queue_config)},
                     {Py_tp_repr, reinterpret_cast<void*>(session_queue_config_repr)},
                     {Py_tp_getset, session_queue_config_getset},
                     {Py_tp_methods, session_queue_config_methods},
                 }});
}

}  // namespace zelvor::python::opts
