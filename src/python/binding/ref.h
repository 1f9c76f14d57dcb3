// python/binding — the thin layer over the CPython C API that every class of the module uses.
// Owns: owning references (Ref), argument parsing with the module's exact error texts (args.h),
//       value extraction and conversion (convert.h), heap types and their shared slots (types.h),
//       the module's exceptions (errors.h).
// Not here: any agent logic; classes live one per file in python/.
// Uses: CPython 3.11 only.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zelvor::python::bind {

// An owned (strong) reference. Null means "a Python error is set" where a function returns one.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller (a function's new-reference result).
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace zelvor::python::bind
