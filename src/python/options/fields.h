// python/options — the plain value classes that describe a session before it exists.
// Owns: the conversions between Python values and the records the classes hold (Conv<T>), generic
//       property getters and setters over record members, constructor argument parsing for tp_new,
//       and the text forms their reprs share (debug quoting, Some(..), shortest floats).
// Uses: python/binding.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"

namespace zelvor::python::opts {

using bind::Ref;

// A record held by one class of the module: `kClassName` is the Python class name, `type()` the
// class once registered. Values of such records are copied in and out of Python objects.
template <class Rec>
struct ClassOf {
    static inline PyTypeObject* type = nullptr;
};

template <class T>
concept Record = requires {
    { T::kClassName } -> std::convertible_to<const char*>;
};

// A Python object kept by reference (None when empty). Records holding one need traverse/clear.
struct Held {
    Ref ref;
};

template <class T>
struct Conv;

template <>
struct Conv<std::string> {
    static bool from(PyObject* o, std::string& out) { return bind::extract(o, out); }
    static Ref to(const std::string& v) { return bind::to_py(v); }
};
template <>
struct Conv<bool> {
    static bool from(PyObject* o, bool& out) { return bind::extract(o, out); }
    static Ref to(bool v) { return bind::to_py(v); }
};
template <>
struct Conv<std::uint64_t> {
    static bool from(PyObject* o, std::uint64_t& out) { return bind::extract(o, out); }
    static Ref to(std::uint64_t v) { return bind::to_py_u64(v); }
};
template <>
struct Conv<std::uint32_t> {
    static bool from(PyObject* o, std::uint32_t& out) { return bind::extract(o, out); }
    static Ref to(std::uint32_t v) { return bind::to_py_u64(v); }
};
template <>
struct Conv<std::int32_t> {
    static bool from(PyObject* o, std::int32_t& out) { return bind::extract(o, out); }
    static Ref to(std::int32_t v) { return bind::to_py_i64(v); }
};
template <>
struct Conv<double> {
    static bool from(PyObject* o, double& out) { return bind::extract(o, out); }
    static Ref to(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
};
// Stored at single precision; read back widened.
template <>
struct Conv<float> {
    static bool from(PyObject* o, float& out) {
        double d = 0;
        if (!bind::extract(o, d)) return false;
        out = static_cast<float>(d);
        return true;
    }
    static Ref to(float v) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(v))); }
};
template <>
struct Conv<Held> {
    static bool from(PyObject* o, Held& out) {
        out.ref = o == Py_None ? Ref() : Ref::borrow(o);
        return true;
    }
    static Ref to(const Held& v) { return v.ref ? v.ref : Ref::borrow(Py_None); }
};
template <class T>
struct Conv<std::optional<T>> {
    static bool from(PyObject* o, std::optional<T>& out) {
        if (o == Py_None) {
            out.reset();
            return true;
        }
        T v{};
        if (!Conv<T>::from(o, v)) return false;
        out = std::move(v);
        return true;
    }
    static Ref to(const std::optional<T>& v) { return v ? Conv<T>::to(*v) : Ref::borrow(Py_None); }
};

// A list or other sequence; a str is refused rather than taken as a list of characters.
template <class T>
struct Conv<std::vector<T>> {
    static bool from(PyObject* o, std::vector<T>& out) {
        if (PyUnicode_Check(o)) {
            PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
            return false;
        }
        if (!PySequence_Check(o)) {
            bind::set_conversion_error(o, "Sequence");
            return false;
        }
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0) return false;
        std::vector<T> items;
        items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = Ref::steal(PySequence_GetItem(o, i));
            if (!item) return false;
            T v{};
            if (!Conv<T>::from(item.get(), v)) return false;
            items.push_back(std::move(v));
        }
        out = std::move(items);
        return true;
    }
    static Ref to(const std::vector<T>& v) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return {};
        for (std::size_t i = 0; i < v.size(); ++i) {
            Ref item = Conv<T>::to(v[i]);
            if (!item) return {};
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list;
    }
};

// A dict whose keys and values are all str.
template <>
struct Conv<std::unordered_map<std::string, std::string>> {
    static bool from(PyObject* o, std::unordered_map<std::string, std::string>& out);
    static Ref to(const std::unordered_map<std::string, std::string>& v);
};

// An instance of the record's class (subclasses included); the record is copied.
template <Record Rec>
struct Conv<Rec> {
    static bool from(PyObject* o, Rec& out) {
        PyTypeObject* type = ClassOf<Rec>::type;
        if (type == nullptr || !PyObject_TypeCheck(o, type)) {
            bind::set_conversion_error(o, Rec::kClassName);
            return false;
        }
        out = bind::unbox<Rec>(o);
        return true;
    }
    static Ref to(const Rec& v) { return bind::make_boxed(ClassOf<Rec>::type, Rec(v)); }
};

// Whether `o` is an instance of the record's class (or a subclass).
template <Record Rec>
bool is_instance(PyObject* o) {
    return ClassOf<Rec>::type != nullptr && PyObject_TypeCheck(o, ClassOf<Rec>::type);
}

// Extracts an argument that was given; a wrong type becomes "argument '{name}': {reason}".
template <class T>
bool arg(PyObject* o, const char* name, T& out) {
    return Conv<T>::from(o, out) || bind::argument(name);
}
// An argument that may be omitted: absent leaves `out` as it is.
template <class T>
bool arg_opt(PyObject* o, const char* name, T& out) {
    return o == nullptr || arg(o, name, out);
}
// An argument whose default is None: absent or None leaves `out` as it is.
template <class T>
bool arg_or_none(PyObject* o, const char* name, T& out) {
    return !bind::given(o) || arg(o, name, out);
}

// A path argument (str, bytes or os.PathLike; bind::extract_path) into a text member.
template <class T>
bool path_arg(PyObject* o, const char* name, T& out) {
    return bind::extract_path(o, out) || bind::argument(name);
}

int refuse_delete();

template <class Rec, auto Member>
using MemberType = std::remove_cvref_t<decltype(std::declval<Rec&>().*Member)>;

template <class Rec, auto Member>
PyObject* get_member(PyObject* self, void*) {
    return Conv<MemberType<Rec, Member>>::to(bind::unbox<Rec>(self).*Member).release();
}

// The closure names the argument in type errors.
template <class Rec, auto Member>
int set_member(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) return refuse_delete();
    MemberType<Rec, Member> v{};
    if (!arg(value, static_cast<const char*>(closure), v)) return -1;
    bind::unbox<Rec>(self).*Member = std::move(v);
    return 0;
}

template <class Rec, auto Member>
int set_path_member(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) return refuse_delete();
    MemberType<Rec, Member> v{};
    if (!path_arg(value, static_cast<const char*>(closure), v)) return -1;
    bind::unbox<Rec>(self).*Member = std::move(v);
    return 0;
}

// A read-write property over a record member; type errors name `arg_name` (the property by default).
template <class Rec, auto Member>
PyGetSetDef rw(const char* name, const char* doc = nullptr, const char* arg_name = nullptr) {
    return {name, get_member<Rec, Member>, set_member<Rec, Member>, doc,
            const_cast<char*>(arg_name != nullptr ? arg_name : name)};
}
// The same over a path member (or a list of paths): set from str, bytes or os.PathLike, read as str.
template <class Rec, auto Member>
PyGetSetDef rw_path(const char* name, const char* doc = nullptr, const char* arg_name = nullptr) {
    return {name, get_member<Rec, Member>, set_path_member<Rec, Member>, doc,
            const_cast<char*>(arg_name != nullptr ? arg_name : name)};
}
template <class Rec, auto Member>
PyGetSetDef ro(const char* name, const char* doc = nullptr) {
    return {name, get_member<Rec, Member>, nullptr, doc, nullptr};
}
inline PyGetSetDef getset_end() { return {nullptr, nullptr, nullptr, nullptr, nullptr}; }

// Parses the (args, kwargs) of tp_new like `bind::parse_args`.
bool parse_new(const bind::Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out);

// Registration of one plain class holding `Rec`: Py_tp_dealloc and Py_tp_traverse are added here.
// `base` lets store and transport classes be subclassed.
struct ClassSpec {
    const char* name;  // "zelvor_code.X"
    std::vector<PyType_Slot> slots;
    bool base = false;
};
PyTypeObject* create_class(PyObject* module, ClassSpec spec, std::size_t basicsize, void (*dealloc)(PyObject*),
                           traverseproc traverse, inquiry clear = nullptr);

template <Record Rec>
bool register_record(PyObject* module, ClassSpec spec, traverseproc traverse = bind::boxed_traverse<Rec>,
                     inquiry clear = nullptr) {
    const char* short_name = std::strrchr(spec.name, '.') != nullptr ? std::strrchr(spec.name, '.') + 1 : spec.name;
    PyTypeObject* type = create_class(module, std::move(spec), sizeof(bind::Boxed<Rec>), bind::boxed_dealloc<Rec>,
                                      traverse, clear);
    if (type == nullptr) return false;
    ClassOf<Rec>::type = type;
    return bind::add_exported(module, short_name, reinterpret_cast<PyObject*>(type));
}

// Allocates an object of `type` (the class or a subclass being constructed) holding `rec`.
template <Record Rec>
PyObject* construct(PyTypeObject* type, Rec rec) {
    return bind::make_boxed(type, std::move(rec)).release();
}

// Text forms.
std::string debug(std::string_view text);                        // "text" with escapes
std::string debug_opt(const std::optional<std::string>& text);    // None or Some("text")
std::string debug_list(const std::vector<std::string>& items);    // ["a", "b"]
std::string flag(bool value);                                     // true / false
std::string float_text(double value);                             // shortest, no exponent, 1 for 1.0
std::string float_text(float value);                              // the same at single precision
template <class T>
std::string some(const std::optional<T>& v, std::string (*show)(const T&)) {
    return v ? "Some(" + show(*v) + ")" : "None";
}
inline PyObject* text_result(const std::string& text) { return bind::to_py(text).release(); }

// Raises ValueError with the error's message; returns nullptr.
PyObject* value_error(const base::Error& error);

}  // namespace zelvor::python::opts
