/*
 * Turns specs into heap types tied to the module, publishes objects under their names, and
 * supplies the slot that refuses construction from Python.
 */
#include "python/binding/types.h"

#include <cstring>

namespace zelvor::python::bind {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    const char* name = type->tp_name;
    // "zelvor_code.EventStream" is reported as "EventStream"; a name without a dot stays whole.
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
    return nullptr;
}

PyTypeObject* create_type(PyObject* module, PyType_Spec* spec) {
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, spec, nullptr));
}

bool add_exported(PyObject* module, const char* name, PyObject* obj) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return false;
        if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    // On both paths `all` is a reference owned here, since PyModule_AddObjectRef takes its own.
    Ref all_ref = Ref::steal(all);
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    if (!name_obj || PyList_Append(all, name_obj.get()) < 0) return false;
    // `obj` is not stolen: the caller's reference, such as g_event_stream_type, stays valid.
    return PyModule_AddObjectRef(module, name, obj) == 0;
}

}  // namespace zelvor::python::bind
