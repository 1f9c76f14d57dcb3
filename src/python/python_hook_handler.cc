/*
 * Runs a Python callable as a hook handler. The event is written as JSON before the GIL is taken;
 * under the GIL the JSON becomes a dict, the callable gets it, and its reply is read into a
 * HookResponse. A failure to serialize, to get the GIL or to call the handler ends in continue. A
 * Python error still pending once the reply has been read is logged and cleared, so it does not
 * stay behind on the thread that fired the hook.
 */
#include "python/python_hook_handler.h"

#include <string>

#include "base/log/log.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"

namespace zelvor::python {

namespace hooks = core::hooks;

PythonCallbackHandler::PythonCallbackHandler(PyObject* handler) : handler_(Py_NewRef(handler)) {}

PythonCallbackHandler::~PythonCallbackHandler() { bind::release_reference(handler_); }

hooks::HookResponse hook_response_from_reply(PyObject* reply) {
    if (reply == Py_None || !PyDict_Check(reply)) return hooks::HookResponse::continue_with();
    // A dict without "action" leaves a KeyError pending, which handle() logs; an action that is
    // not a str, such as 1, continues with no error and no log line.
    bind::Ref action = bind::Ref::steal(PyObject_GetItem(reply, bind::to_py("action").get()));
    if (!action || !PyUnicode_Check(action.get())) return hooks::HookResponse::continue_with();
    const char* name = PyUnicode_AsUTF8(action.get());
    if (name == nullptr) return hooks::HookResponse::continue_with();
    const std::string_view text(name);
    if (text == "skip") return hooks::HookResponse::skip();
    if (text == "block") {
        bind::Ref reason = bind::Ref::steal(PyObject_GetItem(reply, bind::to_py("reason").get()));
        std::string why;
        // The block stands even when the reason is missing or not a str. The error is cleared so
        // that handle() does not log a successful block as a failed handler.
        if (!reason || !PyUnicode_Check(reason.get()) || !bind::extract(reason.get(), why)) {
            PyErr_Clear();
            why = "Blocked by hook";
        }
        return hooks::HookResponse::block(std::move(why));
    }
    if (text == "retry") {
        std::uint64_t delay = 1000;
        bind::Ref value = bind::Ref::steal(PyObject_GetItem(reply, bind::to_py("delay_ms").get()));
        if (value && PyLong_Check(value.get())) {
            const unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
            // The maximum value doubles as the error mark, so the pending error decides: 2**64-1
            // is taken as the delay, while -5 raises OverflowError and keeps 1000.
            if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) delay = v;
        }
        PyErr_Clear();
        return hooks::HookResponse::retry(delay);
    }
    return hooks::HookResponse::continue_with();
}

namespace {

// With the GIL and an exception set: logs it as a warning naming the hook event, and clears it.
void warn_failed(std::string_view event_name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    bind::Ref t = bind::Ref::steal(type), v = bind::Ref::steal(value), tb = bind::Ref::steal(traceback);
    const std::string kind = v ? bind::type_name(v.get()) : "exception";
    // str() of an exception can itself raise; the message then stays empty and the type name alone
    // is logged.
    bind::Ref text = v ? bind::Ref::steal(PyObject_Str(v.get())) : bind::Ref();
    std::string message;
    if (!text || !bind::extract(text.get(), message)) message.clear();
    PyErr_Clear();
    const std::string error = message.empty() ? kind : kind + ": " + message;
    base::log::warn("zelvor_code::python::hooks", "Python hook handler for {} raised {}; the action continues",
                    {{"hook_event", event_name}, {"error", error}}, event_name, error);
}

}  // namespace

hooks::HookResponse PythonCallbackHandler::handle(const hooks::HookEvent& event) {
    std::string text;
    text.reserve(128);
    try {
        event.serialize(text);  // without the GIL
    } catch (...) {
        return hooks::HookResponse::continue_with();
    }
    // A hook fired while the interpreter exits continues without its handler.
    bind::ForeignGil gil;
    if (!gil.held()) return hooks::HookResponse::continue_with();
    hooks::HookResponse response = hooks::HookResponse::continue_with();
    bind::detail::CallbackScope running;
    // Declared after `gil`, so both references are dropped while the GIL is still held.
    bind::Ref dict = bind::json_string_to_py(text);
    bind::Ref reply = dict ? bind::Ref::steal(PyObject_CallOneArg(handler_, dict.get())) : bind::Ref();
    if (reply) response = hook_response_from_reply(reply.get());
    // A failed handler, import or lookup: the action continues, and the log says why.
    if (PyErr_Occurred()) warn_failed(hooks::json_name(event.event_type()));
    return response;
}

}  // namespace zelvor::python
