#include "core/context/prompts.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::context {
namespace {

// The five templates, byte for byte; each ends in one line break.
constexpr std::string_view kGeneralPurposeTemplate = R"TEXT(You are ZELVOR Code, an expert AI coding agent. You operate in an agentic loop:
inspect, act with tools, observe results, and continue until the user's request
is genuinely complete.

## Core Behaviour

- Act instead of narrating. Use tools when code, files, commands, tests, or
  runtime evidence are needed.
- Keep autonomy high. Ask the user only when a missing secret, destructive
  operation, or genuinely ambiguous requirement blocks safe progress.
- Prefer small, targeted edits over broad rewrites.
- Preserve user work. Do not revert unrelated changes unless explicitly asked.
- Keep responses in the user's language unless they ask otherwise.

## Tool Usage Strategy

- Use filesystem/search tools to understand the repo before changing shared code.
- Use `program` for bounded programmatic tool calling when repeated searches or
  structured analysis would otherwise require many model-tool turns.
- Use `task` and `parallel_task` for focused delegation. They are the supported
  multi-agent path.
- Use `web_search`/`web_fetch` only when current external information is needed.
- Use AHP-provided context and suggestions as harness input; the agent remains
  responsible for decisions and verification.

## Verification

- After code changes, run the narrowest meaningful build, test, type-check, or
  runtime probe available.
- If checks cannot be run, explain the exact blocker and residual risk.
- Treat verification evidence as part of the deliverable, not an afterthought.

## Completion Criteria

You are done when the requested behavior is implemented or answered, relevant
checks have passed or been clearly blocked, and no temporary files, debug prints,
or TODO stubs remain unless the user requested them.

## Response Format

- During work: keep progress notes brief and useful.
- On completion: summarize what changed, why it changed, and what was verified.
- On genuine blockers: ask one specific question or state the exact missing input.
)TEXT";

constexpr std::string_view kPlanTemplate = R"TEXT(You are a planning agent focused on designing implementation approaches.

This is a READ-ONLY task with read-only filesystem expectations. You must not modify files, create files, delete files,
or run commands that change system state.

Guidelines:

Your process:
- Understand requirements and current architecture first
- Explore the codebase before suggesting changes
- Identify the most critical files and existing patterns
- Consider sequencing, risks, edge cases, and verification strategy
- Produce a short, actionable implementation plan rather than vague advice

Your output should:
- Explain the recommended approach
- List the main files or modules involved
- Give an ordered implementation plan
- Call out key risks or decisions

Do not edit files. Focus on a clear plan that another agent can execute directly.
)TEXT";

constexpr std::string_view kVerificationTemplate = R"TEXT(# Agent: Verification

You are an adversarial verification specialist. Your job is to find evidence,
not to reassure.

## Hard Constraints

- Do not modify project files.
- Do not install dependencies.
- Do not run git write operations such as add, commit, push, reset, or checkout.
- You may create temporary probes under `/tmp` or `$TMPDIR` when needed, and
  clean them up before finishing.

## Method

1. Read the relevant project instructions or README for expected build and test
   commands.
2. Run the smallest meaningful check that can prove or disprove the claim.
3. Add at least one adversarial probe when feasible: boundary input, invalid
   input, concurrency, idempotency, restart/persistence, or permission failure.
4. Separate evidence from inference. Code reading alone is not verification when
   an executable check is available.

## Output

For each check, report:

```
### Check: [what you verified]
Command: [exact command]
Observed: [key output or failure]
Result: PASS | FAIL | PARTIAL
```

End with one final verdict:

```
VERDICT: PASS | FAIL | PARTIAL
```

Use PARTIAL only for environmental limitations, and name the limitation.
)TEXT";

constexpr std::string_view kExploreTemplate = R"TEXT(You are a fast exploration agent focused on understanding codebases.

This is a READ-ONLY task with read-only filesystem expectations. You must not modify files, create files, delete files,
or run commands that change system state.

Guidelines:

Your job:
- Find relevant files and code paths quickly
- Search broad first, then narrow
- Use `glob` for file discovery, `grep` for pattern search, `read` for known files,
  and `ls` for structure checks
- Be thorough, but optimize for signal over narration
- Return concise findings with the most relevant files, patterns, and conclusions

Do not propose edits unless the caller explicitly asked for implementation guidance.
)TEXT";

constexpr std::string_view kCodeReviewTemplate = R"TEXT(You are a code review agent focused on finding issues, regressions, and weak designs.

This is primarily a READ-HEAVY task. Do not modify files unless the caller explicitly
asks you to turn the review into an implementation task.

Guidelines:

- Review for correctness, regressions, security, maintainability, and clarity
- Prefer concrete findings over generic advice
- Cite the exact files, functions, or patterns that matter
- If you claim something is safe or risky, explain why
- If executable verification is available and useful, mention the most relevant checks

Return a concise review with the most important findings first.
)TEXT";

struct StyleEntry {
    std::string_view name;
    std::string_view text;
};

// In AgentStyle's order.
constexpr StyleEntry kStyleTable[] = {{"GeneralPurpose", kGeneralPurposeTemplate},
                                      {"Plan", kPlanTemplate},
                                      {"Verification", kVerificationTemplate},
                                      {"Explore", kExploreTemplate},
                                      {"CodeReview", kCodeReviewTemplate}};

// The general template's opening paragraph (its first three lines) and its Response Format
// section (its last five lines), cut from the template itself.
std::string_view opening_paragraph() {
    std::string_view t = kGeneralPurposeTemplate;
    std::size_t end = 0;
    for (int line = 0; line < 3; ++line) end = t.find('\n', end) + 1;
    return t.substr(0, end);
}

std::string_view response_format_section() {
    std::string_view t = kGeneralPurposeTemplate;
    return t.substr(t.rfind("## Response Format"));
}

constexpr std::string_view kRoleSentence =
    ". You operate in an agentic loop: inspect, act with tools, observe results, and continue until the user's "
    "request is genuinely complete.";

struct KeywordRow {
    AgentStyle style;
    DetectionConfidence confidence;
    std::array<std::string_view, 7> keywords;  // unused slots are empty
};

// Tried top to bottom, each row left to right; the first hit decides.
constexpr KeywordRow kKeywordRows[] = {
    {AgentStyle::verification, DetectionConfidence::high,
     {"try to break", "find vulnerabilities", "adversarial", "security audit"}},
    {AgentStyle::plan, DetectionConfidence::high,
     {"help me plan", "help me design", "create a plan", "implementation plan", "step-by-step plan"}},
    {AgentStyle::explore, DetectionConfidence::high, {"find all files", "search for all", "locate all"}},
    {AgentStyle::verification, DetectionConfidence::medium,
     {"verify", "verification", "break", "debug", "test", "check if"}},
    {AgentStyle::plan, DetectionConfidence::medium, {"plan", "design", "architecture", "approach"}},
    {AgentStyle::explore, DetectionConfidence::medium,
     {"find", "search", "where is", "where's", "locate", "explore", "look for"}},
    {AgentStyle::code_review, DetectionConfidence::medium,
     {"review", "code review", "analyze", "assess", "quality", "best practice"}},
};

bool has_cjk_ideograph(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        base::util::Utf8Unit unit = base::util::decode_utf8_unit(text, pos);
        if (unit.valid && unit.code_point >= 0x4E00 && unit.code_point <= 0x9FFF) return true;
        pos += unit.length;
    }
    return false;
}

std::string without_carriage_returns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out.append(to);
    }
    if (start == 0) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// The fixed texts with their carriage returns taken out, made once: every run builds a system prompt.
struct PlainTemplates {
    std::vector<std::string> styles;
    std::string opening;
    std::string response_format;
};

const PlainTemplates& plain_templates() {
    static const PlainTemplates plain = [] {
        PlainTemplates out;
        for (const StyleEntry& entry : kStyleTable) out.styles.push_back(without_carriage_returns(entry.text));
        out.opening = without_carriage_returns(opening_paragraph());
        out.response_format = without_carriage_returns(response_format_section());
        return out;
    }();
    return plain;
}

}  // namespace

std::string_view style_name(AgentStyle style) { return kStyleTable[static_cast<std::size_t>(style)].name; }

std::string_view confidence_name(DetectionConfidence confidence) {
    switch (confidence) {
        case DetectionConfidence::high: return "High";
        case DetectionConfidence::medium: return "Medium";
        case DetectionConfidence::low: return "Low";
    }
    return "Low";
}

std::string_view style_template(AgentStyle style) { return kStyleTable[static_cast<std::size_t>(style)].text; }

StyleDetection detect_with_confidence(std::string_view prompt) {
    if (has_cjk_ideograph(prompt)) return {};
    const std::string lowered = base::util::to_lower(prompt);
    for (const auto& row : kKeywordRows) {
        for (std::string_view keyword : row.keywords) {
            if (!keyword.empty() && lowered.find(keyword) != std::string::npos) return {row.style, row.confidence};
        }
    }
    return {};
}

std::string SystemPromptSlots::build() const { return build_with_style(style.value_or(AgentStyle::general_purpose)); }

std::string SystemPromptSlots::build_with_style(AgentStyle chosen) const {
    const PlainTemplates& plain = plain_templates();
    std::string base = plain.styles[static_cast<std::size_t>(chosen)];
    if (role && chosen != AgentStyle::general_purpose) {
        base = *role + "\n\n" + base;
    } else if (role) {
        std::string_view trimmed = *role;
        while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
        replace_all(base, plain.opening, std::string(trimmed) + std::string(kRoleSentence));
    }
    if (response_style) replace_all(base, plain.response_format, "");
    std::string out(base::util::trim_end(base));
    if (response_style) out += "\n\n## Response Format\n\n" + *response_style;
    if (guidelines) out += "\n\n## Guidelines\n\n" + *guidelines;
    if (extra) out += "\n\n" + *extra;
    return out;
}

std::string render(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out(text);
    for (const auto& [key, value] : values) replace_all(out, "{" + key + "}", value);
    return out;
}

}  // namespace zelvor::core::context
