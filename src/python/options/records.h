// python/options — the records behind the option, policy, store, transport, search and AHP value
// classes, their registration, and the conversions other parts of the module use.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/options/fields.h"
#include "python/plan/convert.h"
#include "python/plan/records.h"

namespace zelvor::python::opts {

using plan::ConfirmationPolicyRec;
using plan::DefaultSecurityProviderRec;
using plan::FileMemoryStoreRec;
using plan::FileSessionStoreRec;
using plan::HttpTransportRec;
using plan::InlineSkill;
using plan::MemorySessionStoreRec;
using plan::PermissionPolicyRec;
using plan::SessionQueueConfigRec;
using plan::StdioTransportRec;
using plan::UnixSocketTransportRec;
using plan::WebSearchParamsRec;
using plan::WebSocketTransportRec;
using plan::WorkerAgentSpecRec;

// The record of a SessionOptions object: its plain fields and the objects it holds by reference.
struct SessionOptionsRec : plan::SessionOptionsFields {
    static constexpr const char* kClassName = "SessionOptions";
    Held memory_store;
    Held session_store;
    Held security_provider;
    Held ahp_transport;
};


// Registration, one function per class, called by module.cc in the module's export order.
bool register_web_search_params(PyObject* module);
bool register_file_memory_store(PyObject* module);
bool register_file_session_store(PyObject* module);
bool register_memory_session_store(PyObject* module);
bool register_default_security_provider(PyObject* module);
bool register_stdio_transport(PyObject* module);
bool register_http_transport(PyObject* module);
bool register_websocket_transport(PyObject* module);
bool register_unix_socket_transport(PyObject* module);
bool register_permission_policy(PyObject* module);
bool register_confirmation_policy(PyObject* module);
bool register_worker_agent_spec(PyObject* module);
bool register_session_options(PyObject* module);
bool register_session_queue_config(PyObject* module);
bool register_search_config(PyObject* module);
bool register_search_engine_config(PyObject* module);
bool register_search_health_config(PyObject* module);
bool register_browser_backend(PyObject* module);
bool register_headless_config(PyObject* module);
bool register_ahp_event_type(PyObject* module);
bool register_fact(PyObject* module);
bool register_memory_summary(PyObject* module);
bool register_session_stats(PyObject* module);
bool register_idle_decision(PyObject* module);
bool register_ahp_event_context(PyObject* module);
bool register_target_hints(PyObject* module);
bool register_intent_detection_event(PyObject* module);
bool register_intent_detection_decision(PyObject* module);
// The private test entry points (`_native._options_testing`).
bool register_options_testing(PyObject* module);

// Type checks of arguments: the record of a SessionOptions, WebSearchParams or WorkerAgentSpec
// object, or a TypeError "argument '{name}': ..." when `obj` is of another class.
bool session_options_arg(PyObject* obj, const char* name, SessionOptionsRec& out);
bool web_search_params_arg(PyObject* obj, const char* name, WebSearchParamsRec& out);
bool worker_agent_spec_arg(PyObject* obj, const char* name, WorkerAgentSpecRec& out);

}  // namespace zelvor::python::opts
