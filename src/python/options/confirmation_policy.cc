// zelvor_code.ConfirmationPolicy: the human-in-the-loop confirmation settings of a session.
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {


PyObject* create_confirmation_policy(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{
        "ConfirmationPolicy", {"enabled", "default_timeout_ms", "timeout_action", "yolo_lanes"}, 0};
    // Receives one entry per parameter in signature order, null where the argument was omitted, so
    // a[2] is timeout_action whether it came by position or by name.
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    ConfirmationPolicyRec rec;
    // An explicit None counts as omitted for the last two arguments, but for the first two it goes
    // to the conversion like any other value. The chain stops at the first failure, whose
    // exception is the one raised.
    if (!arg_opt(a[0], "enabled", rec.enabled) || !arg_opt(a[1], "default_timeout_ms", rec.default_timeout_ms) ||
        !arg_or_none(a[2], "timeout_action", rec.timeout_action) || !arg_or_none(a[3], "yolo_lanes", rec.yolo_lanes)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* confirmation_policy_repr(PyObject* self) {
    // Lanes are shown by count, so a policy with two of them ends in yolo_lanes=2, and enabled
    // prints as lower-case true or false.
    const auto& p = bind::unbox<ConfirmationPolicyRec>(self);
    return text_result("ConfirmationPolicy(enabled=" + flag(p.enabled) +
                       ", default_timeout_ms=" + std::to_string(p.default_timeout_ms) +
                       ", timeout_action=" + debug(p.timeout_action) +
                       ", yolo_lanes=" + std::to_string(p.yolo_lanes.size()) + ")");
}

// The class keeps pointers into this table, so it must have static lifetime and end with the empty
// entry. Reading a property converts the member afresh: changing a collection got from yolo_lanes
// in place does not alter the policy, assigning the property does.
PyGetSetDef confirmation_policy_getset[] = {
    rw<ConfirmationPolicyRec, &ConfirmationPolicyRec::enabled>("enabled"),
    rw<ConfirmationPolicyRec, &ConfirmationPolicyRec::default_timeout_ms>("default_timeout_ms"),
    rw<ConfirmationPolicyRec, &ConfirmationPolicyRec::timeout_action>("timeout_action"),
    rw<ConfirmationPolicyRec, &ConfirmationPolicyRec::yolo_lanes>("yolo_lanes"),
    getset_end(),
};

}  // namespace

bool register_confirmation_policy(PyObject* module) {
    return register_record<ConfirmationPolicyRec>(
        module, {"zelvor_code.ConfirmationPolicy",
                 {
                     {Py_tp_doc, const_cast<char*>("ConfirmationPolicy(enabled=False, default_timeout_ms=30000, "
                                                   "timeout_action=None, yolo_lanes=None)\n--\n\n"
                                                   "HITL confirmation policy configuration.")},
                     {Py_tp_new, reinterpret_cast<void*>(create_confirmation_policy)},
                     {Py_tp_repr, reinterpret_cast<void*>(confirmation_policy_repr)},
                     {Py_tp_getset, confirmation_policy_getset},
                 }});
}

}  // namespace zelvor::python::opts
