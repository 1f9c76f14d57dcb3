// zelvor_code.Session: verification commands run on demand. Each command runs through the session's
// bash tool; the report is recorded with the session's reports (and auto-saved when that is on).
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/verification/commands.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

using core::verification::VerificationCommand;
using core::verification::VerificationReport;

// The frame keeps the session alive for the whole wait.
rt::Task<VerificationReport> verify_task(std::shared_ptr<core::session::AgentSession> session, std::string subject,
                                         std::vector<VerificationCommand> commands) {
    co_return co_await session->verify_commands(std::move(subject), std::move(commands));
}

}  // namespace

PyObject* verify_commands(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.verify_commands", {"subject", "commands"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string subject;
    if (!bind::extract_arg(a[0], "subject", subject)) return nullptr;
    if (!PyList_Check(a[1])) {
        bind::set_conversion_error(a[1], "PyList");
        return bind::argument("commands"), nullptr;
    }
    std::string text;
    if (!bind::py_to_json_string(a[1], text)) return nullptr;
    auto commands = base::json::read<std::vector<VerificationCommand>>(text);
    if (!commands) return bind::raise(PyExc_TypeError, "Invalid verification command format: " + commands.error().chain());
    auto report = bind::run_blocking(verify_task(core_of(self), std::move(subject), std::move(*commands)));
    if (!report) return nullptr;
    return expect_loaded(records_to_py(*report, "Failed to serialize verification report: "), false);
}

}  // namespace zelvor::python::session_methods
