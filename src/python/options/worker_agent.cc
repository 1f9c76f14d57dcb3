// zelvor_code.WorkerAgentSpec: the recipe of a disposable worker agent, checked when a session
// registers it.
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {


// Accepts three of the record's fields. The others, from `hidden` to `confirmation_inheritance`,
// start with the record's own defaults and are set afterwards through the attributes. Blank names
// and unknown kinds are looked for in worker_agent_spec_to_core, when the record is converted.
PyObject* create_worker_agent(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"WorkerAgentSpec", {"name", "description", "kind"}, 2};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    // `kind` already holds "custom" at this point, from the initialiser in WorkerAgentSpecRec.
    WorkerAgentSpecRec rec;
    if (!arg(a[0], "name", rec.name) || !arg(a[1], "description", rec.description) ||
        !arg_or_none(a[2], "kind", rec.kind)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

// The presets: the two required texts and the preset's kind.
template <const char* Kind>
PyObject* preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // A static in a template exists once per `Kind`, so each preset has its own name and
    // signature. It is declared before `sig` because `sig` is given a pointer to its characters:
    // statics are destroyed in reverse order, so the text outlives the signature.
    static const std::string qualname = std::string(Kind);
    static const bind::Signature sig{qualname.c_str(), {"name", "description"}, 2};
    std::vector<PyObject*> a;
    // This is the fast call layout: `nargs` counts the positional values, and the keyword values
    // follow them in `args`, with their names in `kwnames`.
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    WorkerAgentSpecRec rec;
    if (!arg(a[0], "name", rec.name) || !arg(a[1], "description", rec.description)) return nullptr;
    // The template argument serves as both the name in the signature and the stored kind, so
    // planner("a", "b") yields a record whose kind is "planner".
    rec.kind = Kind;
    // CPython passes null as the first parameter of a static method, so `cls` can't supply the
    // type. It comes from ClassOf instead, and a preset called through a subclass therefore builds
    // the registered class.
    return construct(ClassOf<WorkerAgentSpecRec>::type, std::move(rec));
}

// Named arrays are needed because a string literal can't be a template argument of type `const
// char*`. Each text has to be a kind that worker_kind_from_str accepts, or the preset would be
// refused at conversion.
constexpr char kReadOnly[] = "read_only";
constexpr char kPlanner[] = "planner";
constexpr char kImplementer[] = "implementer";
constexpr char kVerifier[] = "verifier";
constexpr char kReviewer[] = "reviewer";
constexpr char kCustom[] = "custom";

// The table wants a PyCFunction, but `preset` takes four parameters. Going through `void (*)()` is
// the usual way to store such a pointer without a compiler warning about mismatched function
// types.
template <const char* Kind>
PyCFunction preset_fn() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(preset<Kind>));
}

// METH_FASTCALL with METH_KEYWORDS tells CPython to call the pointer with the four parameters of
// `preset`. The cast in preset_fn hides a mismatch from the compiler, so flags and parameters must
// change together. The row of nulls ends the table.
PyMethodDef worker_agent_methods[] = {
    {"read_only", preset_fn<kReadOnly>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "read_only(name, description)\n--\n\n"},
    {"planner", preset_fn<kPlanner>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "planner(name, description)\n--\n\n"},
    {"implementer", preset_fn<kImplementer>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "implementer(name, description)\n--\n\n"},
    {"verifier", preset_fn<kVerifier>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "verifier(name, description)\n--\n\n"},
    {"reviewer", preset_fn<kReviewer>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "reviewer(name, description)\n--\n\n"},
    {"custom", preset_fn<kCustom>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "custom(name, description)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

std::string show_steps(const std::uint32_t& n) { return std::to_string(n); }

// Shows name, kind and step limit; description, prompt, model and permissions are left out of the
// text.
PyObject* worker_agent_repr(PyObject* self) {
    const auto& w = bind::unbox<WorkerAgentSpecRec>(self);
    return text_result("WorkerAgentSpec(name=" + debug(w.name) + ", kind=" + debug(w.kind) +
                       ", max_steps=" + some(w.max_steps, show_steps) + ")");
}

// `kind` and `confirmation_inheritance` are plain text in the record. Their spelling is matched
// against the known names in worker_agent_spec_to_core, so a new value has to be added there or in
// the core, not in this table.
PyGetSetDef worker_agent_getset[] = {
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::name>("name"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::description>("description"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::kind>("kind"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::hidden>("hidden"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::permissions>("permissions"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::model>("model"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::prompt>("prompt"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::max_steps>("max_steps"),
    rw<WorkerAgentSpecRec, &WorkerAgentSpecRec::confirmation_inheritance>("confirmation_inheritance"),
    getset_end(),
};

}  // namespace

bool worker_agent_spec_arg(PyObject* obj, const char* name, WorkerAgentSpecRec& out) { return arg(obj, name, out); }

// Differs from a plain record class by the methods slot, which puts the presets on the class
// itself, as in WorkerAgentSpec.planner(...).
bool register_worker_agent_spec(PyObject* module) {
    return register_record<WorkerAgentSpecRec>(
        module, {"zelvor_code.WorkerAgentSpec",
                 {
                     {Py_tp_doc, const_cast<char*>("WorkerAgentSpec(name, description, kind=None)\n--\n\n"
                                                   "Reproducible recipe for a disposable worker/subagent.")},
                     {Py_tp_new, reinterpret_cast<void*>(create_worker_agent)},
                     {Py_tp_repr, reinterpret_cast<void*>(worker_agent_repr)},
                     {Py_tp_getset, worker_agent_getset},
                     {Py_tp_methods, worker_agent_methods},
                 }});
}

}  // namespace zelvor::python::opts
