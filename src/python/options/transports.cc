// zelvor_code.StdioTransport, HttpTransport, WebSocketTransport and UnixSocketTransport: how a
// future session reaches an outside harness. The values are checked only when a session connects.
#include <fmt/format.h>

#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {

// Both arguments are required, so a program without arguments still needs an empty list:
// StdioTransport("python", []).
PyObject* create_stdio(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"StdioTransport", {"program", "args"}, 2};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    StdioTransportRec rec;
    // The program is converted first, and a failure there keeps args from being looked at. No
    // process is started here; the record just keeps the two values.
    if (!arg(a[0], "program", rec.program) || !arg(a[1], "args", rec.args)) return nullptr;
    return construct(type, std::move(rec));
}

// Serves the HTTP and the WebSocket class, whose records both have url and auth_token. The scheme
// of the URL is not compared with the class, so a mismatch goes unnoticed at this point.
template <class Rec>
PyObject* create_url(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{Rec::kClassName, {"url", "auth_token"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    Rec rec;
    // The token may be left out, and None is accepted for it as well; url must be given and must
    // convert.
    if (!arg(a[0], "url", rec.url) || !arg_or_none(a[1], "auth_token", rec.auth_token)) return nullptr;
    return construct(type, std::move(rec));
}

// The path goes through path_arg and not arg, which matches the rw_path property in unix_getset.
// No socket is opened.
PyObject* create_unix(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"UnixSocketTransport", {"path"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    UnixSocketTransportRec rec;
    if (!path_arg(a[0], "path", rec.path)) return nullptr;
    return construct(type, std::move(rec));
}

// Built from the current field values, so it reflects changes made through the properties after
// construction. The arguments are printed in full.
PyObject* repr_stdio(PyObject* self) {
    const auto& t = bind::unbox<StdioTransportRec>(self);
    return text_result("StdioTransport(program=" + debug(t.program) + ", args=" + debug_list(t.args) + ")");
}

// The credential is never shown.
template <class Rec>
PyObject* repr_url(PyObject* self) {
    // Only url is read, so the text does not even tell whether a token is set.
    return text_result(fmt::format("{}(url={})", Rec::kClassName, debug(bind::unbox<Rec>(self).url)));
}

PyObject* repr_unix(PyObject* self) {
    return text_result("UnixSocketTransport(path=" + debug(bind::unbox<UnixSocketTransportRec>(self).path) + ")");
}

// The property names equal the constructor's parameter names, so a value can be given at
// construction or assigned later under the same name.
PyGetSetDef stdio_getset[] = {
    rw<StdioTransportRec, &StdioTransportRec::program>("program"),
    rw<StdioTransportRec, &StdioTransportRec::args>("args"),
    getset_end(),
};
// auth_token can be read and replaced here although repr leaves it out.
PyGetSetDef http_getset[] = {
    rw<HttpTransportRec, &HttpTransportRec::url>("url"),
    rw<HttpTransportRec, &HttpTransportRec::auth_token>("auth_token"),
    getset_end(),
};
// Has the same property names as the HTTP table but cannot be merged with it, because each
// accessor unboxes the object as one fixed record type.
PyGetSetDef ws_getset[] = {
    rw<WebSocketTransportRec, &WebSocketTransportRec::url>("url"),
    rw<WebSocketTransportRec, &WebSocketTransportRec::auth_token>("auth_token"),
    getset_end(),
};
PyGetSetDef unix_getset[] = {
    rw_path<UnixSocketTransportRec, &UnixSocketTransportRec::path>("path"),
    getset_end(),
};

// Takes the constructor and repr as untyped pointers, because the classes get them from different
// functions and templates. The compiler can therefore not check them: create must have the shape
// of a tp_new function, repr that of a tp_repr function, and both, like getset, must work on the
// same Rec as the template argument.
template <class Rec>
bool register_transport(PyObject* module, const char* qualified, const char* doc, void* create, void* repr,
                        PyGetSetDef* getset) {
    return register_record<Rec>(module, {qualified,
                                         {
                                             {Py_tp_doc, const_cast<char*>(doc)},
                                             {Py_tp_new, create},
                                             {Py_tp_repr, repr},
                                             {Py_tp_getset, getset},
                                         },
                                         true});
}

}  // namespace

// Passes its own constructor and repr, as this is the one transport that holds a program and an
// argument list.
bool register_stdio_transport(PyObject* module) {
    return register_transport<StdioTransportRec>(
        module, "zelvor_code.StdioTransport",
        "StdioTransport(program, args)\n--\n\n"
        "Stdio transport for AHP (Agent Harness Protocol).\n\n"
        "Launches a child process and communicates via stdin/stdout using JSON-RPC 2.0.\n\n"
        "Example:\n"
        "    transport = StdioTransport(\"python\", [\"harness.py\"])\n"
        "    opts = SessionOptions()\n"
        "    opts.ahp_transport = transport\n"
        "    session = agent.session(\".\", opts)",
        reinterpret_cast<void*>(create_stdio), reinterpret_cast<void*>(repr_stdio), stdio_getset);
}

// The Rec is named in three places, in the registration and in both function templates, and all
// must agree. Otherwise an object would be created as one record and read as another.
bool register_http_transport(PyObject* module) {
    return register_transport<HttpTransportRec>(
        module, "zelvor_code.HttpTransport",
        "HttpTransport(url, auth_token=None)\n--\n\n"
        "HTTP transport for AHP (Agent Harness Protocol).\n\n"
        "Connects to a remote AHP harness server via HTTP.\n\n"
        "Example:\n"
        "    opts = SessionOptions()\n"
        "    opts.ahp_transport = HttpTransport(\"http://127.0.0.1:8080/ahp\", auth_token=\"secret\")\n"
        "    session = agent.session(\".\", opts)",
        reinterpret_cast<void*>(create_url<HttpTransportRec>), reinterpret_cast<void*>(repr_url<HttpTransportRec>),
        http_getset);
}

// Differs from the HTTP class in the record type, the names and the table only; parsing and
// printing come from the same two templates.
bool register_websocket_transport(PyObject* module) {
    return register_transport<WebSocketTransportRec>(
        module, "zelvor_code.WebSocketTransport",
        "WebSocketTransport(url, auth_token=None)\n--\n\n"
        "WebSocket transport for AHP (Agent Harness Protocol).\n\n"
        "Connects to a remote AHP harness server via WebSocket for bidirectional streaming.\n\n"
        "Example:\n"
        "    opts = SessionOptions()\n"
        "    opts.ahp_transport = WebSocketTransport(\"ws://127.0.0.1:8080/ahp\")\n"
        "    session = agent.session(\".\", opts)",
        reinterpret_cast<void*>(create_url<WebSocketTransportRec>),
        reinterpret_cast<void*>(repr_url<WebSocketTransportRec>), ws_getset);
}

// Its constructor and repr are plain functions, since no other transport has a path.
bool register_unix_socket_transport(PyObject* module) {
    return register_transport<UnixSocketTransportRec>(
        module, "zelvor_code.UnixSocketTransport",
        "UnixSocketTransport(path)\n--\n\n"
        "Unix socket transport for AHP (Agent Harness Protocol).\n\n"
        "Connects to a local AHP harness server via Unix domain socket.\n\n"
        "Example:\n"
        "    opts = SessionOptions()\n"
        "    opts.ahp_transport = UnixSocketTransport(\"/tmp/harness.sock\")\n"
        "    session = agent.session(\".\", opts)",
        reinterpret_cast<void*>(create_unix), reinterpret_cast<void*>(repr_unix), unix_getset);
}

}  // namespace zelvor::python::opts
