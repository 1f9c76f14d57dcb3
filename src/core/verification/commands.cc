/*
 * Finds the checks a workspace's marker files call for and turns the outcome of a command into a
 * verification check. Presets hold shell command lines only; nothing here runs them. Each call
 * probes the file system afresh and keeps no state between calls, and a file that is missing or
 * cannot be used leads to fewer commands rather than an error. A command starts as an unrun check,
 * and the check after execution is built on top of that one, so both carry the same id, kind and
 * required flag.
 */
#include "core/verification/commands.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "base/util/utf8.h"

namespace zelvor::core::verification {
namespace {

namespace fs = std::filesystem;

// The error_code overload returns false instead of throwing, so a path that cannot be examined is
// treated as missing. Links are followed: a link to a regular file counts.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The whole file as UTF-8 text; nothing when missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
    // Refusing other kinds of file first matters for a named pipe, where opening could block until
    // a writer appears.
    if (!is_file(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    // Inserting an empty file sets failbit on buf, which is not tested, so an empty file comes out
    // as empty text and not as nothing.
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(buf).str();
    if (!base::util::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool text_contains(const std::optional<std::string>& text, std::string_view needle) {
    return text && text->find(needle) != std::string::npos;
}

VerificationCommand command(std::string id, std::string kind, std::string description, std::string line,
                            bool required) {
    auto c = VerificationCommand::make_required(std::move(id), std::move(kind), std::move(description), std::move(line));
    c.required = required;
    return c;
}

// A package manager name goes into a shell command line, so only plain names are taken from the
// workspace's package.json; anything else is ignored and the lock files decide.
bool plain_manager_name(std::string_view name) {
    // A leading dash would make the name look like an option on the command line.
    if (name.empty() || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // Explicit ASCII ranges keep the answer independent of the locale. Spaces, quotes, slashes
        // and shell operators all fall outside them.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

}  // namespace

VerificationCommand VerificationCommand::make_required(std::string id, std::string kind, std::string description,
                                                       std::string command) {
    VerificationCommand c;
    c.id = std::move(id);
    c.kind = std::move(kind);
    c.description = std::move(description);
    c.command = std::move(command);
    c.required = true;
    return c;
}

VerificationCheck VerificationCommand::to_check() const {
    VerificationCheck check;
    check.id = id;
    check.kind = kind;
    check.description = description;
    check.status = VerificationStatus::needs_review;
    check.required = required;
    check.suggested_tools = {"bash"};
    return check;
}

// A reported error outranks the exit code: exit code 0 with an error is still failed, and the risk
// text then tells of the error alone. Null metadata leaves the evidence as to_check made it.
VerificationCheck VerificationCommand::check_from_execution(std::int32_t exit_code, const nlohmann::json* metadata,
                                                            const std::optional<std::string>& error) const {
    VerificationCheck check = to_check();
    check.status = (exit_code != 0 || error) ? VerificationStatus::failed : VerificationStatus::passed;
    if (metadata != nullptr) {
        std::vector<std::string> uris;
        collect_artifact_uris(*metadata, uris);
        // The collector keeps repeats, and std::unique drops only neighbouring ones, so the sort
        // has to come first.
        std::sort(uris.begin(), uris.end());
        uris.erase(std::unique(uris.begin(), uris.end()), uris.end());
        check.evidence_uris = std::move(uris);
    }
    if (error) {
        check.residual_risk = "verification command could not run: " + *error;
    } else if (exit_code != 0) {
        check.residual_risk = "verification command exited with code " + std::to_string(exit_code) + ": " + command;
    }
    return check;
}

// Nothing comes back unless package.json is a JSON object whose "scripts" object has at least one
// of the three known script names.
std::optional<VerificationPreset> node_verification_preset(const fs::path& workspace) {
    auto text = read_text(workspace / "package.json");
    if (!text) return std::nullopt;
    nlohmann::json package;
    try {
        package = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!package.is_object()) return std::nullopt;
    auto scripts = package.find("scripts");
    if (scripts == package.end() || !scripts->is_object()) return std::nullopt;

    std::string manager;
    if (auto pm = package.find("packageManager"); pm != package.end() && pm->is_string()) {
        const auto& value = pm->get_ref<const std::string&>();
        auto at = value.find('@');
        if (at != std::string::npos && plain_manager_name(std::string_view(value).substr(0, at))) {
            manager = value.substr(0, at);
        }
    }
    if (manager.empty()) {
        // The order settles which manager wins when several lock files exist; with none of them,
        // npm is used.
        if (is_file(workspace / "pnpm-lock.yaml")) manager = "pnpm";
        else if (is_file(workspace / "yarn.lock")) manager = "yarn";
        else if (is_file(workspace / "bun.lockb") || is_file(workspace / "bun.lock")) manager = "bun";
        else manager = "npm";
    }
    // Captures manager by reference, so the choice above must be finished before the first call.
    // For "lint" it gives "npm run lint", "yarn lint" or "bun run lint". Bun needs "run" because
    // "bun test" starts its own test runner instead of the script.
    auto line = [&](const std::string& script) {
        if (manager == "npm") return script == "test" ? std::string("npm test") : "npm run " + script;
        if (manager == "bun") return "bun run " + script;
        if (manager == "pnpm" || manager == "yarn") return manager + " " + script;
        return manager + " run " + script;
    };
    struct Row {
        const char* key;
        const char* kind;
        const char* description;
        bool required;
    };
    static constexpr Row rows[] = {
        {"test", "test", "Run JavaScript tests", true},
        {"typecheck", "type_check", "Run JavaScript type checks", false},
        {"lint", "lint", "Run JavaScript lint checks", false},
    };
    std::vector<VerificationCommand> commands;
    for (const auto& row : rows) {
        // Only the presence of the key counts; the script's value is not looked at.
        if (!scripts->contains(row.key)) continue;
        commands.push_back(command(std::string("node:") + row.key, row.kind, row.description, line(row.key), row.required));
    }
    if (commands.empty()) return std::nullopt;
    return VerificationPreset{"node-default", "node", "Node.js package verification", std::move(commands)};
}

// The markers are tested independently, so a workspace with both Cargo.toml and go.mod gets both
// presets. The order of the blocks is the order of the result.
std::vector<VerificationPreset> verification_presets_for_workspace(const fs::path& workspace) {
    std::vector<VerificationPreset> presets;
    if (is_file(workspace / "Cargo.toml")) {
        presets.push_back(VerificationPreset{
            "rust-default",
            "rust",
            "Rust cargo verification",
            {command("rust:fmt", "format", "Check Rust formatting", "cargo fmt -- --check", true),
             command("rust:check", "type_check", "Run Rust type checking", "cargo check", true),
             command("rust:test", "test", "Run Rust tests", "cargo test", true),
             command("rust:clippy", "lint", "Run Rust clippy lints", "cargo clippy -- -D warnings", false)}});
    }
    if (is_file(workspace / "package.json")) {
        if (auto node = node_verification_preset(workspace)) presets.push_back(std::move(*node));
    }
    const bool has_pyproject = is_file(workspace / "pyproject.toml");
    const bool has_pytest_ini = is_file(workspace / "pytest.ini");
    if (has_pyproject || has_pytest_ini) {
        // With only pytest.ini present this yields nothing, and the text searches below are then
        // false.
        auto pyproject = read_text(workspace / "pyproject.toml");
        std::vector<VerificationCommand> commands;
        // The needles leave out the closing bracket so that subtables match too, such as
        // "[tool.pytest.ini_options]". This is a plain substring search, not a TOML parse. A tests
        // directory counts only once one of the two Python markers was found.
        if (is_dir(workspace / "tests") || text_contains(pyproject, "[tool.pytest") || has_pytest_ini) {
            commands.push_back(command("python:test", "test", "Run Python tests", "python -m pytest", true));
        }
        if (is_file(workspace / "ruff.toml") || is_file(workspace / ".ruff.toml") || text_contains(pyproject, "[tool.ruff")) {
            commands.push_back(command("python:ruff", "lint", "Run Ruff lint checks", "python -m ruff check .", false));
        }
        if (is_file(workspace / "mypy.ini") || is_file(workspace / ".mypy.ini") || text_contains(pyproject, "[tool.mypy")) {
            commands.push_back(command("python:mypy", "type_check", "Run mypy type checking", "python -m mypy .", false));
        }
        // A pyproject.toml that shows no sign of pytest, ruff or mypy adds no preset, so the list
        // never holds an empty Python one.
        if (!commands.empty()) {
            presets.push_back(VerificationPreset{"python-default", "python", "Python project verification", std::move(commands)});
        }
    }
    if (is_file(workspace / "go.mod")) {
        presets.push_back(VerificationPreset{"go-default",
                                             "go",
                                             "Go module verification",
                                             {command("go:test", "test", "Run Go tests", "go test ./...", true),
                                              command("go:vet", "lint", "Run go vet", "go vet ./...", false)}});
    }
    return presets;
}

}  // namespace zelvor::core::verification
