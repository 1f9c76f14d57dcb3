// zelvor_code.PermissionPolicy: explicit allow, deny and ask rules for tool calls.
#include "core/permissions/rule.h"
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {


PyObject* create_permission_policy(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The final 0 is the number of required arguments, so PermissionPolicy() with nothing given is
    // valid.
    static const bind::Signature sig{"PermissionPolicy", {"allow", "deny", "ask", "default_decision", "enabled"}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    PermissionPolicyRec rec;
    // The indexes follow the order of names in the signature, so a new parameter has to be added
    // at the same position in both. The chain stops at the first argument that fails to convert.
    if (!arg_or_none(a[0], "allow", rec.allow) || !arg_or_none(a[1], "deny", rec.deny) ||
        !arg_or_none(a[2], "ask", rec.ask) || !arg_or_none(a[3], "default_decision", rec.default_decision) ||
        !arg_opt(a[4], "enabled", rec.enabled)) {
        return nullptr;
    }
    // A rule that does not read is refused here already, before any session is built on it.
    for (const auto* rules : {&rec.allow, &rec.deny, &rec.ask}) {
        // Parsing serves only as a check: the parsed rule is dropped and the record keeps the
        // text. The first rule that fails ends the call, with allow checked before deny and deny
        // before ask.
        for (const auto& text : *rules) {
            auto rule = core::permissions::PermissionRule::parse(text);
            if (!rule) return value_error(rule.error());
        }
    }
    return construct(type, std::move(rec));
}

PyObject* permission_policy_repr(PyObject* self) {
    // The rules appear as counts, not as text: two allow rules and nothing else print as allow=2,
    // deny=0, ask=0.
    const auto& p = bind::unbox<PermissionPolicyRec>(self);
    return text_result("PermissionPolicy(allow=" + std::to_string(p.allow.size()) + ", deny=" +
                       std::to_string(p.deny.size()) + ", ask=" + std::to_string(p.ask.size()) +
                       ", default_decision=" + debug(p.default_decision) + ", enabled=" + flag(p.enabled) + ")");
}

// CPython's attribute descriptors point into this table, so it must live as long as the type does.
// The getset_end() entry marks where it stops.
PyGetSetDef permission_policy_getset[] = {
    rw<PermissionPolicyRec, &PermissionPolicyRec::allow>("allow"),
    rw<PermissionPolicyRec, &PermissionPolicyRec::deny>("deny"),
    rw<PermissionPolicyRec, &PermissionPolicyRec::ask>("ask"),
    rw<PermissionPolicyRec, &PermissionPolicyRec::default_decision>("default_decision"),
    rw<PermissionPolicyRec, &PermissionPolicyRec::enabled>("enabled"),
    getset_end(),
};

}  // namespace

// The part of the doc string before "--" is what Python shows as the call signature. It repeats
// the names and defaults used in create_permission_policy by hand, so both need changing together.
bool register_permission_policy(PyObject* module) {
    return register_record<PermissionPolicyRec>(
        module, {"zelvor_code.PermissionPolicy",
                 {
                     {Py_tp_doc, const_cast<char*>("PermissionPolicy(allow=None, deny=None, ask=None, "
                                                   "default_decision=None, enabled=True)\n--\n\n"
                                                   "Explicit allow/deny/ask tool permission policy.")},
                     {Py_tp_new, reinterpret_cast<void*>(create_permission_policy)},
                     {Py_tp_repr, reinterpret_cast<void*>(permission_policy_repr)},
                     {Py_tp_getset, permission_policy_getset},
                 }});
}

}  // namespace zelvor::python::opts
