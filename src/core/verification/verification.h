// core/verification — structured evidence that something was checked.
// Owns: VerificationStatus/Check/Report/Summary ("zelvor.verification_report.v1") and their JSON
//       forms, the status rules, the summary text, command-backed checks and per-project presets
//       (commands.h).
// Not here: running commands (the session's verification runtime), storing reports (core/store).
// Uses: base/, core/trace (artifact URI walk).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"

namespace zelvor::core::verification {

inline constexpr std::string_view kVerificationReportSchema = "zelvor.verification_report.v1";

enum class VerificationStatus { passed, failed, needs_review, skipped };
constexpr auto json_enum(VerificationStatus) {
    return base::json::enum_names<VerificationStatus>("passed", "failed", "needs_review", "skipped");
}

struct VerificationCheck {
    std::string id;
    std::string kind;
    std::string description;
    VerificationStatus status = VerificationStatus::passed;
    bool required = false;
    std::vector<std::string> suggested_tools;
    std::vector<std::string> evidence_uris;
    std::optional<std::string> residual_risk;

    static constexpr auto fields = base::json::fields(
        base::json::required("id", &VerificationCheck::id),
        base::json::required("kind", &VerificationCheck::kind),
        base::json::required("description", &VerificationCheck::description),
        base::json::required("status", &VerificationCheck::status),
        base::json::with_default("required", &VerificationCheck::required),
        base::json::with_default("suggested_tools", &VerificationCheck::suggested_tools).skip_empty(),
        base::json::with_default("evidence_uris", &VerificationCheck::evidence_uris).skip_empty(),
        base::json::optional("residual_risk", &VerificationCheck::residual_risk).with_default());

    friend bool operator==(const VerificationCheck&, const VerificationCheck&) = default;
};

struct VerificationReport {
    std::string schema{kVerificationReportSchema};
    std::string subject;
    VerificationStatus status = VerificationStatus::skipped;
    std::vector<VerificationCheck> checks;
    std::vector<std::string> residual_risks;

    static constexpr auto fields = base::json::fields(
        base::json::required("schema", &VerificationReport::schema),
        base::json::required("subject", &VerificationReport::subject),
        base::json::required("status", &VerificationReport::status),
        base::json::required("checks", &VerificationReport::checks),
        base::json::with_default("residual_risks", &VerificationReport::residual_risks).skip_empty());

    // The report of `checks` on `subject`, its status derived.
    static VerificationReport make(std::string subject, std::vector<VerificationCheck> checks);
    VerificationStatus derive_status() const;

    friend bool operator==(const VerificationReport&, const VerificationReport&) = default;
};

struct VerificationSummary {
    VerificationStatus status = VerificationStatus::skipped;
    std::uint64_t report_count = 0;
    std::uint64_t required_check_count = 0;
    std::uint64_t pending_required_check_count = 0;
    std::uint64_t failed_check_count = 0;
    std::uint64_t residual_risk_count = 0;
    std::vector<std::string> pending_subjects;  // ascending, each once
    std::vector<std::string> failed_subjects;   // ascending, each once

    static constexpr auto fields = base::json::fields(
        base::json::required("status", &VerificationSummary::status),
        base::json::required("report_count", &VerificationSummary::report_count),
        base::json::required("required_check_count", &VerificationSummary::required_check_count),
        base::json::required("pending_required_check_count", &VerificationSummary::pending_required_check_count),
        base::json::required("failed_check_count", &VerificationSummary::failed_check_count),
        base::json::required("residual_risk_count", &VerificationSummary::residual_risk_count),
        base::json::with_default("pending_subjects", &VerificationSummary::pending_subjects).skip_empty(),
        base::json::with_default("failed_subjects", &VerificationSummary::failed_subjects).skip_empty());

    static VerificationSummary from_reports(const std::vector<VerificationReport>& reports);
    // A free-form JSON object (keys ascending) with the omissions of the record form.
    nlohmann::json to_value() const;
    // to_value() as compact text (invalid UTF-8 replaced); a summary without subjects, the usual
    // case, is written without building the value.
    std::string to_json_text() const;

    friend bool operator==(const VerificationSummary&, const VerificationSummary&) = default;
};

// One paragraph for people, e.g. "Verification passed: 1 report, 1 required check."
std::string format_verification_summary(const VerificationSummary& summary);
// The first five subjects joined with ", ", then "..." when there are more.
std::string subject_list(const std::vector<std::string>& subjects);
// Every string under an "artifact_uri" key, depth first, repeats kept.
void collect_artifact_uris(const nlohmann::json& value, std::vector<std::string>& out);

}  // namespace zelvor::core::verification
