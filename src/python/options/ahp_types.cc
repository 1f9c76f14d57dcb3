// The harness protocol's value classes for Python code: AhpEventType, TargetHints, IdleDecision,
// SessionStats, MemorySummary, Fact, AhpEventContext, IntentDetectionEvent and
// IntentDetectionDecision. Read-only holders; nothing in the module takes or returns them.
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {

// Defines small C++ records and wraps each one as a Python class. A constructor parses the Python
// arguments, converts them one by one into a local record and hands the finished record to
// construct(), so no object exists with half its fields set. The text forms, comparisons, methods
// and properties then unbox that record and read it; none of them writes to it. Records nest by
// value, as facts do in a context, and register_value() puts the parts of a class together as type
// slots. The registration functions at the end are what the module's start-up calls.
struct AhpEventTypeRec {
    static constexpr const char* kClassName = "AhpEventType";
    std::string event_type;
};
// Each field is optional on its own, so a missing hint stays distinct from an empty string.
struct TargetHintsRec {
    static constexpr const char* kClassName = "TargetHints";
    std::optional<std::string> target_type, target_name, domain;
};
struct IdleDecisionRec {
    static constexpr const char* kClassName = "IdleDecision";
    std::string decision;
    std::optional<std::string> reason;
};
// The token count is a signed 32-bit number while the other three are unsigned 64-bit, so the
// accepted ranges differ: total_tokens tops out at 2147483647.
struct SessionStatsRec {
    static constexpr const char* kClassName = "SessionStats";
    std::uint64_t total_actions = 0;
    std::int32_t total_tokens = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t error_count = 0;
};
struct MemorySummaryRec {
    static constexpr const char* kClassName = "MemorySummary";
    std::string memory_type;
    std::uint64_t total_items = 0;
    std::vector<std::string> recent_topics;
};
// The confidence is kept in single precision, so a Python float such as 0.1 is rounded to the
// nearest 32-bit value when stored.
struct FactRec {
    static constexpr const char* kClassName = "Fact";
    std::string content;
    std::string source;
    float confidence = 0;
};
// Holds other records by value, so a context owns its facts, summary and stats and does not depend
// on the Python objects it was built from. Being optional, an absent list of facts can be told
// from an empty one.
struct AhpEventContextRec {
    static constexpr const char* kClassName = "AhpEventContext";
    std::optional<std::vector<FactRec>> recent_facts;
    std::optional<MemorySummaryRec> memory_summary;
    std::optional<SessionStatsRec> session_stats;
    std::optional<std::string> current_task;
    std::optional<std::unordered_map<std::string, std::string>> capabilities;
};
struct IntentDetectionEventRec {
    static constexpr const char* kClassName = "IntentDetectionEvent";
    std::string session_id, prompt, workspace;
    std::optional<std::string> language_hint;
};
// The decision is free text, and no code here ties it to the other fields: a decision of "allow"
// can carry a block reason. The methods test the text, while the repr looks at the reason.
struct IntentDetectionDecisionRec {
    static constexpr const char* kClassName = "IntentDetectionDecision";
    std::string decision;
    std::optional<std::string> detected_intent;
    std::optional<float> confidence;
    std::optional<TargetHintsRec> target_hints;
    std::optional<std::string> block_reason;
};

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// --- constructors ---

PyObject* event_type_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The names give the positional order, and the last number says how many of them are required.
    // After parsing, `a` holds one entry per name in that order, so the indexes used below must
    // follow this list.
    static const bind::Signature sig{"AhpEventType", {"event_type"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    AhpEventTypeRec rec;
    if (!arg(a[0], "event_type", rec.event_type)) return nullptr;
    return construct(type, std::move(rec));
}

PyObject* hints_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // None of the three is required, so TargetHints() is valid and leaves every field empty.
    static const bind::Signature sig{"TargetHints", {"target_type", "target_name", "domain"}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    TargetHintsRec rec;
    if (!arg_or_none(a[0], "target_type", rec.target_type) || !arg_or_none(a[1], "target_name", rec.target_name) ||
        !arg_or_none(a[2], "domain", rec.domain)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* idle_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"IdleDecision", {"decision", "reason"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    IdleDecisionRec rec;
    // Conversion runs left to right and stops at the first argument that fails, so that one's
    // error is what Python sees. The partly filled record is simply dropped.
    if (!arg(a[0], "decision", rec.decision) || !arg_or_none(a[1], "reason", rec.reason)) return nullptr;
    return construct(type, std::move(rec));
}

PyObject* stats_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // All four are required, so the zeros in the record's declaration are replaced before an
    // object is made.
    static const bind::Signature sig{"SessionStats", {"total_actions", "total_tokens", "duration_ms", "error_count"}, 4};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    SessionStatsRec rec;
    if (!arg(a[0], "total_actions", rec.total_actions) || !arg(a[1], "total_tokens", rec.total_tokens) ||
        !arg(a[2], "duration_ms", rec.duration_ms) || !arg(a[3], "error_count", rec.error_count)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* summary_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The topics are converted whole into a vector of strings, so later changes to the caller's
    // list do not reach the record.
    static const bind::Signature sig{"MemorySummary", {"memory_type", "total_items", "recent_topics"}, 3};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    MemorySummaryRec rec;
    if (!arg(a[0], "memory_type", rec.memory_type) || !arg(a[1], "total_items", rec.total_items) ||
        !arg(a[2], "recent_topics", rec.recent_topics)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* fact_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"Fact", {"content", "source", "confidence"}, 3};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    FactRec rec;
    if (!arg(a[0], "content", rec.content) || !arg(a[1], "source", rec.source) ||
        !arg(a[2], "confidence", rec.confidence)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* context_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The order of these names must match the indexes 0 to 4 below: swapping two of them here
    // alone would convert an argument into the wrong field.
    static const bind::Signature sig{
        "AhpEventContext", {"recent_facts", "memory_summary", "session_stats", "current_task", "capabilities"}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    AhpEventContextRec rec;
    if (!arg_or_none(a[0], "recent_facts", rec.recent_facts) ||
        !arg_or_none(a[1], "memory_summary", rec.memory_summary) ||
        !arg_or_none(a[2], "session_stats", rec.session_stats) ||
        !arg_or_none(a[3], "current_task", rec.current_task) || !arg_or_none(a[4], "capabilities", rec.capabilities)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* intent_event_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Three names are required and come first; language_hint is the one that may be left out.
    static const bind::Signature sig{"IntentDetectionEvent", {"session_id", "prompt", "workspace", "language_hint"}, 3};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    IntentDetectionEventRec rec;
    if (!arg(a[0], "session_id", rec.session_id) || !arg(a[1], "prompt", rec.prompt) ||
        !arg(a[2], "workspace", rec.workspace) || !arg_or_none(a[3], "language_hint", rec.language_hint)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* intent_decision_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Only the decision is required. Its text is not checked against a list of known words, so any
    // string makes an object.
    static const bind::Signature sig{
        "IntentDetectionDecision", {"decision", "detected_intent", "confidence", "target_hints", "block_reason"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    IntentDetectionDecisionRec rec;
    // target_hints is converted into a TargetHintsRec held inside the decision, so the Python
    // object that was passed in is not kept.
    if (!arg(a[0], "decision", rec.decision) || !arg_or_none(a[1], "detected_intent", rec.detected_intent) ||
        !arg_or_none(a[2], "confidence", rec.confidence) || !arg_or_none(a[3], "target_hints", rec.target_hints) ||
        !arg_or_none(a[4], "block_reason", rec.block_reason)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

// --- text forms ---

PyObject* event_type_repr(PyObject* self) {
    // The text goes between the quotes as it stands, so a quote inside it is not escaped.
    return text_result("AhpEventType('" + bind::unbox<AhpEventTypeRec>(self).event_type + "')");
}
// This is how Python code gets the text back, as the class has no properties:
// str(AhpEventType("x")) is "x".
PyObject* event_type_str(PyObject* self) { return text_result(bind::unbox<AhpEventTypeRec>(self).event_type); }

PyObject* hints_repr(PyObject* self) {
    const auto& h = bind::unbox<TargetHintsRec>(self);
    return text_result("TargetHints(type=" + debug_opt(h.target_type) + ", name=" + debug_opt(h.target_name) +
                       ", domain=" + debug_opt(h.domain) + ")");
}

PyObject* idle_repr(PyObject* self) {
    const auto& d = bind::unbox<IdleDecisionRec>(self);
    // The reason is shown only when there is one, so IdleDecision("allow") prints as
    // IdleDecision('allow').
    if (!d.reason) return text_result("IdleDecision('" + d.decision + "')");
    return text_result("IdleDecision('" + d.decision + "', reason=" + debug(*d.reason) + ")");
}
PyObject* idle_str(PyObject* self) { return text_result(bind::unbox<IdleDecisionRec>(self).decision); }

PyObject* stats_repr(PyObject* self) {
    const auto& s = bind::unbox<SessionStatsRec>(self);
    // The labels are shorter than the property names: `actions` shows total_actions and `errors`
    // shows error_count.
    return text_result("SessionStats(actions=" + std::to_string(s.total_actions) +
                       ", tokens=" + std::to_string(s.total_tokens) + ", duration_ms=" + std::to_string(s.duration_ms) +
                       ", errors=" + std::to_string(s.error_count) + ")");
}

PyObject* summary_repr(PyObject* self) {
    const auto& m = bind::unbox<MemorySummaryRec>(self);
    // Shows how many topics there are and not their text, so a summary with three recent topics
    // ends in topics=3.
    return text_result("MemorySummary(type=" + m.memory_type + ", items=" + std::to_string(m.total_items) +
                       ", topics=" + std::to_string(m.recent_topics.size()) + ")");
}

PyObject* fact_repr(PyObject* self) {
    const auto& f = bind::unbox<FactRec>(self);
    // The source is left out, so two facts that differ only there print the same.
    return text_result("Fact(content=" + debug(f.content) + ", confidence=" + float_text(f.confidence) + ")");
}

PyObject* context_repr(PyObject* self) {
    const auto& c = bind::unbox<AhpEventContextRec>(self);
    // The fact count is 0 both for no list and for an empty one. An empty task string counts as no
    // task, although the property still returns it as an empty string. Capabilities are not shown.
    return text_result("AhpEventContext(facts=" + std::to_string(c.recent_facts ? c.recent_facts->size() : 0) +
                       ", memory=" + flag(c.memory_summary.has_value()) +
                       ", stats=" + flag(c.session_stats.has_value()) +
                       ", task=" + flag(c.current_task.has_value() && !c.current_task->empty()) + ")");
}

// At most the first 30 bytes of the prompt, never ending inside a character.
std::string prompt_start(const std::string& prompt) {
    // Returning early also guarantees that byte 30 exists, which the loop below reads first.
    if (prompt.size() <= 30) return prompt;
    // The byte at `cut` is the first one dropped. In UTF-8 a byte of the form 10xxxxxx continues a
    // character, so while the first dropped byte is one, the cut moves back to where that
    // character starts. With a two-byte character at bytes 29 and 30, byte 30 is a continuation,
    // the cut moves to 29 and the whole character goes; if a character starts at byte 30, the cut
    // stays.
    std::size_t cut = 30;
    while (cut > 0 && (static_cast<unsigned char>(prompt[cut]) & 0xC0) == 0x80) --cut;
    return prompt.substr(0, cut);
}

PyObject* intent_event_repr(PyObject* self) {
    const auto& e = bind::unbox<IntentDetectionEventRec>(self);
    // Only the prompt is shortened, with no mark to show it; the session id and workspace appear
    // in full and unquoted.
    return text_result("IntentDetectionEvent(session_id=" + e.session_id + ", prompt=" + prompt_start(e.prompt) +
                       ", workspace=" + e.workspace + ", language_hint=" + debug_opt(e.language_hint) + ")");
}

// The form follows the presence of a block reason, not the decision text.
PyObject* intent_decision_repr(PyObject* self) {
    const auto& d = bind::unbox<IntentDetectionDecisionRec>(self);
    if (d.block_reason) return text_result("IntentDetectionDecision('block', reason=" + debug(*d.block_reason) + ")");
    // A missing confidence prints as zero, just like a given zero; get_confidence() tells them
    // apart. This form is also used for a "block" decision that has no reason.
    return text_result("IntentDetectionDecision('allow', intent=" + debug_opt(d.detected_intent) +
                       ", confidence=" + float_text(d.confidence.value_or(0.0f)) + ")");
}
PyObject* intent_decision_str(PyObject* self) {
    // Returns the decision as it was given, so it can differ from the word in the repr, which is
    // picked by the block reason.
    return text_result(bind::unbox<IntentDetectionDecisionRec>(self).decision);
}

// --- equality by the one text; other fields and other classes are not compared ---

template <class Rec, auto Member>
PyObject* compare_text(PyObject* self, PyObject* other, int op) {
    // NotImplemented lets Python try the other operand and then fall back: == with another class
    // comes out as False, while < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !is_instance<Rec>(other)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = bind::unbox<Rec>(self).*Member == bind::unbox<Rec>(other).*Member;
    // One expression serves both operators. For equal texts, == gives true == true, which is true,
    // and != gives true == false, which is false; for different texts both results flip.
    return bind::to_py(equal == (op == Py_EQ)).release();
}

// --- methods ---

template <class Rec>
PyObject* decision_is(PyObject* self, const char* text) {
    // An exact, case-sensitive comparison: a decision of "Allow" is not "allow".
    return bind::to_py(bind::unbox<Rec>(self).decision == text).release();
}

// The two tests do not cover all texts: a decision that is neither "allow" nor "defer" answers
// False to both.
PyObject* idle_is_allow(PyObject* self, PyObject*) { return decision_is<IdleDecisionRec>(self, "allow"); }
PyObject* idle_is_defer(PyObject* self, PyObject*) { return decision_is<IdleDecisionRec>(self, "defer"); }
PyObject* idle_get_reason(PyObject* self, PyObject*) {
    // Returns the reason whatever the decision is, or None when there is none.
    return bind::to_py_optional(bind::unbox<IdleDecisionRec>(self).reason).release();
}

PyObject* intent_is_allow(PyObject* self, PyObject*) { return decision_is<IntentDetectionDecisionRec>(self, "allow"); }
PyObject* intent_is_block(PyObject* self, PyObject*) { return decision_is<IntentDetectionDecisionRec>(self, "block"); }
PyObject* intent_get_detected(PyObject* self, PyObject*) {
    return bind::to_py_optional(bind::unbox<IntentDetectionDecisionRec>(self).detected_intent).release();
}
PyObject* intent_get_confidence(PyObject* self, PyObject*) {
    // Gives None when no confidence was passed, where the repr prints zero.
    return Conv<std::optional<float>>::to(bind::unbox<IntentDetectionDecisionRec>(self).confidence).release();
}
PyObject* intent_get_hints(PyObject* self, PyObject*) {
    // Converts the nested record into a Python value of its own, or None when no hints were given.
    // The hints are returned for a blocking decision too, since the decision text is not looked
    // at.
    return Conv<std::optional<TargetHintsRec>>::to(bind::unbox<IntentDetectionDecisionRec>(self).target_hints)
        .release();
}
PyObject* intent_get_block_reason(PyObject* self, PyObject*) {
    return bind::to_py_optional(bind::unbox<IntentDetectionDecisionRec>(self).block_reason).release();
}

// The type's method descriptors point into this table, so it must be static, and the row of nulls
// marks its end. METH_NOARGS means Python itself rejects any argument, which is why the functions
// ignore their second parameter. The "--" line in a doc string lets Python split off the signature
// for inspect.
PyMethodDef idle_methods[] = {
    {"is_allow", idle_is_allow, METH_NOARGS, "is_allow($self)\n--\n\nWhether this decision allows idle processing."},
    {"is_defer", idle_is_defer, METH_NOARGS, "is_defer($self)\n--\n\nWhether this decision defers idle processing."},
    {"get_reason", idle_get_reason, METH_NOARGS, "get_reason($self)\n--\n\nGet the defer reason if any."},
    {nullptr, nullptr, 0, nullptr},
};

// The getters are methods here and not properties, so Python code has to call them:
// d.get_confidence(), not d.confidence.
PyMethodDef intent_methods[] = {
    {"is_allow", intent_is_allow, METH_NOARGS,
     "is_allow($self)\n--\n\nWhether this decision allows (intent detected)."},
    {"is_block", intent_is_block, METH_NOARGS, "is_block($self)\n--\n\nWhether this decision blocks."},
    {"get_detected_intent", intent_get_detected, METH_NOARGS,
     "get_detected_intent($self)\n--\n\nGet the detected intent (if allowed)."},
    {"get_confidence", intent_get_confidence, METH_NOARGS,
     "get_confidence($self)\n--\n\nGet the confidence score (if allowed)."},
    {"get_target_hints", intent_get_hints, METH_NOARGS,
     "get_target_hints($self)\n--\n\nGet target hints (if allowed)."},
    {"get_block_reason", intent_get_block_reason, METH_NOARGS,
     "get_block_reason($self)\n--\n\nGet the block reason (if blocked)."},
    {nullptr, nullptr, 0, nullptr},
};

// --- properties ---

PyGetSetDef hints_getset[] = {
    ro<TargetHintsRec, &TargetHintsRec::target_type>("target_type"),
    ro<TargetHintsRec, &TargetHintsRec::target_name>("target_name"),
    ro<TargetHintsRec, &TargetHintsRec::domain>("domain"),
    getset_end(),
};
// Property descriptors keep pointers to these entries, so each table must outlive its type. The
// closing getset_end() entry stops Python's walk through the table, and new properties go before
// it.
PyGetSetDef stats_getset[] = {
    ro<SessionStatsRec, &SessionStatsRec::total_actions>("total_actions"),
    ro<SessionStatsRec, &SessionStatsRec::total_tokens>("total_tokens"),
    ro<SessionStatsRec, &SessionStatsRec::duration_ms>("duration_ms"),
    ro<SessionStatsRec, &SessionStatsRec::error_count>("error_count"),
    getset_end(),
};
PyGetSetDef summary_getset[] = {
    ro<MemorySummaryRec, &MemorySummaryRec::memory_type>("memory_type"),
    ro<MemorySummaryRec, &MemorySummaryRec::total_items>("total_items"),
    ro<MemorySummaryRec, &MemorySummaryRec::recent_topics>("recent_topics"),
    getset_end(),
};
PyGetSetDef fact_getset[] = {
    ro<FactRec, &FactRec::content>("content"),
    ro<FactRec, &FactRec::source>("source"),
    ro<FactRec, &FactRec::confidence>("confidence"),
    getset_end(),
};
// The names match the constructor's keywords one for one, so what was passed under a name is read
// back under it. Fields that were not given read as None.
PyGetSetDef context_getset[] = {
    ro<AhpEventContextRec, &AhpEventContextRec::recent_facts>("recent_facts"),
    ro<AhpEventContextRec, &AhpEventContextRec::memory_summary>("memory_summary"),
    ro<AhpEventContextRec, &AhpEventContextRec::session_stats>("session_stats"),
    ro<AhpEventContextRec, &AhpEventContextRec::current_task>("current_task"),
    ro<AhpEventContextRec, &AhpEventContextRec::capabilities>("capabilities"),
    getset_end(),
};
PyGetSetDef intent_event_getset[] = {
    ro<IntentDetectionEventRec, &IntentDetectionEventRec::session_id>("session_id"),
    ro<IntentDetectionEventRec, &IntentDetectionEventRec::prompt>("prompt"),
    ro<IntentDetectionEventRec, &IntentDetectionEventRec::workspace>("workspace"),
    ro<IntentDetectionEventRec, &IntentDetectionEventRec::language_hint>("language_hint"),
    getset_end(),
};

// Every class here gets a doc string, constructor and repr; `getset` may be null, and `extra` adds
// what just some classes have, such as comparison or methods. Rec must be the same record type
// that the constructor and repr work on, because the function pointers arrive as void* and the
// compiler cannot check the match.
template <class Rec>
bool register_value(PyObject* module, const char* qualified, const char* doc, void* create, void* repr,
                    PyGetSetDef* getset, std::vector<PyType_Slot> extra = {}) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, create},
        {Py_tp_repr, repr},
    };
    // AhpEventType, IdleDecision and IntentDetectionDecision pass null: their values are read
    // through str() or methods.
    if (getset != nullptr) slots.push_back({Py_tp_getset, getset});
    slots.insert(slots.end(), extra.begin(), extra.end());
    return register_record<Rec>(module, {qualified, std::move(slots)});
}

// Type slots store functions as void*, and this keeps the cast in one place. It also drops the
// signature, so a function with the wrong parameters for its slot still compiles.
void* fn(auto f) { return reinterpret_cast<void*>(f); }

}  // namespace

// Objects with the same text are equal, and the hash slot makes them unhashable: using one as a
// dict key or set member raises TypeError. Code that needs a key can take str() of the object.
bool register_ahp_event_type(PyObject* module) {
    return register_value<AhpEventTypeRec>(
        module, "zelvor_code.AhpEventType", "AhpEventType(event_type)\n--\n\nAHP event type.", fn(event_type_create),
        fn(event_type_repr), nullptr,
        {{Py_tp_str, fn(event_type_str)},
         {Py_tp_richcompare, fn(compare_text<AhpEventTypeRec, &AhpEventTypeRec::event_type>)},
         {Py_tp_hash, fn(PyObject_HashNotImplemented)}});
}

// Passes no comparison, hash or str slot, unlike the classes that stand for a single text.
bool register_target_hints(PyObject* module) {
    return register_value<TargetHintsRec>(module, "zelvor_code.TargetHints",
                                          "TargetHints(target_type=None, target_name=None, domain=None)\n--\n\n"
                                          "Optional hints about the detected intent target.",
                                          fn(hints_create), fn(hints_repr), hints_getset);
}

// Equality looks at the decision alone, so IdleDecision("defer", "busy") equals
// IdleDecision("defer"), although their reprs differ.
bool register_idle_decision(PyObject* module) {
    return register_value<IdleDecisionRec>(
        module, "zelvor_code.IdleDecision",
        "IdleDecision(decision, reason=None)\n--\n\nDecision from harness for idle events.", fn(idle_create),
        fn(idle_repr), nullptr,
        {{Py_tp_str, fn(idle_str)},
         {Py_tp_richcompare, fn(compare_text<IdleDecisionRec, &IdleDecisionRec::decision>)},
         {Py_tp_hash, fn(PyObject_HashNotImplemented)},
         {Py_tp_methods, idle_methods}});
}

bool register_session_stats(PyObject* module) {
    return register_value<SessionStatsRec>(
        module, "zelvor_code.SessionStats",
        "SessionStats(total_actions, total_tokens, duration_ms, error_count)\n--\n\nSession statistics.",
        fn(stats_create), fn(stats_repr), stats_getset);
}

bool register_memory_summary(PyObject* module) {
    return register_value<MemorySummaryRec>(
        module, "zelvor_code.MemorySummary",
        "MemorySummary(memory_type, total_items, recent_topics)\n--\n\nMemory state summary.", fn(summary_create),
        fn(summary_repr), summary_getset);
}

bool register_fact(PyObject* module) {
    return register_value<FactRec>(module, "zelvor_code.Fact",
                                   "Fact(content, source, confidence)\n--\n\nA factual memory item.", fn(fact_create),
                                   fn(fact_repr), fact_getset);
}

// The nested values in a context are instances of Fact, MemorySummary and SessionStats, so those
// classes have to be registered as well before a context can be used with them.
bool register_ahp_event_context(PyObject* module) {
    return register_value<AhpEventContextRec>(
        module, "zelvor_code.AhpEventContext",
        "AhpEventContext(recent_facts=None, memory_summary=None, session_stats=None, current_task=None, "
        "capabilities=None)\n--\n\nContext passed with AHP events.",
        fn(context_create), fn(context_repr), context_getset);
}

bool register_intent_detection_event(PyObject* module) {
    return register_value<IntentDetectionEventRec>(
        module, "zelvor_code.IntentDetectionEvent",
        "IntentDetectionEvent(session_id, prompt, workspace, language_hint=None)\n--\n\n"
        "Intent detection event payload.",
        fn(intent_event_create), fn(intent_event_repr), intent_event_getset);
}

// Two decisions are equal when their decision texts are, whatever their intent, confidence, hints
// or block reason. The methods go in through `extra`, as this class has no property table.
bool register_intent_detection_decision(PyObject* module) {
    return register_value<IntentDetectionDecisionRec>(
        module, "zelvor_code.IntentDetectionDecision",
        "IntentDetectionDecision(decision, detected_intent=None, confidence=None, target_hints=None, "
        "block_reason=None)\n--\n\nDecision from harness for intent detection events.",
        fn(intent_decision_create), fn(intent_decision_repr), nullptr,
        {{Py_tp_str, fn(intent_decision_str)},
         {Py_tp_richcompare, fn(compare_text<IntentDetectionDecisionRec, &IntentDetectionDecisionRec::decision>)},
         {Py_tp_hash, fn(PyObject_HashNotImplemented)},
         {Py_tp_methods, intent_methods}});
}

}  // namespace zelvor::python::opts
