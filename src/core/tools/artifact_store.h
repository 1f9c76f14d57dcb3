// core/tools — cutting long tool output and keeping the full text as an artifact.
// Owns: truncate_tool_output_with_artifact, merge_tool_output_artifact_metadata, ToolOutputArtifact,
//       ToolArtifact, ArtifactStore (bounded, oldest evicted) and its artifacts.json file.
// Uses: base/ only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/fields.h"

namespace zelvor::core::tools {

// Output longer than this many bytes is cut and stored as an artifact.
inline constexpr std::size_t kMaxToolOutputBytes = 102400;
inline constexpr std::uint64_t kDefaultMaxArtifacts = 256;
inline constexpr std::uint64_t kDefaultMaxArtifactBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kArtifactManifestName = "artifacts.json";

// What truncation hands back about the full output.
struct ToolOutputArtifact {
    std::string artifact_id;   // "tool-output:{safe name}:{hash:016x}"
    std::string artifact_uri;  // "zelvor://tool-output/{safe name}/{hash:016x}"
    std::uint64_t original_bytes = 0;
    std::uint64_t shown_bytes = 0;  // output bytes kept in the shown text, the note not counted

    friend bool operator==(const ToolOutputArtifact&, const ToolOutputArtifact&) = default;
};

// One stored full output.
struct ToolArtifact {
    std::string artifact_id;
    std::string artifact_uri;
    std::string tool_name;  // as called, not made safe
    std::string content;    // the complete output
    std::uint64_t original_bytes = 0;
    std::uint64_t shown_bytes = 0;

    static constexpr auto fields = base::json::fields(
        base::json::required("artifact_id", &ToolArtifact::artifact_id),
        base::json::required("artifact_uri", &ToolArtifact::artifact_uri),
        base::json::required("tool_name", &ToolArtifact::tool_name),
        base::json::required("content", &ToolArtifact::content),
        base::json::required("original_bytes", &ToolArtifact::original_bytes),
        base::json::required("shown_bytes", &ToolArtifact::shown_bytes));

    friend bool operator==(const ToolArtifact&, const ToolArtifact&) = default;
};

// The shape of artifacts.json: {"artifacts": [...oldest first]}.
struct ArtifactStoreSnapshot {
    std::vector<ToolArtifact> artifacts;

    static constexpr auto fields =
        base::json::fields(base::json::required("artifacts", &ArtifactStoreSnapshot::artifacts));
};

// Output of at most kMaxToolOutputBytes comes back unchanged with no artifact. Longer output is cut at
// a character boundary at or below the limit and a note naming the artifact URI is appended: the
// "Full output artifact", or, when the tool had already cut the output from `source_bytes` bytes,
// the artifact of what the tool kept.
std::pair<std::string, std::optional<ToolOutputArtifact>> truncate_tool_output_with_artifact(
    std::string_view tool_name, std::string_view output, std::optional<std::uint64_t> source_bytes = std::nullopt);

// The tool's metadata with an "artifact" member describing `artifact`; a metadata value that is not
// an object is kept under "previous_metadata".
nlohmann::json merge_tool_output_artifact_metadata(std::optional<nlohmann::json> metadata,
                                                   const ToolOutputArtifact& artifact);

// A bounded store of full tool outputs keyed by URI. A handle: copies share the same artifacts.
// Thread-safe.
class ArtifactStore {
public:
    static ArtifactStore with_limits(std::uint64_t max_artifacts, std::uint64_t max_bytes);

    std::uint64_t max_artifacts() const { return max_artifacts_; }
    std::uint64_t max_bytes() const { return max_bytes_; }

    // Adds or refreshes (moves to newest) the artifact under its URI, then evicts from the oldest end
    // until both limits hold; the artifact just put is not spared.
    void put(ToolArtifact artifact);
    // Copies, oldest first.
    std::vector<ToolArtifact> ordered_artifacts() const;
    // Sum of the content bytes held.
    std::uint64_t total_bytes() const;
    // Changes with every put (base::util::next_revision).
    std::uint64_t revision() const;

    // Writes `dir`/artifacts.json through a temporary file and a rename; creates `dir` if needed.
    base::Result<void> save_to_dir(const std::filesystem::path& dir) const;
    // A store with the default limits holding the file's artifacts (its newest part when the file holds
    // more). A missing file gives an empty store; a file that exists but cannot be read is an error.
    static base::Result<ArtifactStore> load_from_dir(const std::filesystem::path& dir);

private:
    struct State;
    ArtifactStore(std::shared_ptr<State> state, std::uint64_t max_artifacts, std::uint64_t max_bytes);

    std::shared_ptr<State> state_;
    std::uint64_t max_artifacts_;
    std::uint64_t max_bytes_;
};

}  // namespace zelvor::core::tools
