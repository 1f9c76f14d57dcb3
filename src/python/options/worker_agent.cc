// zelvor_code.WorkerAgentSpec: the recipe of a disposable worker agent, checked when a session
// registers it.
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {

using Rec = WorkerAgentSpecRec;

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"WorkerAgentSpec", {"name", "description", "kind"}, 2};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    Rec rec;
    if (!arg(a[0], "name", rec.name) || !arg(a[1], "description", rec.description) ||
        !arg_or_none(a[2], "kind", rec.kind)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

// The presets: the two required texts and the preset's kind.
template <const char* Kind>
PyObject* preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const std::string qualname = std::string(Kind);
    static const bind::Signature sig{qualname.c_str(), {"name", "description"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    Rec rec;
    if (!arg(a[0], "name", rec.name) || !arg(a[1], "description", rec.description)) return nullptr;
    rec.kind = Kind;
    return construct(ClassOf<Rec>::type, std::move(rec));
}

constexpr char kReadOnly[] = "read_only";
constexpr char kPlanner[] = "planner";
constexpr char kImplementer[] = "implementer";
constexpr char kVerifier[] = "verifier";
constexpr char kReviewer[] = "reviewer";
constexpr char kCustom[] = "custom";

template <const char* Kind>
PyCFunction preset_fn() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(preset<Kind>));
}

PyMethodDef methods[] = {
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

PyObject* repr(PyObject* self) {
    const auto& w = bind::unbox<Rec>(self);
    return text_result("WorkerAgentSpec(name=" + debug(w.name) + ", kind=" + debug(w.kind) +
                       ", max_steps=" + some(w.max_steps, show_steps) + ")");
}

PyGetSetDef getset[] = {
    rw<Rec, &Rec::name>("name"),
    rw<Rec, &Rec::description>("description"),
    rw<Rec, &Rec::kind>("kind"),
    rw<Rec, &Rec::hidden>("hidden"),
    rw<Rec, &Rec::permissions>("permissions"),
    rw<Rec, &Rec::model>("model"),
    rw<Rec, &Rec::prompt>("prompt"),
    rw<Rec, &Rec::max_steps>("max_steps"),
    rw<Rec, &Rec::confirmation_inheritance>("confirmation_inheritance"),
    getset_end(),
};

}  // namespace

bool worker_agent_spec_arg(PyObject* obj, const char* name, WorkerAgentSpecRec& out) { return arg(obj, name, out); }

bool register_worker_agent_spec(PyObject* module) {
    return register_record<Rec>(
        module, {"zelvor_code.WorkerAgentSpec",
                 {
                     {Py_tp_doc, const_cast<char*>("WorkerAgentSpec(name, description, kind=None)\n--\n\n"
                                                   "Reproducible recipe for a disposable worker/subagent.")},
                     {Py_tp_new, reinterpret_cast<void*>(create)},
                     {Py_tp_repr, reinterpret_cast<void*>(repr)},
                     {Py_tp_getset, getset},
                     {Py_tp_methods, methods},
                 }});
}

}  // namespace zelvor::python::opts
