/*
 * Classifies a prompt by looking for fixed keywords and character ranges, and fills a perception
 * event either from those matches alone or from a harness's intent, with the matches covering
 * whatever hints are absent. Harness JSON is first decoded into typed structs, where the first bad
 * field ends the decoding with an error; decoded context then becomes scored items grouped into
 * results. Separately, a workspace's top level is listed once, matched against a table of marker
 * files and turned into a prompt section. The remembered listings are the one piece of mutable
 * state shared between calls, and a mutex guards them; the keyword and marker tables stay
 * constant.
 */
#include "core/agent/loop/context_perception.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/util/unicode.h"
#include "base/util/uuid.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;

namespace {

// A label and the phrases that select it. The views point at string literals, so a returned label
// stays valid for the life of the program.
struct KeywordRow {
    std::string_view name;
    std::vector<std::string_view> keywords;
};

// Row order is the priority: "explain where is main" holds phrases of both "locate" and
// "understand" and gives "locate". Keywords must be lower case because they are sought in a
// lowered prompt. The spaces in " vs " keep it from matching inside a longer word.
const std::vector<KeywordRow>& intent_rows() {
    static const std::vector<KeywordRow> rows = {
        {"locate", {"where is", "where are", "find the file", "find all", "find files", "who wrote", "locate",
                    "search for", "look for", "search"}},
        {"understand", {"how does", "what does", "explain", "understand", "what is this", "how does this work"}},
        {"retrieve", {"remember", "earlier", "before", "previously", "last time", "past", "previous"}},
        {"explore", {"how is organized", "project structure", "what files", "show me the structure", "explore"}},
        {"reason", {"why did", "why is", "cause", "reason", "what happened", "why does"}},
        {"validate", {"is this correct", "verify", "validate", "check if", "debug"}},
        {"compare", {"difference between", "compare", "versus", " vs ", "different from"}},
        {"track", {"status", "progress", "how far", "history", "what's the current"}},
    };
    return rows;
}

// Earlier rows win here too: "the test file" gives "file", since that row stands before "test".
const std::vector<KeywordRow>& target_type_rows() {
    static const std::vector<KeywordRow> rows = {
        {"function", {"function", "method"}}, {"file", {"file", "config"}}, {"entity", {"class"}},
        {"module", {"module", "package"}},   {"test", {"test"}},
    };
    return rows;
}

// The "javascript" row must stay above "java": the word javascript contains java, so the reverse
// order would label such prompts "java".
const std::vector<KeywordRow>& domain_rows() {
    static const std::vector<KeywordRow> rows = {
        {"rust", {"rust", "cargo", ".rs"}},
        {"javascript", {"javascript", "typescript", "node", ".js", ".ts"}},
        {"python", {"python", ".py"}},
        {"go", {"go", ".go"}},
        {"java", {"java", ".java"}},
        {"docker", {"docker", "container"}},
        {"kubernetes", {"kubernetes", "k8s"}},
        {"database", {"sql", "database", "postgres", "mysql"}},
        {"api", {"api", "rest", "grpc"}},
        {"security", {"auth", "login", "password", "token"}},
        {"testing", {"test", "spec", "mock"}},
    };
    return rows;
}

// Takes the first row with a keyword found anywhere in `lower`, as a substring and not as a whole
// word, so "tests" matches "test". The caller must lower the text beforehand; nullopt lets each
// caller pick its own fallback.
std::optional<std::string_view> first_row(const std::vector<KeywordRow>& rows, std::string_view lower) {
    for (const auto& row : rows) {
        for (auto keyword : row.keywords) {
            if (lower.find(keyword) != std::string_view::npos) return row.name;
        }
    }
    return std::nullopt;
}

// Decodes one UTF-8 code point at `i`, advancing it; invalid bytes count as one unit each.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Number of bytes that follow the lead byte, read from its high bits: 0xE4 >> 4 is 0xE, so two
    // more follow. A byte that cannot start a sequence gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // Testing `extra <= 0` first keeps -1 out of the unsigned sum. The second test catches a
    // sequence cut off by the end of the text, which would otherwise be read past its end.
    if (extra <= 0 || i + extra >= text.size()) {
        ++i;
        return extra == 0 ? c : 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // following bytes. For E4 B8 AD, 0xE4 gives 4, then 0xB8 makes it 0x138 and 0xAD makes it
    // 0x4E2D.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += extra + 1;
    return cp;
}

// Both bounds are inclusive. Each decoding step advances by at least one byte, so the loop ends on
// malformed text too; the 0xFFFD given for a bad byte lies outside the ranges asked for below.
bool any_in_range(std::string_view text, char32_t low, char32_t high) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        if (cp >= low && cp <= high) return true;
    }
    return false;
}

// Text between the first two occurrences of `quote`. Two adjacent quotes give an empty string,
// which is a result, unlike the nullopt for a missing pair.
std::optional<std::string> between(std::string_view text, char quote) {
    auto first = text.find(quote);
    if (first == std::string_view::npos) return std::nullopt;
    auto second = text.find(quote, first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(first + 1, second - first - 1));
}

Error read_error(std::string message) { return Error(std::move(message), base::ErrorKind::invalid_input); }

// A null value is a type error here, not a missing field; the optional readers below treat null as
// unset.
Result<std::string> read_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return read_error(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return read_error(fmt::format("invalid type: expected a string for `{}`", key));
    return it->get<std::string>();
}

// Integers are accepted as well, so a confidence written as 1 reads as 1.0.
Result<float> read_float(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return read_error(fmt::format("missing field `{}`", key));
    if (!it->is_number()) return read_error(fmt::format("invalid type: expected a number for `{}`", key));
    return it->get<float>();
}

// An absent key and an explicit null both give an unset optional inside a successful Result; a
// value of another type is an error.
Result<std::optional<std::string>> read_optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return read_error(fmt::format("invalid type: expected a string for `{}`", key));
    return std::optional<std::string>(it->get<std::string>());
}

// An empty array gives a set but empty list, distinct from the unset one for an absent or null
// key. A single entry that is not a string fails the whole list.
Result<std::optional<std::vector<std::string>>> read_optional_texts(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::vector<std::string>>();
    if (!it->is_array()) return read_error(fmt::format("invalid type: expected a sequence for `{}`", key));
    std::vector<std::string> out;
    for (const auto& entry : *it) {
        if (!entry.is_string()) return read_error(fmt::format("invalid type: expected a string in `{}`", key));
        out.push_back(entry.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// The array form: the fields in declared order.
nlohmann::json as_object(const nlohmann::json& value, const std::vector<const char*>& names) {
    // Other kinds of value pass through unchanged, so the caller's is_object check still rejects a
    // bare string or number.
    if (!value.is_array()) return value;
    nlohmann::json object = nlohmann::json::object();
    // Surplus elements are dropped and absent ones leave their key out, which the field readers
    // then report. A fact given as ["a", "b"] becomes content and source, and fails on the missing
    // `confidence`.
    for (std::size_t i = 0; i < value.size() && i < names.size(); ++i) object[names[i]] = value[i];
    return object;
}

context::ContextItem harness_item(std::string content, std::string source, std::string provenance, float priority,
                                  float trust, float freshness, float relevance) {
    // Estimates one token per four bytes, with a floor of 1: 10 bytes count as 2 tokens, 3 bytes
    // as 1. This has to come before `content` is moved into the item below.
    const std::uint64_t tokens = std::max<std::uint64_t>(1, content.size() / 4);
    context::ContextItem item =
        context::ContextItem(base::util::new_uuid_v4(), context::ContextType::resource, std::move(content))
            .with_source(std::move(source))
            .with_provenance(std::move(provenance))
            .with_priority(priority)
            .with_trust(trust)
            .with_freshness(freshness)
            .with_relevance(relevance);
    item.token_count = tokens;
    return item;
}

// Gives nullopt for an empty group, so that a group without items adds no result to the list.
std::optional<context::ContextResult> ahp_context_result(std::vector<context::ContextItem> items) {
    if (items.empty()) return std::nullopt;
    context::ContextResult result("ahp_harness");
    for (auto& item : items) result.add_item(std::move(item));
    return result;
}

}  // namespace

// Accepts an object or an array of exactly three elements. ["locate", 0.9, null] decodes to an
// intent without hints, while ["locate", 0.9] fails on its length before any field is read.
Result<IntentDetectionResult> IntentDetectionResult::from_value(const nlohmann::json& raw) {
    if (raw.is_array() && raw.size() != 3) {
        return read_error(fmt::format("invalid length {}, expected {}", raw.size(),
                                      raw.size() < 3 ? "struct IntentDetectionResult with 3 elements"
                                                     : "fewer elements in array"));
    }
    nlohmann::json value = as_object(raw, {"detected_intent", "confidence", "target_hints"});
    if (!value.is_object()) return read_error("invalid type: expected struct IntentDetectionResult");
    IntentDetectionResult result;
    auto intent = read_text(value, "detected_intent");
    if (!intent) return std::move(intent).error();
    result.detected_intent = std::move(*intent);
    auto confidence = read_float(value, "confidence");
    if (!confidence) return std::move(confidence).error();
    result.confidence = *confidence;
    auto hints_it = value.find("target_hints");
    if (hints_it != value.end() && !hints_it->is_null()) {
        // The nested array form is just as strict: all three positions must be present, with null
        // marking a hint that is not given.
        if (hints_it->is_array() && hints_it->size() != 3) {
            return read_error(fmt::format("invalid length {}, expected {}", hints_it->size(),
                                          hints_it->size() < 3 ? "struct TargetHints with 3 elements"
                                                               : "fewer elements in array"));
        }
        nlohmann::json hints = as_object(*hints_it, {"target_type", "target_name", "domain"});
        if (!hints.is_object()) return read_error("invalid type: expected struct TargetHints");
        TargetHints out;
        auto type = read_optional_text(hints, "target_type");
        if (!type) return std::move(type).error();
        auto name = read_optional_text(hints, "target_name");
        if (!name) return std::move(name).error();
        auto domain = read_optional_text(hints, "domain");
        if (!domain) return std::move(domain).error();
        out.target_type = std::move(*type);
        out.target_name = std::move(*name);
        out.domain = std::move(*domain);
        result.target_hints = std::move(out);
    }
    return result;
}

// Only `facts` is required, and it may be empty. Decoding is all or nothing: one malformed fact,
// snippet or summary returns an error and discards the groups already read.
Result<InjectedContext> InjectedContext::from_value(const nlohmann::json& raw) {
    // No length check applies to the array form here. A shorter array leaves the later groups
    // unset, so [[]] decodes to no facts and nothing else.
    nlohmann::json value =
        as_object(raw, {"facts", "file_contents", "project_summary", "knowledge", "suggestions"});
    if (!value.is_object()) return read_error("invalid type: expected struct InjectedContext");
    InjectedContext injected;
    auto facts = value.find("facts");
    if (facts == value.end()) return read_error("missing field `facts`");
    if (!facts->is_array()) return read_error("invalid type: expected a sequence for `facts`");
    for (const auto& raw_fact : *facts) {
        nlohmann::json fact = as_object(raw_fact, {"content", "source", "confidence"});
        if (!fact.is_object()) return read_error("invalid type: expected struct Fact");
        auto content = read_text(fact, "content");
        if (!content) return std::move(content).error();
        auto source = read_text(fact, "source");
        if (!source) return std::move(source).error();
        auto confidence = read_float(fact, "confidence");
        if (!confidence) return std::move(confidence).error();
        injected.facts.push_back(Fact{std::move(*content), std::move(*source), *confidence});
    }
    auto files = value.find("file_contents");
    // Null counts as absent. An empty array sets an empty list, which later yields no result
    // either.
    if (files != value.end() && !files->is_null()) {
        if (!files->is_array()) return read_error("invalid type: expected a sequence for `file_contents`");
        std::vector<FileContentSnippet> snippets;
        for (const auto& raw_snippet : *files) {
            nlohmann::json snippet = as_object(raw_snippet, {"path", "snippet", "relevance_score"});
            if (!snippet.is_object()) return read_error("invalid type: expected struct FileContentSnippet");
            auto path = read_text(snippet, "path");
            if (!path) return std::move(path).error();
            auto text = read_text(snippet, "snippet");
            if (!text) return std::move(text).error();
            auto score = read_float(snippet, "relevance_score");
            if (!score) return std::move(score).error();
            snippets.push_back(FileContentSnippet{std::move(*path), std::move(*text), *score});
        }
        injected.file_contents = std::move(snippets);
    }
    auto summary_it = value.find("project_summary");
    // The summary as a whole is optional, but once present it must carry `project_name` and
    // `structure_description`; its language and key files may stay unset.
    if (summary_it != value.end() && !summary_it->is_null()) {
        nlohmann::json summary =
            as_object(*summary_it, {"project_name", "language", "key_files", "structure_description"});
        if (!summary.is_object()) return read_error("invalid type: expected struct ProjectSummary");
        ProjectSummary out;
        auto name = read_text(summary, "project_name");
        if (!name) return std::move(name).error();
        auto language = read_optional_text(summary, "language");
        if (!language) return std::move(language).error();
        auto key_files = read_optional_texts(summary, "key_files");
        if (!key_files) return std::move(key_files).error();
        auto structure = read_text(summary, "structure_description");
        if (!structure) return std::move(structure).error();
        out.project_name = std::move(*name);
        out.language = std::move(*language);
        out.key_files = std::move(*key_files);
        out.structure_description = std::move(*structure);
        injected.project_summary = std::move(out);
    }
    auto knowledge = read_optional_texts(value, "knowledge");
    if (!knowledge) return std::move(knowledge).error();
    injected.knowledge = std::move(*knowledge);
    auto suggestions = read_optional_texts(value, "suggestions");
    if (!suggestions) return std::move(suggestions).error();
    injected.suggestions = std::move(*suggestions);
    return injected;
}

// One character from a range is enough, wherever it stands, and the ranges are tried in this order
// over the whole prompt. Text in none of these scripts, such as plain English, gives nullopt.
std::optional<std::string> detect_language_hint(std::string_view prompt) {
    if (any_in_range(prompt, 0x4E00, 0x9FFF)) return "zh";
    if (any_in_range(prompt, 0x3040, 0x30FF)) return "ja";
    if (any_in_range(prompt, 0xAC00, 0xD7AF)) return "ko";
    if (any_in_range(prompt, 0x0600, 0x06FF)) return "ar";
    if (any_in_range(prompt, 0x0400, 0x04FF)) return "ru";
    return std::nullopt;
}

// Lowers the prompt for the keyword match, so "Fix the TypeScript build" gives "javascript";
// without a match the domain is "general".
std::string detect_domain_from_prompt(std::string_view prompt) {
    std::string lower = base::util::to_lower(prompt);
    return std::string(first_row(domain_rows(), lower).value_or("general"));
}

// Prefers quoted text, then falls back to the first word that looks specific enough. An empty
// string means that no name was found.
std::string extract_target_name_from_prompt(std::string_view prompt) {
    // The kind of quote outranks its position: for open 'a' and "b" the result is b, because the
    // whole prompt is searched for double quotes first.
    for (char quote : {'"', '\'', '`'}) {
        if (auto name = between(prompt, quote)) return *name;
    }
    std::vector<std::string_view> words = base::util::split_white_space(prompt);
    // One or two unquoted words are taken as too little to single out a name.
    if (words.size() < 3) return std::string();
    for (auto word : words) {
        // Length is counted in bytes and the word keeps its case. In "where is the parser
        // defined", "where" is excluded by name, "is" and "the" by length, and "parser" is
        // returned.
        if (word.size() > 3 && word != "what" && word != "find" && word != "where") return std::string(word);
    }
    return std::string();
}

// Builds an event from the prompt alone. "where is the parser defined" gives intent "locate",
// target type "unknown", name "parser" and domain "general".
std::optional<hooks::PreContextPerceptionEvent> detect_local_context_perception_intent(std::string_view prompt,
                                                                                      std::string session_id,
                                                                                      std::string working_directory) {
    std::string lower = base::util::to_lower(prompt);
    std::string_view target_type = first_row(target_type_rows(), lower).value_or("unknown");
    auto intent = first_row(intent_rows(), lower);
    // An intent keyword is the one condition for an event; a recognised target type without it
    // still gives nullopt.
    if (!intent) return std::nullopt;
    hooks::PreContextPerceptionEvent event;
    event.session_id = std::move(session_id);
    event.intent = std::string(*intent);
    event.target_type = std::string(target_type);
    // Passes the original prompt and not `lower`, so that a name keeps its letter case.
    event.target_name = extract_target_name_from_prompt(prompt);
    event.domain = detect_domain_from_prompt(prompt);
    event.query = std::string(prompt);
    event.working_directory = std::move(working_directory);
    event.urgency = "normal";
    return event;
}

// Combines a harness's intent with local detection, hint by hint: a hint that is set wins, and an
// unset one is filled on its own. The confidence is not looked at, so a caller that wants a
// threshold must apply it beforehand.
hooks::PreContextPerceptionEvent build_pre_context_perception_from_intent(IntentDetectionResult intent,
                                                                         std::string_view prompt,
                                                                         std::string session_id,
                                                                         std::string working_directory) {
    hooks::PreContextPerceptionEvent event;
    event.session_id = std::move(session_id);
    event.intent = std::move(intent.detected_intent);
    const TargetHints hints = intent.target_hints.value_or(TargetHints{});
    event.target_type = hints.target_type.value_or("unknown");
    // Tests whether the hint is set, not whether it has text: an empty name from the harness is
    // kept and stops the search in the prompt.
    event.target_name = hints.target_name ? *hints.target_name : extract_target_name_from_prompt(prompt);
    event.domain = hints.domain ? *hints.domain : detect_domain_from_prompt(prompt);
    event.query = std::string(prompt);
    event.working_directory = std::move(working_directory);
    event.urgency = "normal";
    return event;
}

// Consumes `injected`, moving most texts into the items. Results come out in the order of the
// blocks below. The four numbers given to harness_item are priority, trust, freshness and
// relevance; the fixed priorities run from 0.8 for file snippets down to 0.45 for suggestions.
std::vector<context::ContextResult> injected_context_to_results(InjectedContext injected) {
    std::vector<context::ContextResult> results;
    auto push = [&](std::vector<context::ContextItem> items) {
        if (auto result = ahp_context_result(std::move(items))) results.push_back(std::move(*result));
    };
    {
        std::vector<context::ContextItem> items;
        for (auto& fact : injected.facts) {
            // The harness's confidence in a fact serves twice, as its trust and as its relevance.
            items.push_back(harness_item(std::move(fact.content), std::move(fact.source), "ahp_fact", 0.75f,
                                         fact.confidence, 0.85f, fact.confidence));
        }
        push(std::move(items));
    }
    if (injected.file_contents) {
        std::vector<context::ContextItem> items;
        for (auto& snippet : *injected.file_contents) {
            // The path becomes the item's source, and the harness's own score its relevance.
            items.push_back(harness_item(std::move(snippet.snippet), std::move(snippet.path), "ahp_file_snippet",
                                         0.8f, 0.8f, 0.8f, snippet.relevance_score));
        }
        push(std::move(items));
    }
    if (injected.project_summary) {
        const ProjectSummary& summary = *injected.project_summary;
        // The whole summary becomes one item. Language and key files add a line each when given,
        // so no line with a label but no value appears.
        std::string text = fmt::format("Project: {}\n{}", summary.project_name, summary.structure_description);
        if (summary.language) text += fmt::format("\nLanguage: {}", *summary.language);
        if (summary.key_files && !summary.key_files->empty()) {
            text += fmt::format("\nKey files: {}", fmt::join(*summary.key_files, ", "));
        }
        std::vector<context::ContextItem> items;
        items.push_back(harness_item(std::move(text), "ahp://project-summary", "ahp_project_summary", 0.7f, 0.75f,
                                     0.8f, 0.9f));
        push(std::move(items));
    }
    if (injected.knowledge) {
        std::vector<context::ContextItem> items;
        for (auto& text : *injected.knowledge) {
            items.push_back(harness_item(std::move(text), "ahp://knowledge", "ahp_knowledge", 0.55f, 0.65f, 0.6f, 0.8f));
        }
        push(std::move(items));
    }
    // The emptiness test is needed here because the list is joined into a single item: without it,
    // an empty list would yield an item holding just the heading, which `push` would not drop.
    if (injected.suggestions && !injected.suggestions->empty()) {
        // Suggestions "a" and "b" become the heading followed by the lines "- a" and "- b"; the
        // heading ends with the first dash, and the separator supplies the others.
        std::string text = fmt::format("Harness suggestions:\n- {}", fmt::join(*injected.suggestions, "\n- "));
        std::vector<context::ContextItem> items;
        items.push_back(harness_item(std::move(text), "ahp://suggestions", "ahp_suggestions", 0.45f, 0.6f, 0.8f, 0.7f));
        push(std::move(items));
    }
    return results;
}

namespace {

// Kept apart from the marker table because these projects are recognised by a file name's ending,
// not by an exact name.
constexpr std::string_view kDotnetLabel = "C# / .NET";
constexpr std::string_view kDotnetAdvice =
    "Use `dotnet build`, `dotnet test`, and `dotnet run`. Follow C# coding conventions and async/await patterns.";

// Each row holds a file name, a label and advice. Row order is the priority: a workspace with both
// Cargo.toml and package.json is reported as Rust, and the Makefile comes last, behind the more
// specific markers. TopLevel::seen uses the same indexes.
constexpr std::array<std::array<std::string_view, 3>, 11> kProjectMarkers = {{
    {"Cargo.toml", "Rust",
     "Use `cargo build`, `cargo test`, `cargo clippy`, and `cargo fmt`. Prefer `anyhow` / `thiserror` for error "
     "handling. Follow the Microsoft Rust Guidelines (no panics in library code, async-first with Tokio)."},
    {"package.json", "Node.js / TypeScript",
     "Check `package.json` for the package manager (npm/yarn/pnpm/bun) and available scripts. Prefer TypeScript "
     "with strict mode. Use ESM imports unless the project is CommonJS."},
    {"pyproject.toml", "Python",
     "Use the package manager declared in `pyproject.toml` (uv, poetry, hatch, etc.). Prefer type hints and "
     "async/await for I/O."},
    {"setup.py", "Python", "Legacy Python project. Prefer type hints and async/await for I/O."},
    {"requirements.txt", "Python",
     "Python project with pip-style dependencies. Prefer type hints and async/await for I/O."},
    {"go.mod", "Go",
     "Use `go build ./...` and `go test ./...`. Follow standard Go project layout. Use `gofmt` for formatting."},
    {"pom.xml", "Java / Maven",
     "Use `mvn compile`, `mvn test`, `mvn package`. Follow standard Maven project structure."},
    {"build.gradle", "Java / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Follow standard Gradle project structure."},
    {"build.gradle.kts", "Kotlin / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Prefer Kotlin coroutines for async work."},
    {"CMakeLists.txt", "C / C++",
     "Use `cmake -B build && cmake --build build`. Check for `compile_commands.json` for IDE tooling."},
    {"Makefile", "C / C++ (or generic)",
     "Use `make` or `make <target>`. Check available targets with `make help` or by reading the Makefile."},
}};

// What one listing of the top level tells about each marker: a marker listed as a file or directory
// exists, one not listed at all does not. A listed symbolic link (it counts when its target exists)
// and a name listed in another letter case (a case-insensitive file system finds it) are asked about
// by path.
enum class Seen { no, yes, ask };

struct TopLevel {
    bool dotnet = false;  // a .csproj or .sln is listed: that decides
    // Starts out as Seen::no throughout, since that enumerator is zero.
    std::array<Seen, kProjectMarkers.size()> seen{};
};

// Folds ASCII letters only, independent of the locale. The size test must come first, because
// std::equal reads as many characters from `b` as `a` has.
bool same_letters(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// nullopt when the directory cannot be listed whole.
std::optional<TopLevel> list_top_level(const std::filesystem::path& workspace) {
    TopLevel top;
    std::error_code ec;
    std::filesystem::directory_iterator it(workspace, ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string name = it->path().filename().string();
        // Stops the listing early and leaves `seen` incomplete, so a reader of the result must
        // check `dotnet` before the markers.
        if (name.ends_with(".csproj") || name.ends_with(".sln")) {
            top.dotnet = true;
            return top;
        }
        for (std::size_t i = 0; i < kProjectMarkers.size(); ++i) {
            const std::string_view marker = kProjectMarkers[i][0];
            if (name == marker) {
                std::error_code type_ec;
                const bool link = it->is_symlink(type_ec);
                // A link's target can appear or vanish without changing this directory's times, so
                // the answer is left to a check by path on each call and is not remembered. A
                // failed type query is treated the same way.
                top.seen[i] = (link || type_ec) ? Seen::ask : Seen::yes;
            } else if (top.seen[i] == Seen::no && same_letters(name, marker)) {
                // Raises a marker from `no` but leaves a `yes` alone, so an exact match holds
                // whichever of "makefile" and "Makefile" is listed first.
                top.seen[i] = Seen::ask;
            }
        }
    }
    // A failed increment makes the iterator equal to the end, so the loop can finish with `ec`
    // set. Returning the partial listing would make unread markers look absent.
    if (ec) return std::nullopt;
    return top;
}

// The last listing of each workspace, kept while the directory's modification time says its entries
// are the same: a run reads the top level once per run, and most runs of a session find it unchanged.
// A listing is kept only when that time was well in the past when the listing began, so that an entry
// added or removed in the same tick of the file system's clock still gives the directory a new time.
class TopLevelMemory {
public:
    static constexpr auto kSettled = std::chrono::seconds(1);
    // Bounds the memory of a process that visits many workspaces.
    static constexpr std::size_t kMaxWorkspaces = 32;

    // `st` must be a fresh stat of `path`. A mismatch also drops the stale entry. The listing is
    // returned as a copy, so nothing refers into the map once the lock is released.
    std::optional<TopLevel> get(const std::string& path, const struct stat& st) {
        std::lock_guard lock(mutex_);
        auto it = kept_.find(path);
        if (it == kept_.end()) return std::nullopt;
        if (!same_directory(it->second.st, st)) {
            kept_.erase(it);
            return std::nullopt;
        }
        return it->second.top;
    }

    // `st` and `listed_at` must both be taken before the listing starts; a change made while it
    // runs then shows as a difference at the next get().
    void keep(const std::string& path, const struct stat& st, const TopLevel& top,
              std::chrono::system_clock::time_point listed_at) {
        const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        // With a directory modified at second 100.0, a listing begun at 100.4 is not kept (101.0 >
        // 100.4), but one begun at 101.5 is. A modification time in the future is refused too.
        if (modified + kSettled > listed_at.time_since_epoch()) return;
        std::lock_guard lock(mutex_);
        // Makes room by dropping the first path in sorted order, not the oldest; a dropped
        // workspace is simply listed again. Replacing a path already held needs no room.
        if (kept_.size() >= kMaxWorkspaces && !kept_.contains(path)) kept_.erase(kept_.begin());
        kept_.insert_or_assign(path, Kept{st, top});
    }

private:
    struct Kept {
        struct stat st;
        TopLevel top;
    };

    // Device and inode tell when another directory has taken over the path. The change time
    // catches a modification time that was set back by hand; a mere permission change also alters
    // it and costs one more listing.
    static bool same_directory(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
               a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    std::mutex mutex_;
    // Keyed by the path as written, so two spellings of one directory have separate entries.
    // Guarded by `mutex_`.
    std::map<std::string, Kept> kept_;
};

TopLevelMemory& top_level_memory() {
    static auto* memory = new TopLevelMemory;  // never destroyed: runs may end during exit
    return *memory;
}

// The listing of `workspace`, from memory when the directory is unchanged since it was last listed.
std::optional<TopLevel> top_level(const std::filesystem::path& workspace) {
    const std::string path = workspace.string();
    struct stat st {};
    // A path that cannot be queried or is not a directory bypasses the memory, as there is no
    // usable time to compare later.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return list_top_level(workspace);
    if (std::optional<TopLevel> kept = top_level_memory().get(path, st)) return kept;
    // Read after the stat and before the listing, as keep() requires; a clock read afterwards
    // could make a directory changed during the listing look settled.
    const auto listed_at = std::chrono::system_clock::now();
    std::optional<TopLevel> top = list_top_level(workspace);
    // Failed listings are not remembered, so the next call tries again.
    if (top) top_level_memory().keep(path, st, *top, listed_at);
    return top;
}

}  // namespace

// Goes through the markers in table order and returns at the first one that exists. With no
// listing at all, every marker up to that point is checked by path instead, and the .NET test,
// which needs the names, is passed over.
std::string detect_project_hint(const std::filesystem::path& workspace) {
    auto hint = [](std::string_view label, std::string_view advice) {
        return fmt::format("## Project Context\n\nThis is a **{}** project. {}", label, advice);
    };
    const std::optional<TopLevel> top = top_level(workspace);
    if (top && top->dotnet) return hint(kDotnetLabel, kDotnetAdvice);
    for (std::size_t i = 0; i < kProjectMarkers.size(); ++i) {
        const auto& [marker, label, advice] = kProjectMarkers[i];
        if (top && top->seen[i] == Seen::no) continue;
        if (top && top->seen[i] == Seen::yes) return hint(label, advice);
        std::error_code exists_ec;
        // Reached for markers left at `ask` or when the listing failed. The error_code overload
        // reports false instead of throwing, so a dangling link or an unreadable path moves on to
        // the next marker.
        if (std::filesystem::exists(workspace / marker, exists_ec)) return hint(label, advice);
    }
    return std::string();
}

}  // namespace zelvor::core::agent
