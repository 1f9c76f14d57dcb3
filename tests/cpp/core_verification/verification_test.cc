/*
 * Checks how single verification results become a verdict, and how the commands behind them are
 * found and judged. Checks go into a report, whose status is derived when it is made; reports go
 * into a summary, which counts them and is rendered as one line of text or as JSON. Command tests
 * turn an exit code, metadata and an optional error into a check. Preset tests lay out small
 * workspaces on disk and compare the commands proposed for them.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/verification/commands.h"
#include "core/verification/verification.h"
#include "support/temp_tree.h"

namespace zelvor::core::verification {
namespace {

namespace json = base::json;
using S = VerificationStatus;

// Kind and description stay fixed because the verdict tables vary only the status, whether the
// check is required, and the residual risk.
VerificationCheck check(std::string id, S status, bool required, std::optional<std::string> risk = std::nullopt) {
    VerificationCheck c;
    c.id = std::move(id);
    c.kind = "test";
    c.description = "d";
    c.status = status;
    c.required = required;
    c.residual_risk = std::move(risk);
    return c;
}

TEST(Verification, SummaryTextTable) {
    struct Case {
        std::vector<VerificationReport> reports;
        S status;
        std::string text;
    };
    VerificationReport needs_review_read;
    needs_review_read.subject = "r";
    // The status is set by hand because make gives passed for a report without checks. This covers
    // a report that asks for review with nothing to count, so the text can name only the subject.
    needs_review_read.status = S::needs_review;
    // A failed check fails the summary even when it is not required, and failure outranks review.
    // A residual risk alone turns a passed report into a summary that needs review. In the last
    // row 2 and 1 required checks add up to 3, and the single risk is counted after them.
    const Case cases[] = {
        {{}, S::skipped, "Verification skipped: no reports."},
        {{VerificationReport::make("a", {})}, S::passed, "Verification passed: 1 report, 0 required checks."},
        {{VerificationReport::make("a", {check("c", S::passed, true)})}, S::passed,
         "Verification passed: 1 report, 1 required check."},
        {{VerificationReport::make("api", {check("c", S::failed, false)})}, S::failed,
         "Verification failed: 1 failed check across subjects: api. 1 report, 0 required checks."},
        {{VerificationReport::make("x", {check("c", S::passed, true, "flaky")})}, S::needs_review,
         "Verification needs review: review required across subjects: x. 1 report, 1 required check. Residual risks: 1."},
        {{needs_review_read}, S::needs_review,
         "Verification needs review: review required across subjects: r. 1 report, 0 required checks."},
        {{VerificationReport::make("p", {check("c", S::skipped, true), check("d", S::skipped, false)})}, S::needs_review,
         "Verification needs review: 1 pending required check across subjects: p. 1 report, 1 required check."},
        {{VerificationReport::make("api", {check("a", S::failed, true), check("b", S::passed, true)}),
          VerificationReport::make("web", {check("c", S::failed, true, "risk")})},
         S::failed, "Verification failed: 2 failed checks across subjects: api, web. 2 reports, 3 required checks. Residual risks: 1."},
    };
    for (const auto& c : cases) {
        auto s = VerificationSummary::from_reports(c.reports);
        EXPECT_EQ(s.status, c.status) << c.text;
        EXPECT_EQ(format_verification_summary(s), c.text);
    }
}

TEST(Verification, StatusRulesAndSubjects) {
    // A skipped check matters only when it is required. A residual risk leaves the report itself
    // at passed; it is the summary that raises it to needs review.
    EXPECT_EQ(VerificationReport::make("a", {check("c", S::skipped, false)}).status, S::passed);
    EXPECT_EQ(VerificationReport::make("a", {check("c", S::skipped, true)}).status, S::needs_review);
    EXPECT_EQ(VerificationReport::make("a", {check("c", S::passed, true, "r")}).status, S::passed);

    std::vector<VerificationReport> reports;
    // The subject b comes three times and out of order, so the result must be both sorted and free
    // of repeats.
    for (auto subject : {"b", "a", "c", "b", "b", "d", "e", "f"}) {
        reports.push_back(VerificationReport::make(subject, {check("x", S::failed, false)}));
    }
    auto s = VerificationSummary::from_reports(reports);
    EXPECT_EQ(s.failed_subjects, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    // The list names five subjects at the most; the sixth is replaced by dots.
    EXPECT_EQ(subject_list(s.failed_subjects), "a, b, c, d, e, ...");
    EXPECT_EQ(subject_list({}), "");

    // A skipped summary that does count reports, which from_reports does not give for an empty
    // list, must state the number and not claim there were none.
    VerificationSummary read;
    read.status = S::skipped;
    read.report_count = 2;
    EXPECT_EQ(format_verification_summary(read), "Verification skipped: 2 reports.");

    // A stored "failed" status counts even when its checks passed.
    VerificationReport stored = VerificationReport::make("s", {check("c", S::passed, true)});
    // The status is overwritten after make derived passed from the checks. The summary must trust
    // the stored value, and with no failed check to count the text speaks of a failed report
    // instead.
    stored.status = S::failed;
    auto s2 = VerificationSummary::from_reports({stored});
    EXPECT_EQ(s2.status, S::failed);
    EXPECT_EQ(format_verification_summary(s2), "Verification failed: failed report across subjects: s. 1 report, 1 required check.");
}

// The text form is exactly the free-form value's compact dump, with and without subjects.
TEST(Verification, SummaryTextIsTheValueDumped) {
    using S = VerificationStatus;
    for (S status : {S::passed, S::failed, S::needs_review, S::skipped}) {
        for (bool subjects : {false, true}) {
            VerificationSummary summary;
            summary.status = status;
            summary.report_count = 3;
            // The largest unsigned 64-bit value shows up a text form that passes counts through a
            // signed or floating type.
            summary.required_check_count = 18446744073709551615ull;
            summary.pending_required_check_count = 2;
            summary.failed_check_count = 1;
            summary.residual_risk_count = 7;
            if (subjects) {
                // The subjects hold a quote and a control character, which need escapes, and byte
                // 0xff, which is not valid UTF-8.
                summary.pending_subjects = {"a\"b", "\xff\x01"};
                summary.failed_subjects = {"z"};
            }
            // The hand-built text must match the library's dump byte for byte. The replace handler
            // turns the invalid byte into U+FFFD; with the default strict handler dump would
            // throw.
            EXPECT_EQ(summary.to_json_text(),
                      summary.to_value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
}

TEST(Verification, JsonForms) {
    auto empty = VerificationSummary::from_reports({});
    // The value form sorts its keys while the written form below keeps the declared order, so the
    // two texts differ although the data is the same. Both leave out the empty subject lists.
    EXPECT_EQ(empty.to_value().dump(),
              R"({"failed_check_count":0,"pending_required_check_count":0,"report_count":0,"required_check_count":0,"residual_risk_count":0,"status":"skipped"})");
    EXPECT_EQ(json::write(empty),
              R"({"status":"skipped","report_count":0,"required_check_count":0,"pending_required_check_count":0,"failed_check_count":0,"residual_risk_count":0})");

    // Only the four given fields are needed. When written back, required appears even though it is
    // false, while the empty list and the absent risk stay out.
    auto c = json::read<VerificationCheck>(R"({"id":"i","kind":"k","description":"d","status":"passed"})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->required);
    EXPECT_TRUE(c->suggested_tools.empty());
    EXPECT_FALSE(c->residual_risk);
    EXPECT_EQ(json::write(*c), R"({"id":"i","kind":"k","description":"d","status":"passed","required":false})");

    struct Bad {
        const char* text;
        const char* message;
    };
    const Bad bad[] = {
        {R"({"status":"passed","required_check_count":0,"pending_required_check_count":0,"failed_check_count":0,"residual_risk_count":0})",
         "missing field `report_count`"},
        {R"({"status":"done","report_count":0,"required_check_count":0,"pending_required_check_count":0,"failed_check_count":0,"residual_risk_count":0})",
         "unknown variant `done`, expected one of `passed`, `failed`, `needs_review`, `skipped`"},
    };
    for (const auto& b : bad) {
        auto r = json::read<VerificationSummary>(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_NE(r.error().message().find(b.message), std::string::npos) << r.error().message();
    }
    // A report may also be read from an array, with fields matched by position. The fifth, the
    // residual risks, may be left off the end; with three elements the checks are missing too and
    // reading fails.
    auto four = json::read<VerificationReport>(R"(["zelvor.verification_report.v1","s","passed",[]])");
    ASSERT_TRUE(four) << four.error().message();
    EXPECT_TRUE(four->residual_risks.empty());
    auto three = json::read<VerificationReport>(R"(["zelvor.verification_report.v1","s","passed"])");
    ASSERT_FALSE(three);
    EXPECT_NE(three.error().message().find("struct VerificationReport with 5 elements"), std::string::npos)
        << three.error().message();
}

TEST(VerificationCommands, CheckFromExecution) {
    auto cmd = VerificationCommand::make_required("rust:test", "test", "Run Rust tests", "cargo test");
    // The same address appears at the top and inside a, yet the evidence lists it once, so the
    // command step removes the repeats that the metadata may contain.
    nlohmann::json meta = {{"a", {{"artifact_uri", "u1"}}}, {"artifact_uri", "u1"}};
    auto passed = cmd.check_from_execution(0, &meta, std::nullopt);
    EXPECT_EQ(passed.status, S::passed);
    EXPECT_EQ(passed.evidence_uris, (std::vector<std::string>{"u1"}));
    EXPECT_FALSE(passed.residual_risk);
    EXPECT_EQ(passed.suggested_tools, (std::vector<std::string>{"bash"}));

    // Comparing the optional with the text also fails if no risk was set. Any nonzero exit code
    // counts as failure, negative ones included.
    EXPECT_EQ(cmd.check_from_execution(2, nullptr, std::nullopt).residual_risk,
              "verification command exited with code 2: cargo test");
    EXPECT_EQ(cmd.check_from_execution(-1, nullptr, std::nullopt).residual_risk,
              "verification command exited with code -1: cargo test");
    // An error in starting the command outranks its exit code: the text reports boom and does not
    // mention the 3.
    auto err = cmd.check_from_execution(3, nullptr, std::string("boom"));
    EXPECT_EQ(err.status, S::failed);
    EXPECT_EQ(err.residual_risk, "verification command could not run: boom");

    // A command read from JSON is not required unless it says so, and has no time limit of its own
    // when none is given.
    auto list = json::read<std::vector<VerificationCommand>>(R"([{"id":"a","kind":"k","description":"d","command":"c"}])");
    ASSERT_TRUE(list);
    EXPECT_FALSE((*list)[0].required);
    EXPECT_FALSE((*list)[0].timeout_ms);
    // The second entry has no command, and that fails the whole list instead of dropping just that
    // entry.
    auto missing = json::read<std::vector<VerificationCommand>>(
        R"([{"id":"a","kind":"k","description":"d","command":"c"},{"id":"b","kind":"k","description":"d"}])");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing field `command`"), std::string::npos);
}

// Keeps the order of the presets, so comparisons against a list also check the order in which they
// are proposed.
std::vector<std::string> ids(const std::vector<VerificationPreset>& presets) {
    std::vector<std::string> out;
    for (const auto& p : presets) out.push_back(p.id);
    return out;
}

std::vector<std::string> lines(const VerificationPreset& p) {
    std::vector<std::string> out;
    for (const auto& c : p.commands) out.push_back(c.command);
    return out;
}

TEST(VerificationPresets, Detection) {
    {
        // All four kinds live side by side and must come out in this fixed order. The empty
        // pyproject.toml yields a Python preset because of the tests directory next to it; a later
        // case without one yields none.
        zelvor::testing::TempTree t({{"Cargo.toml", ""},
                                     {"package.json", R"({"scripts":{"test":"x"}})"},
                                     {"pyproject.toml", ""},
                                     {"tests/t.py", ""},
                                     {"go.mod", ""}});
        EXPECT_EQ(ids(verification_presets_for_workspace(t.root())),
                  (std::vector<std::string>{"rust-default", "node-default", "python-default", "go-default"}));
    }
    {
        // A pytest.ini is enough by itself; no pyproject.toml is needed.
        zelvor::testing::TempTree t({{"pytest.ini", ""}});
        auto p = verification_presets_for_workspace(t.root());
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(lines(p[0]), (std::vector<std::string>{"python -m pytest"}));
    }
    {
        zelvor::testing::TempTree t({{"pyproject.toml", "[project]\nname='x'\n"}});
        EXPECT_TRUE(verification_presets_for_workspace(t.root()).empty());
    }
    {
        // The commands come in the preset's own order, pytest first, although the file mentions
        // ruff first.
        zelvor::testing::TempTree t({{"pyproject.toml", "[tool.ruff]\n[tool.pytest.ini_options]\n"}});
        auto p = verification_presets_for_workspace(t.root());
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(lines(p[0]), (std::vector<std::string>{"python -m pytest", "python -m ruff check ."}));
    }
    struct NodeCase {
        const char* package;
        std::vector<std::pair<std::string_view, std::string_view>> extra;
        std::vector<std::string> expected;  // empty: no preset
    };
    const NodeCase node_cases[] = {
        {R"({"scripts":{"build":"x"}})", {}, {}},
        {R"({"scripts":)", {}, {}},
        {R"({"scripts":{"lint":1,"test":1,"typecheck":1}})", {}, {"npm test", "npm run typecheck", "npm run lint"}},
        {R"({"packageManager":"yarn@4.1.0","scripts":{"test":1}})", {{"pnpm-lock.yaml", ""}}, {"yarn test"}},
        {R"({"packageManager":"yarn","scripts":{"test":1}})", {{"pnpm-lock.yaml", ""}}, {"pnpm test"}},
        {R"({"scripts":{"test":1}})", {{"bun.lock", ""}}, {"bun run test"}},
        {R"({"packageManager":"deno@1","scripts":{"test":1}})", {}, {"deno run test"}},
        // A name that is not a plain word never reaches the command line.
        {R"({"packageManager":"x; rm -rf /@1","scripts":{"test":1}})", {{"yarn.lock", ""}}, {"yarn test"}},
        {R"({"packageManager":"--help@1","scripts":{"test":1}})", {}, {"npm test"}},
    };
    for (const auto& c : node_cases) {
        zelvor::testing::TempTree t({{"package.json", c.package}});
        for (auto [path, content] : c.extra) t.write(path, content);
        // The Node detector is called directly, so the result is an optional preset and an absent
        // one can be told from a preset with the wrong commands.
        auto preset = node_verification_preset(t.root());
        if (c.expected.empty()) {
            EXPECT_FALSE(preset) << c.package;
        } else {
            ASSERT_TRUE(preset) << c.package;
            EXPECT_EQ(lines(*preset), c.expected) << c.package;
        }
    }
}

}  // namespace
}  // namespace zelvor::core::verification
