// zelvor_code.AgentResult: the outcome of a non-streamed run, with its verification summary.
#include <string>

#include <nlohmann/json.hpp>

#include "core/agent/loop/config.h"
#include "python/binding/members.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

// Owned snapshot of a finished run, filled once by agent_result_to_py and then read by the
// getters, str and repr. The token counts come from the run's usage record, and the verification
// members all come from a single summary. Unlike the event view it has no optional members, so
// counts start at 0 and texts start empty.
struct AgentResultView {
    std::string text;
    std::uint64_t tool_calls_count = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::string verification_status;
    std::uint64_t pending_verification_count = 0;
    std::uint64_t failed_verification_count = 0;
    std::uint64_t verification_report_count = 0;
    std::string verification_summary_json;
    std::string verification_summary_text;
};

using V = AgentResultView;
using bind::get_member;

// Must be set by register_agent_result before agent_result_to_py runs, since boxing uses it.
PyTypeObject* g_agent_result_type = nullptr;

// str() of a result is the complete answer text, so printing it shows the answer alone; repr gives
// the shortened diagnostic form.
PyObject* str(PyObject* self) { return bind::to_py(bind::unbox<V>(self).text).release(); }

// The text is cut by preview with a limit of 80 before it is quoted, which keeps a long answer
// from flooding a log. The tokens figure is total_tokens.
PyObject* agent_result_repr(PyObject* self) {
    const auto& r = bind::unbox<V>(self);
    std::string text = "AgentResult(text=" + bind::debug_literal(bind::preview(r.text, 80)) +
                       ", tool_calls=" + std::to_string(r.tool_calls_count) +
                       ", tokens=" + std::to_string(r.total_tokens) + ", verification=" + r.verification_status + ")";
    return bind::to_py(text).release();
}

// The rows have null setters, so a result cannot be changed from Python. The all-null row marks
// the end of the table.
PyGetSetDef agent_result_getset[] = {
    {"text", get_member<V, &V::text>, nullptr, nullptr, nullptr},
    {"tool_calls_count", get_member<V, &V::tool_calls_count>, nullptr, nullptr, nullptr},
    {"prompt_tokens", get_member<V, &V::prompt_tokens>, nullptr, nullptr, nullptr},
    {"completion_tokens", get_member<V, &V::completion_tokens>, nullptr, nullptr, nullptr},
    {"total_tokens", get_member<V, &V::total_tokens>, nullptr, nullptr, nullptr},
    {"verification_status", get_member<V, &V::verification_status>, nullptr, nullptr, nullptr},
    {"pending_verification_count", get_member<V, &V::pending_verification_count>, nullptr, nullptr, nullptr},
    {"failed_verification_count", get_member<V, &V::failed_verification_count>, nullptr, nullptr, nullptr},
    {"verification_report_count", get_member<V, &V::verification_report_count>, nullptr, nullptr, nullptr},
    {"verification_summary_json", get_member<V, &V::verification_summary_json>, nullptr, nullptr, nullptr},
    {"verification_summary_text", get_member<V, &V::verification_summary_text>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


// These strings are what Python code compares against, so changing one changes the module's
// interface. With no default label, compilers can warn when a new enumerator lacks a case.
std::string status_name(core::verification::VerificationStatus status) {
    switch (status) {
        case core::verification::VerificationStatus::passed: return "passed";
        case core::verification::VerificationStatus::failed: return "failed";
        case core::verification::VerificationStatus::needs_review: return "needs_review";
        case core::verification::VerificationStatus::skipped: return "skipped";
    }
    // Reached only for a value outside the listed enumerators; it also gives every path a return
    // value.
    return "skipped";
}

}  // namespace

bool register_agent_result(PyObject* module) {
    // The extra last entry, str, gives this type a str() that differs from its repr.
    g_agent_result_type = bind::create_record_type<V>(
        module, {"zelvor_code.AgentResult",
                 "Result of a non-streaming agent execution.", agent_result_getset, agent_result_repr, str});
    if (g_agent_result_type == nullptr) return false;
    return bind::add_exported(module, "AgentResult", reinterpret_cast<PyObject*>(g_agent_result_type));
}

bind::Ref agent_result_to_py(const core::agent::AgentResult& result) {
    // Computed once and reused below, so the status, the counts, the JSON and the text all
    // describe the same summary.
    const core::verification::VerificationSummary summary = result.verification_summary();
    V view;
    view.text = result.text;
    view.tool_calls_count = result.tool_calls_count;
    view.prompt_tokens = result.usage.prompt_tokens;
    view.completion_tokens = result.usage.completion_tokens;
    view.total_tokens = result.usage.total_tokens;
    view.verification_status = status_name(summary.status);
    // Counts pending checks that are required; the source field leaves optional ones out by its
    // definition as a required-check count.
    view.pending_verification_count = summary.pending_required_check_count;
    view.failed_verification_count = summary.failed_check_count;
    view.verification_report_count = summary.report_count;
    view.verification_summary_json = summary.to_json_text();
    view.verification_summary_text = core::verification::format_verification_summary(summary);
    // The view is moved, so it must not be read after this call.
    return bind::make_boxed(g_agent_result_type, std::move(view));
}

}  // namespace zelvor::python
