// zelvor_code.EventType: string constants to compare an event's `event_type` with.
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

// Builds a class that serves as a namespace of plain strings: EventType.END is the Python str
// "end". Each row gives the attribute name, then its value, and registration sets the rows on the
// new type one by one. Exporting comes last, so a failed row ends the import before the class is
// added to the module.
constexpr const char* kConstants[][2] = {
    {"START", "start"},
    {"END", "end"},
    {"ERROR", "error"},
    {"TURN_START", "turn_start"},
    {"TURN_END", "turn_end"},
    {"TEXT_DELTA", "text_delta"},
    {"TOOL_START", "tool_start"},
    {"TOOL_END", "tool_end"},
    {"TOOL_OUTPUT_DELTA", "tool_output_delta"},
    {"PERMISSION_DENIED", "permission_denied"},
    {"CONFIRMATION_REQUIRED", "confirmation_required"},
    {"CONFIRMATION_RECEIVED", "confirmation_received"},
    {"CONFIRMATION_TIMEOUT", "confirmation_timeout"},
    {"EXTERNAL_TASK_PENDING", "external_task_pending"},
    {"EXTERNAL_TASK_COMPLETED", "external_task_completed"},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "String constants to compare with an event's `event_type`.\n\n"
                    "Example::\n\n"
                    "    for event in session.stream(\"Fix the failing test\"):\n"
                    "        if event.event_type == EventType.TEXT_DELTA:\n"
                    "            print(event.text, end=\"\")\n"
                    "        elif event.event_type == EventType.END:\n"
                    "            print(f\"\\n[{event.total_tokens} tokens]\")")},
    {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type. Py_TPFLAGS_IMMUTABLETYPE must
// stay out as well: the constants are set after the type exists, and an immutable type would
// refuse them.
PyType_Spec spec = {
    "zelvor_code.EventType",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

bool register_event_type(PyObject* module) {
    PyTypeObject* type = bind::create_type(module, &spec);
    if (type == nullptr) return false;
    // Takes over the reference from create_type, so every return below drops it.
    bind::Ref owned = bind::Ref::steal(reinterpret_cast<PyObject*>(type));
    for (const auto& constant : kConstants) {
        bind::Ref value = bind::to_py(constant[1]);
        if (!value || PyObject_SetAttrString(owned.get(), constant[0], value.get()) < 0) return false;
    }
    return bind::add_exported(module, "EventType", owned.get());
}

}  // namespace zelvor::python
