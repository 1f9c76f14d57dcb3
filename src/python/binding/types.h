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
// constructor get `no_constructor` unless their PyType_Spec has its own Py_tp_new.
PyTypeObject* create_type(PyObject* module, PyType_Spec* spec);

// A read-only record class holding a T: no constructor, attributes from `getset` (a static table).
struct RecordClass {
    const char* name;  // "zelvor_code.X", a literal: the type keeps pointing at it
    const char* doc;
    PyGetSetDef* getset;
    reprfunc repr;
    reprfunc str = nullptr;
};
template <class T>
PyTypeObject* create_record_type(PyObject* module, const RecordClass& c) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(c.doc)},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<T>)},
        {Py_tp_traverse, reinterpret_cast<void*>(boxed_traverse<T>)},
        {Py_tp_repr, reinterpret_cast<void*>(c.repr)},
        {Py_tp_getset, c.getset},
        {c.str != nullptr ? Py_tp_str : 0, reinterpret_cast<void*>(c.str)},
        {0, nullptr},
    };
    PyType_Spec spec = {c.name, sizeof(Boxed<T>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    return create_type(module, &spec);
}

// Adds `obj` to the module under `name` and appends the name to `__all__` (created on first use).
bool add_exported(PyObject* module, const char* name, PyObject* obj);

}  // namespace zelvor::python::bind
