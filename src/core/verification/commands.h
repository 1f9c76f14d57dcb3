// core/verification — command-backed checks and per-project presets. See verification.h.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"
#include "core/verification/verification.h"

namespace zelvor::core::verification {

struct VerificationCommand {
    std::string id;
    std::string kind;
    std::string description;
    std::string command;  // a shell command line, run in the workspace
    bool required = false;
    std::optional<std::uint64_t> timeout_ms;

    static constexpr auto fields = base::json::fields(
        base::json::required("id", &VerificationCommand::id),
        base::json::required("kind", &VerificationCommand::kind),
        base::json::required("description", &VerificationCommand::description),
        base::json::required("command", &VerificationCommand::command),
        base::json::with_default("required", &VerificationCommand::required),
        base::json::optional("timeout_ms", &VerificationCommand::timeout_ms).with_default());

    static VerificationCommand make_required(std::string id, std::string kind, std::string description,
                                             std::string command);

    // The check of a command that has not run: "needs_review", suggesting bash.
    VerificationCheck to_check() const;
    // The check of a command that ran (exit code, its result's metadata) or could not start (error).
    VerificationCheck check_from_execution(std::int32_t exit_code, const nlohmann::json* metadata,
                                           const std::optional<std::string>& error) const;

    friend bool operator==(const VerificationCommand&, const VerificationCommand&) = default;
};

struct VerificationPreset {
    std::string id;
    std::string project_kind;
    std::string description;
    std::vector<VerificationCommand> commands;

    static constexpr auto fields = base::json::fields(
        base::json::required("id", &VerificationPreset::id),
        base::json::required("project_kind", &VerificationPreset::project_kind),
        base::json::required("description", &VerificationPreset::description),
        base::json::required("commands", &VerificationPreset::commands));
};

// The presets a workspace's marker files suggest, in the order rust, node, python, go. Never fails:
// a marker that cannot be examined counts as absent.
std::vector<VerificationPreset> verification_presets_for_workspace(const std::filesystem::path& workspace);
std::optional<VerificationPreset> node_verification_preset(const std::filesystem::path& workspace);

}  // namespace zelvor::core::verification
