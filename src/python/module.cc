// python — the extension module zelvor_code._native.
// Owns: module registration, in the fixed order of the module's `__all__`. Importing runs nothing
// else: the runtime is built lazily by the first blocking call.
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/classes.h"

namespace {

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "ZELVOR Code - Native AI coding agent library for Python.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
    using zelvor::python::bind::Ref;
    Ref module = Ref::steal(PyModule_Create(&native_module));
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", "0.1.0") < 0) return nullptr;
    if (!zelvor::python::bind::init_errors(module.get())) return nullptr;
    // Classes in their export order; the first failure aborts the import with its error.
    if (!zelvor::python::register_skill_info(module.get())) return nullptr;
    if (!zelvor::python::register_module_functions(module.get())) return nullptr;
    return module.release();
}
