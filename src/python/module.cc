// python — the extension module zelvor_code._native.
// Owns: module registration, in the fixed order of the module's `__all__`. Importing runs nothing
// else but routing the core's log events to Python's logging (binding/log_bridge.h): the runtime is
// built lazily by the first blocking call. The module is made once per process
// and belongs to the interpreter that first imports it: importing it again there gives the same
// object, importing it from another (sub-)interpreter fails.
#include "base/util/sha256.h"
#include "python/binding/blocking.h"
#include "python/binding/errors.h"
#include "python/binding/log_bridge.h"
#include "python/binding/ref.h"
#include "python/classes.h"
#include "python/options/records.h"

namespace {

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "ZELVOR Code - Native AI coding agent library for Python.",
    0,  // not -1: every import calls PyInit__native, which hands out the one module or refuses
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module and its interpreter, kept for the life of the process like the module's classes.
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
    using zelvor::python::bind::Ref;
    if (g_module != nullptr) {
        if (PyInterpreterState_Get() == g_interpreter) return Py_NewRef(g_module);
        PyErr_SetString(PyExc_ImportError,
                        "zelvor_code._native cannot be imported here: sub-interpreters are not supported");
        return nullptr;
    }
    // Before anything of ours starts libcrypto: its exit clean-up must not run under our threads.
    zelvor::base::util::keep_crypto_through_exit();
    Ref module = Ref::steal(PyModule_Create(&native_module));
    if (!module) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", "0.1.0") < 0) return nullptr;
    if (!zelvor::python::bind::init_errors(module.get())) return nullptr;
    if (!zelvor::python::bind::register_finalizer()) return nullptr;
    zelvor::python::bind::install_log_bridge();
    // Classes in their export order; the first failure aborts the import with its error.
    namespace zp = zelvor::python;
    namespace opts = zelvor::python::opts;
    PyObject* m = module.get();
    if (!zp::register_agent(m)) return nullptr;
    if (!zp::register_session(m)) return nullptr;
    if (!zp::register_agent_result(m)) return nullptr;
    if (!zp::register_agent_event(m)) return nullptr;
    if (!zp::register_tool_result(m)) return nullptr;
    if (!opts::register_web_search_params(m)) return nullptr;
    if (!zp::register_event_stream(m)) return nullptr;
    if (!zp::register_skill_info(m)) return nullptr;
    // Session options, stores, transports and policies.
    for (auto reg : {opts::register_file_memory_store, opts::register_file_session_store,
                     opts::register_memory_session_store, opts::register_default_security_provider,
                     opts::register_stdio_transport, opts::register_http_transport, opts::register_websocket_transport,
                     opts::register_unix_socket_transport, opts::register_permission_policy,
                     opts::register_confirmation_policy, opts::register_worker_agent_spec}) {
        if (!reg(m)) return nullptr;
    }
    if (!zp::register_agent_definition(m)) return nullptr;
    for (auto reg : {opts::register_session_options, opts::register_session_queue_config,
                     opts::register_search_config, opts::register_search_engine_config,
                     opts::register_search_health_config, opts::register_browser_backend,
                     opts::register_headless_config}) {
        if (!reg(m)) return nullptr;
    }
    if (!zp::register_event_type(m)) return nullptr;
    // Harness protocol value classes.
    for (auto reg : {opts::register_ahp_event_type, opts::register_fact, opts::register_memory_summary,
                     opts::register_session_stats, opts::register_idle_decision, opts::register_ahp_event_context,
                     opts::register_target_hints, opts::register_intent_detection_event,
                     opts::register_intent_detection_decision}) {
        if (!reg(m)) return nullptr;
    }
    if (!zp::register_module_functions(m)) return nullptr;
    if (!opts::register_options_testing(m)) return nullptr;
    if (!zp::register_testing(m)) return nullptr;
    if (!zp::register_agent_testing(m)) return nullptr;
    g_module = Py_NewRef(module.get());
    g_interpreter = PyInterpreterState_Get();
    return module.release();
}
