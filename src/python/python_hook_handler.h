// python — a Python callable acting as a hook handler of a session's hook engine.
// The callable gets the event as a dict {"event_type": ..., "payload": {...}} and replies with None or
// a dict: {"action": "block", "reason": ...}, {"action": "skip"}, {"action": "retry", "delay_ms": n}
// or {"action": "continue"}. Whatever goes wrong on the Python side (an exception, a malformed
// reply) the answer is continue; the exception is discarded, nothing is printed.
#pragma once
#include "core/hooks/engine.h"
#include "python/binding/ref.h"

namespace zelvor::python {

class PythonCallbackHandler final : public core::hooks::HookHandler {
public:
    // Takes a new reference to `handler`; call with the GIL held.
    explicit PythonCallbackHandler(PyObject* handler);
    // May run on any thread: without the GIL the reference is released when the GIL is next taken.
    ~PythonCallbackHandler() override;
    PythonCallbackHandler(const PythonCallbackHandler&) = delete;
    PythonCallbackHandler& operator=(const PythonCallbackHandler&) = delete;

    // Called on the thread that fires the hook; takes the GIL for the call. Never fails.
    core::hooks::HookResponse handle(const core::hooks::HookEvent& event) override;

private:
    PyObject* handler_;
};

// Reads a handler's reply (GIL held); a pending Python error is left for the caller.
core::hooks::HookResponse hook_response_from_reply(PyObject* reply);

}  // namespace zelvor::python
