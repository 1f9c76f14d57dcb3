/*
 * Rolls results up in steps: checks give a report its status, reports give a summary its counts,
 * subject lists and status, and the summary becomes JSON or one line of text. At both levels
 * failure outranks needed review, which outranks passed and skipped. A report's status is stored
 * when it is made, and the summary reads that stored value as well as counting the checks itself.
 */
#include "core/verification/verification.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "core/trace/trace.h"

namespace zelvor::core::verification {
namespace {

// Skipped counts as pending, so a required check cannot be satisfied by skipping it.
bool pending(VerificationStatus s) { return s == VerificationStatus::needs_review || s == VerificationStatus::skipped; }

void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural) {
    return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

}  // namespace

// The status is derived after the checks are in place and is not kept in step with later changes
// to them.
VerificationReport VerificationReport::make(std::string subject, std::vector<VerificationCheck> checks) {
    VerificationReport r;
    r.subject = std::move(subject);
    r.checks = std::move(checks);
    r.status = r.derive_status();
    return r;
}

// Failures get a full pass of their own, so a failed check at the end still beats a pending
// required one at the start.
VerificationStatus VerificationReport::derive_status() const {
    for (const auto& c : checks) {
        // The required flag is not consulted: a failed optional check, such as a lint command,
        // fails the report too.
        if (c.status == VerificationStatus::failed) return VerificationStatus::failed;
    }
    for (const auto& c : checks) {
        if (c.required && pending(c.status)) return VerificationStatus::needs_review;
    }
    // Only the report's own risks are tested, not those on single checks, which the summary
    // counts. This stands before the empty test, so a report with risks but no checks needs
    // review.
    if (!residual_risks.empty()) return VerificationStatus::needs_review;
    if (checks.empty()) return VerificationStatus::skipped;
    return VerificationStatus::passed;
}

// Subjects are pushed once per reason and made unique at the end. One required check that exited
// with code 1 gives one required check, one failed check and one residual risk, and puts its
// subject in both lists, since the risk text counts as pending.
VerificationSummary VerificationSummary::from_reports(const std::vector<VerificationReport>& reports) {
    VerificationSummary s;
    s.report_count = reports.size();
    bool any_failed_report = false;
    bool any_review_report = false;
    for (const auto& r : reports) {
        if (r.status == VerificationStatus::failed) {
            any_failed_report = true;
            s.failed_subjects.push_back(r.subject);
        } else if (r.status == VerificationStatus::needs_review) {
            any_review_report = true;
            s.pending_subjects.push_back(r.subject);
        }
        s.residual_risk_count += r.residual_risks.size();
        for (const auto& c : r.checks) {
            if (c.required) {
                ++s.required_check_count;
                if (pending(c.status)) {
                    ++s.pending_required_check_count;
                    s.pending_subjects.push_back(r.subject);
                }
            }
            if (c.status == VerificationStatus::failed) {
                ++s.failed_check_count;
                s.failed_subjects.push_back(r.subject);
            }
            if (c.residual_risk) {
                ++s.residual_risk_count;
                s.pending_subjects.push_back(r.subject);
            }
        }
    }
    sort_unique(s.pending_subjects);
    sort_unique(s.failed_subjects);
    // Both conditions are needed, because a report may be stored as failed without holding a
    // failed check, and the reverse.
    if (s.failed_check_count != 0 || any_failed_report) {
        s.status = VerificationStatus::failed;
    } else if (s.pending_required_check_count != 0 || s.residual_risk_count != 0 || any_review_report) {
        s.status = VerificationStatus::needs_review;
    } else if (reports.empty()) {
        s.status = VerificationStatus::skipped;
    } else {
        s.status = VerificationStatus::passed;
    }
    return s;
}

// If conversion throws, the object is built by hand with the real counts, but its status is forced
// to "failed" so that a broken summary cannot be read as a pass.
nlohmann::json VerificationSummary::to_value() const {
    try {
        return nlohmann::json(base::json::to_value(*this));
    } catch (...) {
        nlohmann::json fallback = nlohmann::json::object();
        fallback["status"] = "failed";
        fallback["report_count"] = report_count;
        fallback["required_check_count"] = required_check_count;
        fallback["pending_required_check_count"] = pending_required_check_count;
        fallback["failed_check_count"] = failed_check_count;
        fallback["residual_risk_count"] = residual_risk_count;
        fallback["failed_subjects"] = nlohmann::json::array({"failed to serialize verification summary"});
        return fallback;
    }
}

std::string VerificationSummary::to_json_text() const {
    if (!pending_subjects.empty() || !failed_subjects.empty()) {
        // A subject may hold bytes that are not valid UTF-8; the replace handler substitutes them
        // where dump would otherwise throw.
        return to_value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const std::string_view status_text = base::json::enum_name(status);
    // Nothing is escaped here, which works because only integers and an enum name are inserted.
    // Doubled braces are literal ones to fmt, and the arguments must follow the key order in the
    // text.
    return fmt::format(R"({{"failed_check_count":{},"pending_required_check_count":{},"report_count":{},)"
                       R"("required_check_count":{},"residual_risk_count":{},"status":"{}"}})",
                       failed_check_count, pending_required_check_count, report_count, required_check_count,
                       residual_risk_count, status_text);
}

// Shows at most five subjects: six give the first five followed by ", ...".
std::string subject_list(const std::vector<std::string>& subjects) {
    std::string out;
    for (std::size_t i = 0; i < subjects.size() && i < 5; ++i) {
        if (i) out += ", ";
        out += subjects[i];
    }
    if (subjects.size() > 5) out += ", ...";
    return out;
}

// For subject "api" with one required check that exited with code 1, the text is "Verification
// failed: 1 failed check across subjects: api. 1 report, 1 required check. Residual risks: 1."
std::string format_verification_summary(const VerificationSummary& s) {
    const std::string reports = counted(s.report_count, "report", "reports");
    const std::string required = counted(s.required_check_count, "required check", "required checks");
    std::string text;
    switch (s.status) {
        case VerificationStatus::passed:
            text = "Verification passed: " + reports + ", " + required + ".";
            break;
        case VerificationStatus::failed:
        case VerificationStatus::needs_review: {
            const bool failed = s.status == VerificationStatus::failed;
            std::string label;
            if (failed) {
                label = s.failed_check_count != 0 ? counted(s.failed_check_count, "failed check", "failed checks")
                                                  : "failed report";
            } else {
                // With no pending required check, the review was called for by a residual risk or
                // a report's own status, so there is no number to give.
                label = s.pending_required_check_count != 0
                            ? counted(s.pending_required_check_count, "pending required check", "pending required checks")
                            : "review required";
            }
            std::string subjects = subject_list(failed ? s.failed_subjects : s.pending_subjects);
            text = failed ? "Verification failed: " : "Verification needs review: ";
            text += label;
            if (!subjects.empty()) text += " across subjects: " + subjects;
            text += ". " + reports + ", " + required + ".";
            break;
        }
        case VerificationStatus::skipped:
            text = s.report_count == 0 ? "Verification skipped: no reports." : "Verification skipped: " + reports + ".";
            break;
    }
    if (s.residual_risk_count != 0) text += " Residual risks: " + std::to_string(s.residual_risk_count) + ".";
    return text;
}

// The trace:: qualifier is essential: without it the function would call itself. Results are
// appended, so what `out` already holds stays.
void collect_artifact_uris(const nlohmann::json& value, std::vector<std::string>& out) {
    trace::collect_artifact_uris(value, out);
}

}  // namespace zelvor::core::verification
