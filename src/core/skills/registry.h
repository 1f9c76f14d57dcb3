// core/skills — the skill registry and the built-in skills. See skill.h for the room.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/result.h"
#include "core/skills/skill.h"

namespace zelvor::core::skills {

// Skills by exact name. Thread-safe; lookups share a read lock, registration takes the write lock
// for one insertion. Iteration order is unspecified (the map hashes with a per-registry seed).
class SkillRegistry {
public:
    SkillRegistry();
    SkillRegistry(const SkillRegistry&) = delete;
    SkillRegistry& operator=(const SkillRegistry&) = delete;

    static std::unique_ptr<SkillRegistry> create() { return std::make_unique<SkillRegistry>(); }
    // A new registry holding the built-in skills.
    static std::unique_ptr<SkillRegistry> with_builtins();

    // Validated registration; a refusal leaves the registry unchanged.
    std::optional<SkillValidationError> register_skill(SkillPtr skill);
    // Adds or replaces the skill under its name.
    void register_unchecked(SkillPtr skill);

    SkillPtr get(std::string_view name) const;
    std::vector<SkillPtr> all() const;
    std::vector<SkillPtr> by_kind(SkillKind kind) const;
    // Best first, at most max(limit, 1); personas are never returned.
    std::vector<SkillPtr> search(std::string_view query, std::size_t limit) const;
    // The score `search` gives a skill for a query (0: no match).
    static std::uint32_t score(const Skill& skill, std::string_view query);
    // An independent registry with the same shared skills and validator.
    std::unique_ptr<SkillRegistry> fork() const;

    // Loads every skill file under a directory tree: the number of registrations. A missing path
    // counts 0; a path that is not a directory, or a directory that cannot be listed, fails
    // before anything is registered.
    base::Result<std::size_t> load_from_dir(const std::filesystem::path& dir);
    // Every `.md` file of the tree and each subdirectory's SKILL.md, sorted, without repeats.
    static base::Result<std::vector<std::filesystem::path>> collect_skill_candidates(const std::filesystem::path& dir);

    // The skills section of the system prompt, or empty text when only personas (or nothing) are here.
    std::string to_system_prompt() const;

    void set_validator(std::shared_ptr<const SkillValidator> validator);

    std::size_t size() const;

private:
    struct SeededHash {
        SeededHash() noexcept : k0(0), k1(0) {}
        SeededHash(std::uint64_t a, std::uint64_t b) noexcept : k0(a), k1(b) {}
        std::uint64_t k0, k1;
        std::size_t operator()(const std::string& s) const;
    };
    using Map = std::unordered_map<std::string, SkillPtr, SeededHash>;

    mutable std::shared_mutex skills_lock_;
    Map skills_;
    mutable std::shared_mutex validator_lock_;
    std::shared_ptr<const SkillValidator> validator_;
};

// The four built-in skills, parsed afresh from their embedded texts, in the order code-search,
// code-review, explain-code, find-bugs.
std::vector<SkillPtr> builtin_skills();

// The embedded SKILL.md text of each built-in skill, in the same order.
const std::vector<std::string_view>& builtin_skill_texts();

inline constexpr std::string_view kSkillsPromptSection =
    "# Skills\n\nSkills are available on demand. Use `search_skills` with a short query to discover relevant "
    "skills, then invoke `Skill` with the selected `skill_name` when specialized instructions are useful.\n";

}  // namespace zelvor::core::skills
