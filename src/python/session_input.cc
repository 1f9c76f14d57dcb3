/*
 * Turns Python prompts, histories and attachments into plain C++ values, so that a run can start
 * from them without touching Python objects. A session input is either a string with a separate
 * history or a request dict, and both end in the same parts struct. Dict fields go through one
 * lookup helper that separates an absent key from a failed lookup, which lets each caller decide
 * whether absence is an error. Results are built in locals and moved to the output at the end, so
 * a failed conversion leaves the caller's value as it was.
 */
#include "python/session_input.h"

#include "base/json/json.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"

namespace zelvor::python {
namespace {

// The dict's own item lookup: a missing key is `missing` (no error set), another failure an error.
enum class Lookup { found, missing, failed };
// Goes through PyObject_GetItem rather than the raw dict call, so a subclass's own __getitem__ or
// __missing__ is honoured. It also works on objects that are not dicts, which the argument form of
// an attachment can pass in.
Lookup lookup(PyObject* dict, const char* key, bind::Ref& out) {
    bind::Ref name = bind::to_py(key);
    if (!name) return Lookup::failed;
    out = bind::Ref::steal(PyObject_GetItem(dict, name.get()));
    if (out) return Lookup::found;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        // The KeyError must be cleared here: callers treat `missing` as an ordinary outcome and go
        // on making Python calls, which must not run with an exception pending.
        PyErr_Clear();
        return Lookup::missing;
    }
    return Lookup::failed;
}

}  // namespace

bool py_list_to_messages(PyObject* list, std::vector<core::llm::Message>& out) {
    // An empty history (a fresh conversation each time) needs no round trip through JSON text.
    if (PyList_Check(list) && PyList_GET_SIZE(list) == 0) {
        out.clear();
        return true;
    }
    std::string text;
    if (!bind::py_to_json_string(list, text)) return false;
    auto messages = base::json::read<std::vector<core::llm::Message>>(text);
    if (!messages) {
        bind::raise(PyExc_TypeError, "Invalid history format: " + messages.error().message());
        return false;
    }
    out = std::move(*messages);
    return true;
}

// `data` is read before `media_type`, so a dict lacking both reports the missing data field.
bool attachment_from_py_dict(PyObject* item, AttachmentForm form, core::llm::Attachment& out) {
    if (form == AttachmentForm::request && !PyDict_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "attachments must contain dict items");
        return false;
    }
    bind::Ref data, media_type;
    switch (lookup(item, "data", data)) {
        case Lookup::failed: return false;
        case Lookup::missing:
            PyErr_SetString(PyExc_ValueError, "Attachment missing 'data' field");
            return false;
        case Lookup::found: break;
    }
    core::llm::Attachment attachment;
    if (!bind::extract_bytes(data.get(), attachment.data)) return false;
    switch (lookup(item, "media_type", media_type)) {
        case Lookup::failed: return false;
        case Lookup::missing:
            PyErr_SetString(PyExc_ValueError, "Attachment missing 'media_type' field");
            return false;
        case Lookup::found: break;
    }
    if (!bind::extract(media_type.get(), attachment.media_type)) return false;
    out = std::move(attachment);
    return true;
}

bool py_session_request_to_parts(PyObject* request, SessionRequestParts& out) {
    SessionRequestParts parts;
    bind::Ref prompt, history, attachments;
    switch (lookup(request, "prompt", prompt)) {
        case Lookup::failed: return false;
        case Lookup::missing:
            PyErr_SetString(PyExc_ValueError, "request missing 'prompt' field");
            return false;
        case Lookup::found: break;
    }
    if (!bind::extract(prompt.get(), parts.prompt)) return false;
    switch (lookup(request, "history", history)) {
        case Lookup::failed: return false;
        case Lookup::missing: break;
        // A present key must hold a list, so "history": None raises TypeError here, unlike the
        // separate history argument, where None counts as not given.
        case Lookup::found:
            if (!PyList_Check(history.get())) {
                PyErr_SetString(PyExc_TypeError, "request.history must be a list");
                return false;
            }
            // Engaging the optional first keeps two cases apart: "history": [] yields an empty
            // history, while a missing key leaves the optional unset.
            parts.history.emplace();
            if (!py_list_to_messages(history.get(), *parts.history)) return false;
    }
    switch (lookup(request, "attachments", attachments)) {
        case Lookup::failed: return false;
        case Lookup::missing: break;
        case Lookup::found: {
            if (!PyList_Check(attachments.get())) {
                PyErr_SetString(PyExc_TypeError, "request.attachments must be a list");
                return false;
            }
            // The size is read again on every pass because converting an item can run Python code
            // that changes the list's length.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attachments.get()); ++i) {
                // A strong reference: a dict's lookup can run Python code that shrinks the list.
                bind::Ref item = bind::Ref::borrow(PyList_GET_ITEM(attachments.get(), i));
                core::llm::Attachment attachment;
                if (!attachment_from_py_dict(item.get(), AttachmentForm::request, attachment)) return false;
                parts.attachments.push_back(std::move(attachment));
            }
        }
    }
    out = std::move(parts);
    return true;
}

// A string prompt leaves the attachments empty. Its history is not checked for being a list here;
// py_list_to_messages refuses what does not read as messages.
bool py_session_input_to_parts(PyObject* prompt, PyObject* history, SessionRequestParts& out) {
    if (PyUnicode_Check(prompt)) {
        SessionRequestParts parts;
        if (!bind::extract(prompt, parts.prompt)) return false;
        if (history != nullptr && history != Py_None) {
            parts.history.emplace();
            if (!py_list_to_messages(history, *parts.history)) return false;
        }
        out = std::move(parts);
        return true;
    }
    if (PyDict_Check(prompt)) return py_session_request_to_parts(prompt, out);
    PyErr_SetString(PyExc_TypeError, "session input must be a prompt string or request dict");
    return false;
}

}  // namespace zelvor::python
