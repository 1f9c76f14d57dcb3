// python — the extension module zelvor_code._native.
// Owns: module registration. Classes arrive with the session API; importing runs nothing else
// (the runtime is built lazily by the first blocking call).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Native core of zelvor_code.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
    PyObject* module = PyModule_Create(&native_module);
    if (module == nullptr) return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", "0.1.0") < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
