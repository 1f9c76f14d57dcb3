// Verification commands run through the bash tool into one recorded, auto-saved report.
#include <gtest/gtest.h>

#include "core/session_runs/verification_runtime.h"
#include "core_session_runs/harness.h"

namespace zelvor::core::session_runs {
namespace {

using namespace zelvor::core::session_runs::testing;
using verification::VerificationCommand;
using verification::VerificationStatus;

// The session is seeded with one report before the runtime is built from it, so every later count
// of reports is one higher than the number of verify_commands calls.
TEST(VerificationRuntime, CommandsBecomeOneRecordedSavedReport) {
    Harness h;
    h.runtime->verification_reports->append({verification::VerificationReport::make("earlier run", {})});
    VerificationCommand build = VerificationCommand::make_required("build", "build", "compiles", "exit 0");
    VerificationCommand lint = VerificationCommand::make_required("lint", "lint", "lint is clean", "exit 3");
    // Lint is the only check that fails below, yet the whole report comes out as failed, so a
    // check that is not required still decides the overall status.
    lint.required = false;
    VerificationCommand tests = VerificationCommand::make_required("tests", "test", "tests pass", "true");
    tests.timeout_ms = 5000;

    VerificationRuntime runtime = VerificationRuntime::from_session(*h.runtime);
    auto report = wait(runtime.verify_commands("change 1", {build, lint, tests}));
    EXPECT_EQ(report.subject, "change 1");
    EXPECT_EQ(report.status, VerificationStatus::failed);
    ASSERT_EQ(report.checks.size(), 3u);
    EXPECT_EQ(report.checks[0].status, VerificationStatus::passed);
    EXPECT_EQ(report.checks[1].status, VerificationStatus::failed);
    // The risk text joins the exit code with the command line itself, which here happens to be
    // "exit 3".
    EXPECT_EQ(report.checks[1].residual_risk, "verification command exited with code 3: exit 3");
    EXPECT_EQ(report.checks[2].status, VerificationStatus::passed);

    auto reports = runtime.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back().subject, "change 1");
    EXPECT_EQ(runtime.summary().report_count, 2u);
    // Three commands cause a single save, because the report is stored once as a whole and not
    // after each check.
    EXPECT_EQ(h.store->saves.load(), 1);
    auto stored = h.store->load_verification_reports("s1");
    // The load result has two layers, the outcome of the load and the value inside it, and both
    // must be set before the double dereference below.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->size(), 2u);
    // Straight to the executor: each command left a bash trace event.
    auto traces = h.traces->events();
    ASSERT_EQ(traces.size(), 3u);
    for (const auto& t : traces) EXPECT_EQ(t.name, "bash");

    // No commands: a skipped report, still recorded and saved.
    auto empty = wait(runtime.verify_commands("nothing", {}));
    EXPECT_EQ(empty.status, VerificationStatus::skipped);
    EXPECT_EQ(runtime.reports().size(), 3u);
    EXPECT_EQ(h.store->saves.load(), 2);
}

TEST(VerificationRuntime, LongOutputIsKeptAsEvidence) {
    Harness h;
    // The command prints 200,000 bytes of the letter a. The backslash is doubled so that the shell
    // receives '\0' and tr can replace the zero bytes.
    VerificationCommand noisy =
        VerificationCommand::make_required("noisy", "test", "prints a lot", "head -c 200000 /dev/zero | tr '\\0' a");
    auto report = wait(VerificationRuntime::from_session(*h.runtime).verify_commands("noise", {noisy}));
    ASSERT_EQ(report.checks.size(), 1u);
    EXPECT_EQ(report.checks[0].status, VerificationStatus::passed);
    ASSERT_EQ(report.checks[0].evidence_uris.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and leaves the rest of the URI open.
    EXPECT_EQ(report.checks[0].evidence_uris[0].rfind("zelvor://tool-output/bash/", 0), 0u);
    EXPECT_EQ(h.executor->registry()->artifact_store().ordered_artifacts().size(), 1u);
}

TEST(VerificationRuntime, ExitCodeFromMetadata) {
    struct Case {
        std::optional<nlohmann::json> metadata;
        std::int32_t own;
        std::int32_t expected;
    };
    // Metadata wins over the result's own code only when it is an object whose exit_code is a JSON
    // integer that fits in 32 signed bits. A float, a string, an array or no metadata falls back
    // to the own code. 2147483648 is one past the largest value, and 4294967296 cut to 32 bits
    // would become 0, turning a failure into a success.
    std::vector<Case> cases = {
        {nlohmann::json{{"exit_code", 3}}, 1, 3},
        {nlohmann::json{{"exit_code", -2}}, 1, -2},
        {nlohmann::json{{"exit_code", 3.0}}, 1, 1},
        {nlohmann::json{{"exit_code", "3"}}, 0, 0},
        {nlohmann::json{{"exit_code", 4294967296ll}}, 1, 1},
        {nlohmann::json{{"exit_code", 2147483648ull}}, 1, 1},
        {nlohmann::json::array({3}), 0, 0},
        {std::nullopt, 1, 1},
    };
    for (const auto& c : cases) {
        tools::ToolResult result;
        result.metadata = c.metadata;
        result.exit_code = c.own;
        EXPECT_EQ(verification_exit_code(result), c.expected) << (c.metadata ? c.metadata->dump() : "none");
    }
}

}  // namespace
}  // namespace zelvor::core::session_runs
