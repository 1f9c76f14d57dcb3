// python/binding — heap types for the module's classes. See ref.h.
#pragma once
#include "python/binding/ref.h"

#include <new>
#include <string>
#include <utility>

namespace zelvor::python::bind {

// A Python object holding one native value. The value is built in place when the object is made
// and destroyed with it.
template <class T>
struct Boxed {
    PyObject_HEAD
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
T& unbox(PyObject* self) {
    return reinterpret_cast<Boxed<T>*>(self)->value();
}

template <class T>
void boxed_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    unbox<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

template <class T>
int boxed_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// A new object of `type` holding `value`; null with a Python error on failure.
template <class T>
Ref make_boxed(PyTypeObject* type, T value) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return {};
    new (reinterpret_cast<Boxed<T>*>(obj)->storage) T(std::move(value));
    return Ref::steal(obj);
}

// `tp_new` of classes without a constructor: TypeError "No constructor defined for {name}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Creates a heap type from `spec` (module-qualified name "zelvor_code.X"). Classes without a
// constructor get `no_constructor` unless their type spec has its own Py_tp_new.
PyTypeObject* create_type(PyObject* module, PyType_Spec* spec);

// Adds `obj` to the module under `name` and appends the name to `__all__` (created on first use).
bool add_exported(PyObject* module, const char* name, PyObject* obj);

}  // namespace zelvor::python::bind
