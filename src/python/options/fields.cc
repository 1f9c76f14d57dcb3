/*
 * Carries values between Python objects and C++ records, and supplies the class creation and repr
 * text that the option classes share. Constructor arguments are flattened by parse_new before
 * their conversion, and create_class completes the slot list a class brings with it. Failure is
 * reported by false, null, -1 or an empty Ref with a Python exception set, so callers just return.
 */
#include "python/options/fields.h"

#include <charconv>
#include <cmath>

#include "core/hooks/events.h"
#include "python/binding/errors.h"

namespace zelvor::python::opts {

bool Conv<std::unordered_map<std::string, std::string>>::from(PyObject* o,
                                                             std::unordered_map<std::string, std::string>& out) {
    if (!PyDict_Check(o)) {
        bind::set_conversion_error(o, "PyDict");
        return false;
    }
    // Filled aside and moved to out at the end, so a bad entry halfway leaves out unchanged.
    std::unordered_map<std::string, std::string> map;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        std::string k, v;
        if (!bind::extract(key, k) || !bind::extract(value, v)) return false;
        map[std::move(k)] = std::move(v);
    }
    out = std::move(map);
    return true;
}

Ref Conv<std::unordered_map<std::string, std::string>>::to(const std::unordered_map<std::string, std::string>& v) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (const auto& [k, value] : v) {
        Ref key = bind::to_py(k), val = bind::to_py(value);
        // PyDict_SetItem takes its own references, so key and val still release theirs here.
        if (!key || !val || PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return {};
    }
    return dict;
}

// Python calls a setter with a null value for del obj.x; -1 tells it an exception is set.
int refuse_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

bool parse_new(const bind::Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out) {
    // Positional values come first in flat, then keyword values, with the names in a tuple of
    // their own: X(True, b=v) gives flat [True, v], nargs 1 and kwnames ("b",).
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> flat;
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        if (!kwnames) return false;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0, k = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM takes over a reference while PyDict_Next only lends one. The values
            // in flat stay borrowed from args and kwargs.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            flat.push_back(value);
        }
    }
    return bind::parse_args(sig, flat.data(), nargs, kwnames.get(), out);
}

PyTypeObject* create_class(PyObject* module, ClassSpec spec, std::size_t basicsize, void (*dealloc)(PyObject*),
                           traverseproc traverse, inquiry clear) {
    std::vector<PyType_Slot> slots = std::move(spec.slots);
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
    if (clear != nullptr) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
    // The zero slot ends the list, so nothing may be added after it.
    slots.push_back({0, nullptr});
    // A collected type must have a traverse function, which is why one is added above for every
    // class.
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    if (spec.base) flags |= Py_TPFLAGS_BASETYPE;
    PyType_Spec type_spec = {spec.name, static_cast<int>(basicsize), 0, flags, slots.data()};
    return bind::create_type(module, &type_spec);
}

std::string debug(std::string_view text) { return core::hooks::quote_text(text); }

PyObject* value_error(const base::Error& error) { return bind::raise(PyExc_ValueError, error.message()); }

// The wrapper keeps an unset value, None, apart from the text None, which gives Some("None").
std::string debug_opt(const std::optional<std::string>& text) {
    return text ? "Some(" + core::hooks::quote_text(*text) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += core::hooks::quote_text(items[i]);
    }
    return out + "]";
}

std::string flag(bool value) { return value ? "true" : "false"; }

namespace {

template <class F>
std::string shortest(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation needs up to 309 digits before the point for the largest double and about 324
    // after it for the smallest, so 400 characters suffice.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buf, end);
}

}  // namespace

std::string float_text(double value) { return shortest(value); }
// Kept at single precision: 0.1f gives 0.1, where widening to double first would give
// 0.10000000149011612.
std::string float_text(float value) { return shortest(value); }


}  // namespace zelvor::python::opts
