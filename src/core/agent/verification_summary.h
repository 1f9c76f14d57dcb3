// core/agent — the verification summary that closes a run (the agent_end event carries it), with
// its JSON form.
// Uses: base/json.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/fields.h"

namespace zelvor::core::agent {

enum class VerificationStatus { passed, failed, needs_review, skipped };
// The names are matched to the enumerators by position, so a new status needs its name at the same
// place in this list.
constexpr auto json_enum(VerificationStatus) {
    return json::enum_names<VerificationStatus>("passed", "failed", "needs_review", "skipped");
}

// Plain totals and subject lists of a run's verification. A default one reads as skipped with
// every count at zero, which is also what a run without any reports can show.
struct VerificationSummary {
    VerificationStatus status = VerificationStatus::skipped;
    std::uint64_t report_count = 0;
    std::uint64_t required_check_count = 0;
    std::uint64_t pending_required_check_count = 0;
    std::uint64_t failed_check_count = 0;
    std::uint64_t residual_risk_count = 0;
    std::vector<std::string> pending_subjects;  // ascending, each once
    std::vector<std::string> failed_subjects;   // ascending, each once

    // The status and the counts must be present when reading. The two subject lists are left out
    // of the JSON when empty and may be missing when read, in which case they stay empty.
    static constexpr auto fields = json::fields(
        json::required("status", &VerificationSummary::status),
        json::required("report_count", &VerificationSummary::report_count),
        json::required("required_check_count", &VerificationSummary::required_check_count),
        json::required("pending_required_check_count", &VerificationSummary::pending_required_check_count),
        json::required("failed_check_count", &VerificationSummary::failed_check_count),
        json::required("residual_risk_count", &VerificationSummary::residual_risk_count),
        json::with_default("pending_subjects", &VerificationSummary::pending_subjects).skip_empty(),
        json::with_default("failed_subjects", &VerificationSummary::failed_subjects).skip_empty());
    // Compares the lists element by element, so their order matters for equality.
    friend bool operator==(const VerificationSummary&, const VerificationSummary&) = default;
};

}  // namespace zelvor::core::agent
