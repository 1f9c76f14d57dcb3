// `_native._options_testing`: an entry point the Python test-suite uses to run the session-options
// conversion that session creation runs, and to look at what it built. Not exported in `__all__`.
#include <algorithm>

#include "core/hooks/engine.h"
#include "core/queue/config.h"
#include "core/skills/registry.h"
#include "python/options/build.h"

namespace zelvor::python::opts {
namespace {

// Any mode other than enabled and disabled reads as "auto", so an enumerator added to PlanningMode
// later would also show as "auto" here.
const char* planning_text(core::context::PlanningMode mode) {
    switch (mode) {
        case core::context::PlanningMode::enabled: return "enabled";
        case core::context::PlanningMode::disabled: return "disabled";
        default: return "auto";
    }
}

// build_session_options(options) -> dict describing the core options
PyObject* build_session_options(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"build_session_options", {"options"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    SessionOptionsRec rec;
    // The steps depend on each other: the Python object is first copied into a plain record, and
    // the record is then turned into the core options. A null return ends the call before any of
    // the description is built.
    if (!session_options_arg(a[0], "options", rec)) return nullptr;
    core::session::SessionOptions o;
    if (!build_core_session_options(rec, o)) return nullptr;

    nlohmann::json out;
    // An unset optional becomes JSON null, which keeps it apart from a value that is set but
    // empty.
    out["model"] = o.model ? nlohmann::json(*o.model) : nlohmann::json();
    out["planning_mode"] = planning_text(o.planning_mode);
    // Objects held by pointer are reported only as present or absent; the hook executor further
    // down is the exception and gives its debug string.
    out["permission_checker"] = o.permission_checker != nullptr;
    // The policy writer returns JSON text. Parsing it again nests it as an object; assigning the
    // text itself would store one quoted string.
    out["confirmation_policy"] =
        o.confirmation_policy ? nlohmann::json::parse(core::confirmation::write_policy_pretty(*o.confirmation_policy))
                              : nlohmann::json();
    out["queue_config"] = o.queue_config ? nlohmann::json::parse(core::queue::write_queue_config(*o.queue_config, false))
                                         : nlohmann::json();
    out["session_store"] = o.session_store != nullptr;
    out["memory_dir"] = o.memory_dir ? nlohmann::json(*o.memory_dir) : nlohmann::json();
    out["security_provider"] = o.security_provider != nullptr;
    out["hook_executor"] = o.hook_executor ? nlohmann::json(o.hook_executor->debug_string()) : nlohmann::json();
    if (o.skill_registry) {
        std::vector<std::string> names;
        for (const auto& skill : o.skill_registry->all()) names.push_back(skill->name);
        // Sorting makes the result independent of the order in which the registry lists its
        // skills. An empty registry gives an empty list, whereas no registry at all gives null.
        std::sort(names.begin(), names.end());
        out["skills"] = names;
    } else {
        out["skills"] = nullptr;
    }
    std::vector<std::string> workers;
    // Workers keep their order from the options, unlike the skills, and each is flattened to
    // "name:kind".
    for (const auto& w : o.worker_agents) workers.push_back(w.name + ":" + std::string(core::subagent::worker_kind_name(w.kind)));
    out["worker_agents"] = workers;
    out["auto_compact"] = o.auto_compact;
    out["auto_compact_threshold"] = o.auto_compact_threshold ? nlohmann::json(*o.auto_compact_threshold) : nlohmann::json();
    out["goal_tracking"] = o.goal_tracking;
    out["auto_save"] = o.auto_save;
    out["session_id"] = o.session_id ? nlohmann::json(*o.session_id) : nlohmann::json();
    out["prompt_slots"] = o.prompt_slots.has_value();
    return bind::json_string_to_py(out.dump()).release();
}

// The flags must match the four-parameter signature of the function, because the cast through void
// (*)() hides its real type from the compiler.
PyMethodDef functions[] = {
    {"build_session_options",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_session_options)),
     METH_FASTCALL | METH_KEYWORDS, "build_session_options(options)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testing_module = {PyModuleDef_HEAD_INIT, "zelvor_code._native._options_testing", nullptr, -1, functions,
                              nullptr, nullptr, nullptr, nullptr};

}  // namespace

// PyModule_AddObjectRef takes its own reference, so sub drops its one on return in either case. If
// creation failed, the && stops before the null is used.
bool register_options_testing(PyObject* module) {
    Ref sub = Ref::steal(PyModule_Create(&testing_module));
    return sub && PyModule_AddObjectRef(module, "_options_testing", sub.get()) == 0;
}

}  // namespace zelvor::python::opts
