// core/agent/loop — what a run's prompt is about, and context a harness injects.
// Owns: the language hint, the keyword domain and target name, the local intent that becomes a
//       pre_context_perception payload, the payload built from a harness's intent, and the
//       conversion of injected context into context results. All stateless; none fails except the
//       readers of harness data.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "core/context/context_item.h"
#include "core/hooks/events.h"

namespace zelvor::core::agent {

struct TargetHints {
    std::optional<std::string> target_type;
    std::optional<std::string> target_name;
    std::optional<std::string> domain;
};

// A harness's answer to intent_detection.
struct IntentDetectionResult {
    std::string detected_intent;
    float confidence = 0.0f;
    std::optional<TargetHints> target_hints;

    static base::Result<IntentDetectionResult> from_value(const nlohmann::json& value);
};

struct Fact {
    std::string content;
    std::string source;
    float confidence = 0.0f;
};

struct FileContentSnippet {
    std::string path;
    std::string snippet;
    float relevance_score = 0.0f;
};

struct ProjectSummary {
    std::string project_name;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> key_files;
    std::string structure_description;
};

// Context a harness injects in answer to pre_context_perception.
struct InjectedContext {
    std::vector<Fact> facts;
    std::optional<std::vector<FileContentSnippet>> file_contents;
    std::optional<ProjectSummary> project_summary;
    std::optional<std::vector<std::string>> knowledge;
    std::optional<std::vector<std::string>> suggestions;

    static base::Result<InjectedContext> from_value(const nlohmann::json& value);
};

std::optional<std::string> detect_language_hint(std::string_view prompt);
std::string detect_domain_from_prompt(std::string_view prompt);
std::string extract_target_name_from_prompt(std::string_view prompt);
std::optional<hooks::PreContextPerceptionEvent> detect_local_context_perception_intent(std::string_view prompt,
                                                                                      std::string session_id,
                                                                                      std::string working_directory);
hooks::PreContextPerceptionEvent build_pre_context_perception_from_intent(IntentDetectionResult intent,
                                                                         std::string_view prompt,
                                                                         std::string session_id,
                                                                         std::string working_directory);
// One result per non-empty group (facts, file contents, project summary, knowledge, suggestions).
std::vector<context::ContextResult> injected_context_to_results(InjectedContext injected);

// The workspace's project kind from its marker files, as a Markdown section; empty when unknown.
std::string detect_project_hint(const std::filesystem::path& workspace);

}  // namespace zelvor::core::agent
