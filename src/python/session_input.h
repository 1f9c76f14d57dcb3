// python — prompts, histories and attachments from Python into core values.
// Every function needs the GIL and returns false with the Python exception set on failure; the
// values it fills hold no Python object, so a method can hand them to the runtime afterwards.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/llm/types.h"
#include "python/binding/ref.h"

namespace zelvor::python {

struct SessionRequestParts {
    std::string prompt;
    std::vector<core::llm::Attachment> attachments;
    std::optional<std::vector<core::llm::Message>> history;  // none: the session's own history
};

// json.dumps of the list read as messages; TypeError "Invalid history format: {}" when it does not read.
bool py_list_to_messages(PyObject* list, std::vector<core::llm::Message>& out);

// A str prompt (with the optional `history` list, None meaning none) or a request dict (the separate
// history is then not read); anything else: TypeError "session input must be a prompt string or
// request dict".
bool py_session_input_to_parts(PyObject* prompt, PyObject* history, SessionRequestParts& out);

// A request dict {"prompt": str, "history": list, "attachments": list}; other keys are ignored.
bool py_session_request_to_parts(PyObject* request, SessionRequestParts& out);

// One attachment dict {"data": bytes-like, "media_type": str}. The request form also refuses an item
// that is not a dict: TypeError "attachments must contain dict items".
enum class AttachmentForm { argument, request };
bool attachment_from_py_dict(PyObject* item, AttachmentForm form, core::llm::Attachment& out);

}  // namespace zelvor::python
