// python/binding — argument parsing for METH_FASTCALL | METH_KEYWORDS methods. See ref.h.
#pragma once
#include "python/binding/ref.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace zelvor::python::bind {

// A callable's parameters, all positional-or-keyword; the first `required` must be given.
struct Signature {
    const char* qualname;  // "Agent.session", "format_verification_summary"
    std::vector<const char*> names;
    std::size_t required = 0;
};

// Fills `out[i]` with the borrowed argument of parameter i, or nullptr when not given. On a wrong
// call shape sets TypeError in the interpreter's wording and returns false:
//   "f() missing 1 required positional argument: 'x'"
//   "f() takes from 1 to 3 positional arguments but 4 were given"
//   "f() got an unexpected keyword argument 'y'", "f() got multiple values for argument 'x'"
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::vector<PyObject*>& out);

// An argument given as None counts as not given.
inline bool given(PyObject* arg) { return arg != nullptr && arg != Py_None; }

}  // namespace zelvor::python::bind
