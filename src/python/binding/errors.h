// python/binding — the module's own exceptions and the raising of core errors. See ref.h.
#pragma once
#include "python/binding/ref.h"

#include <string_view>

namespace zelvor::base {
class Error;
}

namespace zelvor::python::bind {

// `zelvor_code.PanicException`: a BaseException subclass raised when an internal invariant breaks
// (a blocking call made from a runtime thread, a failed runtime build). Created by `init_errors`.
PyObject* panic_exception();
bool init_errors(PyObject* module);

// Sets `type` with `message` (UTF-8, invalid bytes replaced) and returns nullptr.
PyObject* raise(PyObject* type, std::string_view message);
PyObject* raise_panic(std::string_view message);
// RuntimeError "{prefix}{the core error's display text}", e.g. "Failed to create agent: ...".
PyObject* raise_core_error(std::string_view prefix, const base::Error& error);

}  // namespace zelvor::python::bind
