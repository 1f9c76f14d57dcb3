/*
 * Creates the module's PanicException and turns native failures into pending Python exceptions.
 * init_errors must succeed before a panic is raised, since the shared type is null until then. The
 * raising functions return nullptr, so a binding can return their result directly.
 */
#include "python/binding/errors.h"

#include <string>

#include "base/error/error.h"
#include "core/error/code_error.h"

namespace zelvor::python::bind {
namespace {

PyObject* g_panic = nullptr;  // owned for the life of the process, like the module itself

}  // namespace

PyObject* panic_exception() { return g_panic; }

bool init_errors(PyObject* module) {
    // A repeated initialisation reuses the type, so classes already imported keep matching. The
    // module takes its own reference.
    if (g_panic == nullptr) {
        g_panic = PyErr_NewExceptionWithDoc(
            "zelvor_code.PanicException",
            "Raised when the native core hits an internal failure, such as a blocking call made from one of "
            "its own threads.",
            PyExc_BaseException, nullptr);
        if (g_panic == nullptr) return false;
    }
    return PyModule_AddObjectRef(module, "PanicException", g_panic) == 0;
}

PyObject* raise(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    // If decoding fails, that error stays pending in place of the intended one.
    if (!text) return nullptr;
    PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* raise_panic(std::string_view message) { return raise(g_panic, message); }

PyObject* raise_core_error(std::string_view prefix, const base::Error& error) {
    return raise(PyExc_RuntimeError, std::string(prefix) + core::CodeError::from_error(error).to_string());
}

}  // namespace zelvor::python::bind
