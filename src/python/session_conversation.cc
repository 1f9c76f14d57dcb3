// zelvor_code.Session: prompts. send/run/send_request wait for the run's result; the stream methods
// return as soon as the run has started and hand its events to an EventStream. Arguments are read
// with the GIL held; the GIL is released while the core works.
#include <optional>
#include <string>
#include <vector>

#include "core/session/agent_session.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/session.h"
#include "python/session_input.h"

namespace zelvor::python::session_methods {
namespace {

using Session = std::shared_ptr<core::session::AgentSession>;
using Messages = std::optional<std::vector<core::llm::Message>>;
using RunResult = base::Result<core::agent::AgentResult>;

// The coroutines hold the session and own the prompt parts for the whole wait. A result reaches Python
// without its messages, so they stay in the session history instead of being copied back out.
rt::Task<RunResult> send_parts(Session session, SessionRequestParts parts, bool with_attachments) {
    constexpr auto kMessages = core::session_runs::ResultMessages::left_in_history;
    // The flag, not the attachment list, picks the core call: send_with_attachments passes true
    // even for an empty list, whereas send, run and send_request pass true only when the list has
    // entries.
    if (with_attachments) {
        co_return co_await session->send_with_attachments(std::move(parts.prompt), std::move(parts.attachments),
                                                              std::move(parts.history), kMessages);
    }
    // Attachments are not forwarded on this path, so a caller may pass false only when there are
    // none.
    co_return co_await session->send(std::move(parts.prompt), std::move(parts.history), kMessages);
}

// The awaited value is the started stream, not the run's result, so no choice about result
// messages is passed along.
rt::Task<base::Result<core::session_runs::EventStream>> stream_parts(Session session, SessionRequestParts parts,
                                                                     bool with_attachments) {
    if (with_attachments) {
        co_return co_await session->stream_with_attachments(std::move(parts.prompt), std::move(parts.attachments),
                                                            std::move(parts.history));
    }
    co_return co_await session->stream(std::move(parts.prompt), std::move(parts.history));
}

// Holding the shared pointer by value keeps the session alive until the save has finished,
// whatever happens to the Python object.
rt::Task<base::Result<void>> save_task(Session session) { co_return co_await session->save(); }

// Common tail of the sending methods. The outer check covers a failed wait, the inner one an error
// of the run; only then is the result dereferenced twice, through the wait's value and the Result.
PyObject* send_converted(PyObject* self, SessionRequestParts parts, bool with_attachments) {
    auto outcome = bind::run_blocking(send_parts(core_of(self), std::move(parts), with_attachments));
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise_core_error("Agent execution failed: ", outcome->error());
    return agent_result_to_py(**outcome).release();
}

PyObject* stream_converted(PyObject* self, SessionRequestParts parts, bool with_attachments) {
    auto started = bind::run_blocking(stream_parts(core_of(self), std::move(parts), with_attachments));
    if (!started) return nullptr;
    if (!*started) return bind::raise_core_error("Failed to start stream: ", started->error());
    // The run is not owned by the stream: its handle is let go, the run goes on by itself.
    (*started)->finished.detach();
    // Stays empty when the stream has no cancel handle. Otherwise the lambda takes the handle
    // over, and since std::function needs a copyable target, the handle's type must be copyable
    // too.
    std::function<void()> cancel_run;
    if ((*started)->cancel) cancel_run = [cancel = std::move((*started)->cancel)] { cancel->cancel(); };
    return event_stream_from_receiver(std::move((*started)->events), std::move(cancel_run)).release();
}

// An omitted argument arrives as null and is accepted like None. Other sequences are refused, so a
// tuple of messages fails here. Only the outer type is checked; the entries are examined during
// conversion.
bool history_arg(PyObject* history) {
    if (history == nullptr || history == Py_None || PyList_Check(history)) return true;
    bind::set_conversion_error(history, "PyList");
    return bind::argument("history");
}

// prompt (str), attachments (a sequence of dicts, never a str) and history (list or None).
bool attachment_args(PyObject* const* a, SessionRequestParts& parts) {
    // Expects three slots in signature order: prompt, attachments, history. On false the parts may
    // be half filled, and callers drop them.
    if (!bind::extract_arg(a[0], "prompt", parts.prompt)) return false;
    // A str is itself a sequence and has to be caught first: "ab" would otherwise be split into
    // "a" and "b" and be reported as a bad item instead of a bad argument.
    if (PyUnicode_Check(a[1])) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return bind::argument("attachments");
    }
    // Returns a list or tuple as it is and collects any other iterable into a new list. The
    // reference held here keeps the borrowed items below reachable.
    bind::Ref items = bind::Ref::steal(PySequence_Fast(a[1], ""));
    if (!items) {
        // The error set by PySequence_Fast is replaced by the binding's own conversion error,
        // which is then tied to the argument.
        PyErr_Clear();
        bind::set_conversion_error(a[1], "PySequence");
        return bind::argument("attachments");
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // This pass checks types only, before anything is converted: for a list holding a malformed
    // dict and then 5, the 5 is what gets reported.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyDict_Check(PySequence_Fast_GET_ITEM(items.get(), i))) {
            bind::set_conversion_error(PySequence_Fast_GET_ITEM(items.get(), i), "PyDict");
            return bind::argument("attachments");
        }
    }
    // Placed between the two passes so that a history of the wrong type is reported before any
    // attachment's contents are read.
    if (!history_arg(a[2])) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        bind::Ref item = bind::Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
        core::llm::Attachment attachment;
        if (!attachment_from_py_dict(item.get(), AttachmentForm::argument, attachment)) return false;
        parts.attachments.push_back(std::move(attachment));
    }
    if (bind::given(a[2])) {
        // The optional is engaged before conversion, so an empty list is passed on as an empty
        // history, distinct from an omitted one, which stays without a value.
        parts.history.emplace();
        if (!py_list_to_messages(a[2], *parts.history)) return false;
    }
    return true;
}

// Shared body of send and run, which differ only in the signature passed in and thus in the method
// name it carries.
PyObject* send_named(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    std::vector<PyObject*> a;
    // The short circuit matters: a[1] exists only once parse_args has succeeded and filled the
    // vector.
    if (!bind::parse_args(sig, args, nargs, kwnames, a) || !history_arg(a[1])) return nullptr;
    SessionRequestParts parts;
    if (!py_session_input_to_parts(a[0], a[1], parts)) return nullptr;
    // Read into a local before the move below. Within a single call the order of evaluating
    // arguments is unspecified, so testing parts there could look at an already emptied list.
    const bool with_attachments = !parts.attachments.empty();
    return send_converted(self, std::move(parts), with_attachments);
}

}  // namespace

PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.send", {"prompt", "history"}, 1};
    return send_named(sig, self, args, nargs, kwnames);
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.run", {"prompt", "history"}, 1};
    return send_named(sig, self, args, nargs, kwnames);
}

PyObject* send_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.send_request", {"request"}, 1};
    std::vector<PyObject*> a;
    // A single dict carries the whole request; anything else is refused before its contents are
    // read.
    if (!bind::parse_args(sig, args, nargs, kwnames, a) || !dict_arg(a[0], "request")) return nullptr;
    SessionRequestParts parts;
    if (!py_session_request_to_parts(a[0], parts)) return nullptr;
    const bool with_attachments = !parts.attachments.empty();
    return send_converted(self, std::move(parts), with_attachments);
}

PyObject* send_with_attachments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.send_with_attachments", {"prompt", "attachments", "history"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    SessionRequestParts parts;
    if (!attachment_args(a.data(), parts)) return nullptr;
    // Always true, so the core's attachment call is used even when the sequence was empty.
    return send_converted(self, std::move(parts), true);
}

// Reads its arguments exactly as send does; only the tail differs, returning an event stream once
// the run has started.
PyObject* stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.stream", {"prompt", "history"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a) || !history_arg(a[1])) return nullptr;
    SessionRequestParts parts;
    if (!py_session_input_to_parts(a[0], a[1], parts)) return nullptr;
    const bool with_attachments = !parts.attachments.empty();
    return stream_converted(self, std::move(parts), with_attachments);
}

// Streaming counterpart of send_request, with the same dict check and the same choice between the
// two core calls.
PyObject* stream_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.stream_request", {"request"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a) || !dict_arg(a[0], "request")) return nullptr;
    SessionRequestParts parts;
    if (!py_session_request_to_parts(a[0], parts)) return nullptr;
    const bool with_attachments = !parts.attachments.empty();
    return stream_converted(self, std::move(parts), with_attachments);
}

// Shares attachment_args with send_with_attachments, so both refuse the same inputs in the same
// order.
PyObject* stream_with_attachments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.stream_with_attachments", {"prompt", "attachments", "history"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    SessionRequestParts parts;
    if (!attachment_args(a.data(), parts)) return nullptr;
    return stream_converted(self, std::move(parts), true);
}

// Blocks until the core has finished saving. Success carries no value, so None is returned, and a
// core error is raised with its own prefix.
PyObject* save(PyObject* self, PyObject*) {
    auto outcome = bind::run_blocking(save_task(core_of(self)));
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise_core_error("Save failed: ", outcome->error());
    Py_RETURN_NONE;
}

}  // namespace zelvor::python::session_methods
