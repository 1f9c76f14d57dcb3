// python/binding — read-only attributes of record classes, generated from the record's members.
// `{"name", bind::get_member<Record, &Record::name>, nullptr, nullptr, nullptr}` in a PyGetSetDef
// table gives an attribute that returns a new Python value made from the stored field. See ref.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "python/binding/convert.h"
#include "python/binding/types.h"

namespace zelvor::python::bind {

inline Ref to_py_value(const std::string& v) { return to_py(std::string_view(v)); }
inline Ref to_py_value(bool v) { return to_py(v); }
inline Ref to_py_value(std::uint64_t v) { return to_py_u64(v); }
inline Ref to_py_value(std::int32_t v) { return to_py_i64(v); }
template <class U>
Ref to_py_value(const std::optional<U>& v) {
    return v ? to_py_value(*v) : Ref::borrow(Py_None);
}

template <class T, auto Member>
PyObject* get_member(PyObject* self, void*) {
    return to_py_value(unbox<T>(self).*Member).release();
}

}  // namespace zelvor::python::bind
