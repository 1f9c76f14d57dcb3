// The module's functions: builtin_skills() and format_verification_summary(summary).
#include "base/json/json.h"
#include "core/skills/registry.h"
#include "core/verification/verification.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/types.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

// Through the module's parser, so a stray argument gets the same wording as every other callable.
PyObject* builtin_skills(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // No parameter names and none required, so the parser has nothing to accept. Being static, the
    // signature is built on the first call and reused.
    static const bind::Signature sig{"builtin_skills", {}, 0};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    auto skills = core::skills::builtin_skills();
    // The new list has null slots until the loop fills them, so it must not reach Python code
    // before the loop ends. An early return drops it half filled, which list deallocation allows.
    bind::Ref list = bind::Ref::steal(PyList_New(static_cast<Py_ssize_t>(skills.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < skills.size(); ++i) {
        bind::Ref info = skill_info_from_skill(*skills[i]);
        if (!info) return nullptr;
        // PyList_SET_ITEM takes over the reference, hence release().
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), info.release());
    }
    return list.release();
}

PyObject* format_verification_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"format_verification_summary", {"summary"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string text;
    // A str is taken as JSON text already; any other object is turned into JSON first. Both then
    // go through the same reader, so a dict and its JSON dump give the same summary.
    if (PyUnicode_Check(a[0])) {
        if (!bind::extract(a[0], text)) return nullptr;
    } else if (!bind::py_to_json_string(a[0], text)) {
        return nullptr;
    }
    auto summary = base::json::read<core::verification::VerificationSummary>(text);
    if (!summary) return bind::raise(PyExc_ValueError, "Invalid verification summary: " + summary.error().message());
    return bind::to_py(core::verification::format_verification_summary(*summary)).release();
}

// Functions with the fast-call signature do not match PyCFunction, so the casts go through a plain
// function pointer; the METH flags tell Python the real signature.
PyMethodDef functions[] = {
    {"format_verification_summary",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(format_verification_summary)),
     METH_FASTCALL | METH_KEYWORDS, "format_verification_summary(summary)\n--\n\n"},
    {"builtin_skills", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(builtin_skills)),
     METH_FASTCALL | METH_KEYWORDS,
     "builtin_skills()\n--\n\nReturn a list of built-in skills compiled into the library."},
};

}  // namespace

bool register_module_functions(PyObject* module) {
    for (auto& def : functions) {
        bind::Ref module_name = bind::Ref::steal(PyModule_GetNameObject(module));
        if (!module_name) return false;
        // The function object keeps a pointer to `def`, so the table must be static. The name
        // passed last becomes the function's __module__.
        bind::Ref fn = bind::Ref::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
        if (!fn || !bind::add_exported(module, def.ml_name, fn.get())) return false;
    }
    return true;
}

}  // namespace zelvor::python
