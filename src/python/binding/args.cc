/*
 * Binds the arguments of a vectorcall-style Python call to parameter slots and reports a wrong
 * call shape as TypeError. Positional values fill the slots first, then keywords are matched by
 * name, and last the required slots are checked for gaps. The slots hold borrowed references,
 * valid only while the caller keeps the arguments alive.
 */
#include "python/binding/args.h"

#include <cstring>

namespace zelvor::python::bind {
namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

}  // namespace

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::vector<PyObject*>& out) {
    const std::size_t n = sig.names.size();
    // Clears earlier contents; a null slot means "not given" in the checks below.
    out.assign(n, nullptr);
    if (static_cast<std::size_t>(nargs) > n) {
        std::string msg = std::string(sig.qualname) + "() takes ";
        if (sig.required == n) {
            msg += std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
        } else {
            msg += "from " + std::to_string(sig.required) + " to " + std::to_string(n) + " positional arguments";
        }
        msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const char* name = PyUnicode_AsUTF8(key);
            if (name == nullptr) return false;
            // n is no valid index, so it marks a name that was not found.
            std::size_t index = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (std::strcmp(sig.names[i], name) == 0) {
                    index = i;
                    break;
                }
            }
            if (index == n) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.qualname, name);
                return false;
            }
            // Catches a parameter already filled by position or by an earlier keyword.
            if (out[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname, name);
                return false;
            }
            // Keyword values follow the positional ones in args: with nargs 2, the first keyword's
            // value is args[2].
            out[index] = args[nargs + k];
        }
    }
    std::vector<const char*> missing;
    // Optional parameters may stay null. An explicit None is a non-null object, so it satisfies a
    // required one.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.names[i]);
    }
    if (!missing.empty()) {
        std::string msg = std::string(sig.qualname) + "() missing " + std::to_string(missing.size()) +
                          (missing.size() == 1 ? " required positional argument: " : " required positional arguments: ") +
                          quoted_list(missing);
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
    }
    return true;
}

}  // namespace zelvor::python::bind
