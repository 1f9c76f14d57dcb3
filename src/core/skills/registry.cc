/*
 * Keeps skills by name, loads them from text or from a directory tree, and ranks them against a
 * query. Loading gathers candidate paths, parses each file and passes it through register_skill,
 * where an optional validator may refuse it before it enters the map. The map and the validator
 * have separate reader-writer locks. Skills are handed out as shared pointers, so one that is
 * replaced lives on for those still holding it.
 */
#include "core/skills/registry.h"

#include <algorithm>
#include <mutex>

#include "base/log/log.h"
#include "base/util/siphash.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"

namespace zelvor::core::skills {
namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::skills::registry";

// An empty needle counts as found.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Strips leading and trailing characters that are not letters or digits.
std::string_view trim_non_alnum(std::string_view word) {
    // For "(foo-bar)," the first loop stops at index 1 and the second leaves end at 8, just past
    // the "r", which gives "foo-bar"; the inner hyphen stays. Invalid UTF-8 is treated like
    // punctuation. With no letter or digit at all, start and end both reach the size and the
    // result is empty.
    std::size_t start = 0;
    while (start < word.size()) {
        auto unit = base::util::decode_utf8_unit(word, start);
        if (unit.valid && base::util::is_alphanumeric(unit.code_point)) break;
        start += unit.length;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < word.size();) {
        auto unit = base::util::decode_utf8_unit(word, i);
        i += unit.length;
        if (unit.valid && base::util::is_alphanumeric(unit.code_point)) end = i;
    }
    return word.substr(start, end - start);
}

// Splits the 16 bytes of a random UUID into two 64-bit hash keys, first byte highest.
std::pair<std::uint64_t, std::uint64_t> random_seed() {
    auto id = base::util::Uuid::new_v4();
    const auto& bytes = id.bytes();
    std::uint64_t k0 = 0, k1 = 0;
    for (int i = 0; i < 8; ++i) k0 = (k0 << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) k1 = (k1 << 8) | bytes[i];
    return {k0, k1};
}

}  // namespace

std::size_t SkillRegistry::SeededHash::operator()(const std::string& s) const {
    return static_cast<std::size_t>(base::util::siphash13(k0, k1, s));
}

SkillRegistry::SkillRegistry() {
    auto [k0, k1] = random_seed();
    // Each registry gets its own hash keys, so the map's iteration order can differ between
    // registries and must not be relied on.
    skills_ = Map(16, SeededHash{k0, k1});
}

std::unique_ptr<SkillRegistry> SkillRegistry::with_builtins() {
    auto registry = create();
    // A new registry has no validator yet, so the built-in skills go straight in.
    for (auto& skill : builtin_skills()) registry->register_unchecked(std::move(skill));
    return registry;
}

std::optional<SkillValidationError> SkillRegistry::register_skill(SkillPtr skill) {
    {
        // The shared lock is held while the validator runs, so set_validator waits for it, and a
        // validator must not call set_validator on this registry. It is released before the map's
        // lock is taken.
        std::shared_lock lock(validator_lock_);
        if (validator_) {
            if (auto refusal = validator_->validate(*skill)) return refusal;
        }
    }
    register_unchecked(std::move(skill));
    return std::nullopt;
}

void SkillRegistry::register_unchecked(SkillPtr skill) {
    std::unique_lock lock(skills_lock_);
    // The key is a separate copy of the name. An existing skill of that name is replaced.
    std::string name = skill->name;
    skills_.insert_or_assign(std::move(name), std::move(skill));
}

SkillPtr SkillRegistry::get(std::string_view name) const {
    std::shared_lock lock(skills_lock_);
    auto it = skills_.find(std::string(name));
    return it == skills_.end() ? nullptr : it->second;
}

std::vector<SkillPtr> SkillRegistry::all() const {
    std::shared_lock lock(skills_lock_);
    std::vector<SkillPtr> out;
    out.reserve(skills_.size());
    for (const auto& [_, s] : skills_) out.push_back(s);
    return out;
}

std::vector<SkillPtr> SkillRegistry::by_kind(SkillKind kind) const {
    std::shared_lock lock(skills_lock_);
    std::vector<SkillPtr> out;
    for (const auto& [_, s] : skills_) {
        if (s->kind == kind) out.push_back(s);
    }
    return out;
}

std::size_t SkillRegistry::size() const {
    std::shared_lock lock(skills_lock_);
    return skills_.size();
}

// Adds up points for one skill, ignoring case. With name "git-log", tag "git" and the query "git
// log", the tag gives 80, "git" gives 20 + 15 and "log" gives 20, so 135 before description and
// content count.
std::uint32_t SkillRegistry::score(const Skill& skill, std::string_view query) {
    std::string lowered = base::util::to_lower(query);
    // A blank query gives each skill 1 point, so search then lists non-persona skills by name, up
    // to the limit.
    if (base::util::trim(lowered).empty()) return 1;
    std::vector<std::string_view> words;
    for (auto piece : base::util::split_white_space(lowered)) {
        auto word = trim_non_alnum(piece);
        // The size is in bytes: "a" is dropped, but a single two-byte letter such as "é" is kept.
        // The words are views, so the lowered query must stay unchanged until scoring ends.
        if (word.size() >= 2) words.push_back(word);
    }
    std::string name = base::util::to_lower(skill.name);
    std::string description = base::util::to_lower(skill.description);
    std::string content = base::util::to_lower(skill.content);
    std::vector<std::string> tags;
    tags.reserve(skill.tags.size());
    for (const auto& t : skill.tags) tags.push_back(base::util::to_lower(t));

    // Here the query must contain the whole name or tag; the loop below asks the reverse, whether
    // a field contains a query word. The tag bonus is given once, however many tags match.
    std::uint32_t total = contains(lowered, name) ? 100 : 0;
    if (std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return contains(lowered, t); })) total += 80;
    for (auto word : words) {
        if (contains(name, word)) total += 20;
        if (std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return contains(t, word); })) total += 15;
        if (contains(description, word)) total += 8;
        if (contains(content, word)) total += 2;
    }
    return total;
}

std::vector<SkillPtr> SkillRegistry::search(std::string_view query, std::size_t limit) const {
    std::shared_lock lock(skills_lock_);
    std::vector<std::pair<std::uint32_t, SkillPtr>> scored;
    for (const auto& [_, s] : skills_) {
        if (s->kind == SkillKind::Persona) continue;
        auto value = score(*s, query);
        if (value > 0) scored.emplace_back(value, s);
    }
    // Names are unique in the map, so breaking ties by name gives a fixed order whatever the hash
    // keys are.
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->name < b.second->name;
    });
    // A limit of 0 is treated as 1.
    std::size_t n = std::min(scored.size(), std::max<std::size_t>(limit, 1));
    std::vector<SkillPtr> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(scored[i].second);
    return out;
}

// The fork has its own map but shares the skill objects, so registering in one registry does not
// show in the other. No lock is needed on the copy, which no other thread can see yet.
std::unique_ptr<SkillRegistry> SkillRegistry::fork() const {
    auto copy = create();
    {
        std::shared_lock lock(skills_lock_);
        for (const auto& [name, s] : skills_) copy->skills_.emplace(name, s);
    }
    std::shared_lock lock(validator_lock_);
    copy->validator_ = validator_;
    return copy;
}

void SkillRegistry::set_validator(std::shared_ptr<const SkillValidator> validator) {
    std::unique_lock lock(validator_lock_);
    validator_ = std::move(validator);
}

// Returns the fixed section as soon as one non-persona skill exists, and an empty string when
// there is none.
std::string SkillRegistry::to_system_prompt() const {
    std::shared_lock lock(skills_lock_);
    for (const auto& [_, s] : skills_) {
        if (s->kind != SkillKind::Persona) return std::string(kSkillsPromptSection);
    }
    return {};
}

base::Result<std::vector<std::filesystem::path>> SkillRegistry::collect_skill_candidates(
    const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> out;
    // Explicit stack instead of recursion: the tree may be deep. Directories are visited in
    // path order; the final sort makes the visiting order irrelevant anyway.
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec) {
            return base::Error::from_error_code(ec).context("Failed to read directory: " + current.string());
        }
        std::vector<fs::path> entries;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return base::Error::from_error_code(ec);
            entries.push_back(it->path());
        }
        // When increment fails, the iterator becomes the end iterator and the loop stops, so this
        // check is what tells a failed listing from a finished one.
        if (ec) return base::Error::from_error_code(ec);
        std::sort(entries.begin(), entries.end());
        std::vector<fs::path> subdirs;
        for (auto& entry : entries) {
            std::error_code sec;
            if (fs::is_directory(entry, sec)) {  // follows symbolic links
                auto skill_md = entry / "SKILL.md";
                // The same SKILL.md is added again when its directory is listed in turn, as a
                // plain .md file; the sort and unique at the end reduce the two to one.
                if (fs::is_regular_file(skill_md, sec)) out.push_back(skill_md);
                subdirs.push_back(entry);
            } else if (entry.extension() == ".md") {
                out.push_back(entry);
            }
        }
        // Pushed in reverse, so the first path in order is popped first.
        for (auto it2 = subdirs.rbegin(); it2 != subdirs.rend(); ++it2) pending.push_back(std::move(*it2));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

base::Result<std::size_t> SkillRegistry::load_from_dir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto status = fs::status(dir, ec);
    // A missing directory is not an error: it loads nothing and returns 0.
    if (ec || !fs::exists(status)) return std::size_t{0};
    if (!fs::is_directory(status)) return base::Error("Path is not a directory: " + dir.string());
    auto candidates = ZV_TRY(collect_skill_candidates(dir));
    std::size_t count = 0;
    // Paths come sorted, so of two files with the same skill name the later path wins. Both are
    // counted, so the result is the number of files accepted, not of distinct names.
    for (const auto& path : candidates) {
        auto skill = Skill::from_file(path);
        if (!skill) {
            base::log::debug(kLogTarget, "Skipped {}: {}", path.string(), skill.error().message());
            continue;
        }
        if (get(skill->name)) {
            base::log::warn(kLogTarget, "Duplicate skill name encountered during directory load — overriding previous definition",
                            {{"skill", skill->name}, {"path", path.string()}});
        }
        auto shared = std::make_shared<const Skill>(std::move(skill).value());
        // A refused skill is left out of the count, and an earlier skill of the same name stays
        // registered.
        if (auto refusal = register_skill(shared)) {
            base::log::warn(kLogTarget, "Skill validation failed for {}: {}", path.string(), refusal->to_string());
            continue;
        }
        ++count;
    }
    return count;
}

std::vector<SkillPtr> builtin_skills() {
    std::vector<SkillPtr> out;
    for (auto text : builtin_skill_texts()) {
        auto skill = Skill::parse(text);
        // The embedded texts are part of the build; a text that does not parse is a build defect.
        if (!skill) std::abort();
        out.push_back(std::make_shared<const Skill>(std::move(*skill)));
    }
    return out;
}

}  // namespace zelvor::core::skills
