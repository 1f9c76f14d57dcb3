// zelvor_code.WebSearchParams: the parameters of one direct web search on a session.
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {


// Arguments land in `a` in the order of the signature, so the indices used below must follow that
// list. Text and number values go into a local record first, and the Python object is built once
// all six have been accepted.
PyObject* create_web_search_params(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Built on the first call and reused afterwards. The trailing 1 matches the one argument
    // without a default, `query`.
    static const bind::Signature sig{"WebSearchParams", {"query", "engines", "limit", "timeout", "proxy", "format"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    WebSearchParamsRec rec;
    // The chain stops at the first argument that is refused, so the error the caller sees belongs
    // to the leftmost bad one.
    if (!arg(a[0], "query", rec.query) || !arg_or_none(a[1], "engines", rec.engines) ||
        !arg_or_none(a[2], "limit", rec.limit) || !arg_or_none(a[3], "timeout", rec.timeout) ||
        !arg_or_none(a[4], "proxy", rec.proxy) || !arg_or_none(a[5], "format", rec.format)) {
        // CPython takes a null result from a constructor as "an exception is set", so the helper
        // that refused must have set it.
        return nullptr;
    }
    return construct(type, std::move(rec));
}

// These three are named functions so that web_search_params_repr can hand them to `some` as the
// formatter for the value inside an optional.
std::string show_u32(const std::uint32_t& n) { return std::to_string(n); }
std::string params_show_list(const std::vector<std::string>& items) { return debug_list(items); }
std::string params_show_text(const std::string& text) { return debug(text); }

// The query is shown as it is and the proxy not at all.
PyObject* web_search_params_repr(PyObject* self) {
    const auto& p = bind::unbox<WebSearchParamsRec>(self);
    return text_result("WebSearchParams(query='" + p.query + "', engines=" + some(p.engines, params_show_list) +
                       ", limit=" + some(p.limit, show_u32) + ", timeout=" + some(p.timeout, show_u32) +
                       ", format=" + some(p.format, params_show_text) + ")");
}

// CPython keeps a pointer to this table for the life of the type, hence static storage, and reads
// rows until the end marker. The limits quoted in the texts are for the reader:
// web_search_arguments copies `limit` and `timeout` as they are set.
PyGetSetDef web_search_params_getset[] = {
    rw<WebSearchParamsRec, &WebSearchParamsRec::query>("query", "The search query."),
    rw<WebSearchParamsRec, &WebSearchParamsRec::engines>("engines", "List of search engines to use."),
    rw<WebSearchParamsRec, &WebSearchParamsRec::limit>("limit", "Maximum number of results to return (default: 10, max: 50)."),
    rw<WebSearchParamsRec, &WebSearchParamsRec::timeout>("timeout", "Search timeout in seconds (default: 10, max: 60)."),
    rw<WebSearchParamsRec, &WebSearchParamsRec::proxy>("proxy",
                         "Proxy URL (e.g. \"http://127.0.0.1:8080\" or \"socks5://127.0.0.1:1080\")."),
    rw<WebSearchParamsRec, &WebSearchParamsRec::format>("format", "Output format: \"text\" or \"json\"."),
    getset_end(),
};

}  // namespace

// Makes the conversion callable from outside this source, by a plain name and without the `arg`
// template.
bool web_search_params_arg(PyObject* obj, const char* name, WebSearchParamsRec& out) { return arg(obj, name, out); }

// The doc text opens with a signature line closed by "--" and a blank line. CPython splits that
// part off as the text signature, so keep the form and update it together with the argument list
// in create_web_search_params.
bool register_web_search_params(PyObject* module) {
    return register_record<WebSearchParamsRec>(
        module, {"zelvor_code.WebSearchParams",
                 {
                     {Py_tp_doc, const_cast<char*>("WebSearchParams(query, engines=None, limit=None, timeout=None, "
                                                   "proxy=None, format=None)\n--\n\n"
                                                   "Parameters for the web_search tool.")},
                     {Py_tp_new, reinterpret_cast<void*>(create_web_search_params)},
                     {Py_tp_repr, reinterpret_cast<void*>(web_search_params_repr)},
                     {Py_tp_getset, web_search_params_getset},
                 }});
}

}  // namespace zelvor::python::opts
