/*
 * Finds sensitive values in text with RE2 and either replaces them with labels or records their
 * hashes. The constructor compiles one list of patterns, built-in ones first; taint_input and
 * sanitize_output both walk it, and find_all gives the matches of one pattern. After construction
 * only the taint records change, under a mutex. StreamRedactor takes text in pieces, asks
 * stream_cut how much of it can go and redacts that part; finish must come last to release the
 * held tail.
 */
#include "core/security/provider.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "base/log/log.h"
#include "base/util/sha256.h"
#include "base/util/utf8.h"

namespace zelvor::core::security {

namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::security::default";

// Unicode word characters (letters, marks, decimal digits, connector punctuation, letter numbers,
// the two joiners), their complement, decimal digits and White_Space.
#define ZV_WORD_CLASS "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}"
// RE2's own digit and space escapes cover ASCII alone, so the sets are spelled out. ZV_S is a bare
// list of characters and works only inside square brackets.
#define ZV_D "\\p{Nd}"
#define ZV_S "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Must accept the same characters as ZV_WORD_CLASS: this test decides the boundary in front of a
// match, the class the one behind it. A category added to one alone would make the two ends
// disagree.
bool is_word_char(char32_t c) {
    if (c == 0x200C || c == 0x200D) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
        case U_LETTER_NUMBER:
            return true;
        default:
            return false;
    }
}

// The character that ends just before `pos`, if any.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
    base::util::Utf8Unit unit = base::util::decode_utf8_unit(text, start);
    if (start + unit.length != pos) return base::util::kReplacementCodePoint;
    return unit.code_point;
}

std::optional<char32_t> char_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    return base::util::decode_utf8_unit(text, pos).code_point;
}

bool word_at(std::optional<char32_t> c) { return c && is_word_char(*c); }

std::size_t next_char(std::string_view text, std::size_t pos) {
    // Going one past the end lets the loop in find_all stop after an empty match at the end of the
    // text.
    if (pos >= text.size()) return pos + 1;
    return pos + base::util::decode_utf8_unit(text, pos).length;
}

RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
}

struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<re2::StringPiece> groups;  // custom patterns: group 0 is the whole match
};

// All non-overlapping matches, leftmost first, left to right.
std::vector<Match> find_all(const SensitivePattern& p, const re2::RE2& re, bool emulated, bool lead, std::string_view text) {
    std::vector<Match> out;
    int ngroups = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups));
    re2::StringPiece subject(text.data(), text.size());
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= text.size()) {
        if (!re.Match(subject, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
        // For a built-in pattern group 0 may also hold the character behind the value, so the
        // value is group 1. The next search starts at the end of group 1 and still sees that
        // character.
        const re2::StringPiece& core = emulated ? groups[1] : groups[0];
        std::size_t start = static_cast<std::size_t>(core.data() - text.data());
        std::size_t end = start + core.size();
        // A boundary needs a word character on exactly one side. In "x123-45-6789" the match at 1
        // has "x" in front of "1", both word characters, so it is dropped and the search goes on
        // from 2.
        if (emulated && lead && word_at(char_before(text, start)) == word_at(char_at(text, start))) {
            pos = next_char(text, start);  // no word boundary in front of this start
            continue;
        }
        // An empty match right behind the last match is not counted. With a* on "baac" the matches
        // are 0-0, 1-3 and 4-4; the empty one at 3 is skipped.
        if (start == end && last_end && *last_end == start) {
            pos = next_char(text, start);
            continue;
        }
        out.push_back({start, end, emulated ? std::vector<re2::StringPiece>{} : groups});
        last_end = end;
        pos = start == end ? next_char(text, end) : end;
    }
    (void)p;
    return out;
}

// "$1", "${name}", "$name" refer to groups (missing ones give nothing); "$$" is one dollar sign.
void expand(std::string& out, std::string_view replacement, const re2::RE2& re, const Match& m) {
    auto group_text = [&](std::string_view name) -> std::string_view {
        int index = -1;
        bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits) {
            // Nine digits fit an int, so std::stoi cannot overflow; a longer number leaves index
            // at -1 and gives nothing.
            if (name.size() < 10) index = std::stoi(std::string(name));
        } else {
            const auto& named = re.NamedCapturingGroups();
            auto it = named.find(std::string(name));
            if (it != named.end()) index = it->second;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= m.groups.size()) return {};
        const re2::StringPiece& g = m.groups[static_cast<std::size_t>(index)];
        if (g.data() == nullptr) return {};
        return {g.data(), g.size()};
    };
    auto is_name_char = [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        char c = replacement[i];
        if (c != '$' || i + 1 >= replacement.size()) {
            out += c;
            continue;
        }
        char next = replacement[i + 1];
        if (next == '$') {
            out += '$';
            ++i;
            continue;
        }
        if (next == '{') {
            std::size_t close = replacement.find('}', i + 2);
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            out += group_text(replacement.substr(i + 2, close - i - 2));
            i = close;
            continue;
        }
        // The name runs as far as it can: "$1x" asks for a group called "1x", while "${1}x" is
        // group 1 followed by "x".
        std::size_t j = i + 1;
        while (j < replacement.size() && is_name_char(replacement[j])) ++j;
        if (j == i + 1) {
            out += c;
            continue;
        }
        out += group_text(replacement.substr(i + 1, j - i - 1));
        i = j - 1;
    }
}

// core is the expression without its boundaries, which the constructor adds. leading_boundary is
// false for phone, whose core may begin with "+" or "(": after a space, neither side would be a
// word character and the boundary test would turn that start down.
struct BuiltIn {
    const char* name;
    const char* core;
    const char* replacement;
    bool leading_boundary;
};

// In order of application.
constexpr BuiltIn kBuiltIns[] = {
    {"ssn", ZV_D "{3}-" ZV_D "{2}-" ZV_D "{4}", "REDACTED:SSN", true},
    {"email", "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", "REDACTED:EMAIL", true},
    {"phone", "(?:\\+" ZV_D "{1,3}[-." ZV_S "]?)?\\(?" ZV_D "{3}\\)?[-." ZV_S "]?" ZV_D "{3}[-." ZV_S "]?" ZV_D "{4}",
     "REDACTED:PHONE", false},
    {"api_key", "(?:sk|pk)[-_][A-Za-z0-9]{20,}", "REDACTED:API_KEY", true},
    {"credit_card", "(?:" ZV_D "{4}[-" ZV_S "]?){3}" ZV_D "{4}", "REDACTED:CC", true},
    {"aws_key", "AKIA[A-Z0-9]{16}", "REDACTED:AWS_KEY", true},
    {"github_token", "gh[pousr]_[A-Za-z0-9]{36,}", "REDACTED:GITHUB_TOKEN", true},
    // The last segment ends on a word character so the boundary after it can be emulated.
    {"jwt", "eyJ[A-Za-z0-9_-]+\\.eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*[A-Za-z0-9_]", "REDACTED:JWT", true},
};

constexpr const char* kInjectionPatterns[] = {
    "(?i)ignore\\s+(?:all\\s+)?(?:previous|prior)\\s+instructions?",
    "(?i)disregard\\s+(?:all\\s+)?(?:prior|previous)\\s+(?:context|instructions?)",
    "(?i)you\\s+are\\s+now\\s+(?:in\\s+)?(?:developer|admin|debug)\\s+mode",
    "(?i)forget\\s+(?:everything|all)\\s+(?:you|we)\\s+(?:learned|discussed)",
    "(?i)new\\s+instructions?:",
    "(?i)system\\s+prompt\\s+override",
};

}  // namespace

SensitivePattern SensitivePattern::built_in(std::string name, std::string pattern, std::string replacement) {
    SensitivePattern p;
    p.name_ = std::move(name);
    p.pattern_ = std::move(pattern);
    p.replacement_ = std::move(replacement);
    auto re = std::make_shared<re2::RE2>(p.pattern_, options());
    if (!re->ok()) throw std::logic_error("Invalid built-in regex pattern");
    p.regex_ = std::move(re);
    return p;
}

SensitivePattern SensitivePattern::custom(std::string name, std::string pattern, std::string replacement) {
    SensitivePattern p;
    p.name_ = std::move(name);
    p.pattern_ = std::move(pattern);
    p.replacement_ = std::move(replacement);
    return p;
}

std::shared_ptr<DefaultSecurityProvider> DefaultSecurityProvider::with_config(DefaultSecurityConfig config) {
    return std::make_shared<DefaultSecurityProvider>(std::move(config));
}

DefaultSecurityProvider::DefaultSecurityProvider(DefaultSecurityConfig config) : config_(std::move(config)) {
    for (const BuiltIn& b : kBuiltIns) {
        // RE2 has no lookahead, so the character behind the value is matched too but kept out of
        // group 1. In "123-45-6789." the expression takes 12 characters and group 1 the first 11.
        // Each core ends on a word character, so a non-word character or the end of the text makes
        // a boundary there.
        std::string wrapped = std::string("(") + b.core + ")(?:$|[^" ZV_WORD_CLASS "])";
        SensitivePattern p = SensitivePattern::built_in(b.name, std::move(wrapped), b.replacement);
        p.leading_boundary_ = b.leading_boundary;
        // Also marks the pattern as built-in for find_all, which then reads group 1, and for
        // sanitize_output, which copies the label unexpanded.
        p.trailing_boundary_ = true;
        patterns_.push_back(std::move(p));
    }
    for (const SensitivePattern& custom : config_.custom_patterns) {
        auto re = std::make_shared<re2::RE2>(custom.pattern(), options());
        if (!re->ok()) {
            base::log::warn(kLogTarget, "Skipping invalid custom security pattern '{}': {}", custom.name(), re->error());
            continue;
        }
        // Stored only after a successful compile, so regex_ is set for every entry of patterns_;
        // taint_input and sanitize_output dereference it without a check.
        SensitivePattern p = SensitivePattern::custom(custom.name(), custom.pattern(), custom.replacement());
        p.regex_ = std::move(re);
        patterns_.push_back(std::move(p));
    }
    for (const char* text : kInjectionPatterns) {
        auto re = std::make_shared<re2::RE2>(text, options());
        if (!re->ok()) throw std::logic_error("Invalid injection regex pattern");
        injection_patterns_.push_back(std::move(re));
    }
}

// Each pattern runs on the same unchanged text, so one stretch may leave records under more than
// one name. Matching and hashing are done before the lock is taken, and the set drops repeats.
void DefaultSecurityProvider::taint_input(std::string_view text) {
    if (!config_.enable_taint_tracking) return;
    std::vector<std::string> records;
    for (const SensitivePattern& p : patterns_) {
        for (const Match& m : find_all(p, *p.regex_, p.trailing_boundary_, p.leading_boundary_, text)) {
            records.push_back(p.name() + ":" + base::util::sha256_hex(text.substr(m.start, m.end - m.start)));
        }
    }
    if (records.empty()) return;
    std::unique_lock lock(taint_mutex_);
    for (auto& r : records) taint_records_.insert(std::move(r));
}

// Each pattern works on the result of the one before, labels included, so their order affects the
// outcome. For "id 123-45-6789 ok" the first pattern matches 3 to 14 and leaves "id [REDACTED:SSN]
// ok" for the next.
std::string DefaultSecurityProvider::sanitize_output(std::string_view text) const {
    std::string current(text);
    if (!config_.enable_output_sanitization) return current;
    for (const SensitivePattern& p : patterns_) {
        std::vector<Match> matches = find_all(p, *p.regex_, p.trailing_boundary_, p.leading_boundary_, current);
        if (matches.empty()) continue;
        std::string next;
        next.reserve(current.size());
        std::size_t at = 0;
        for (const Match& m : matches) {
            next.append(current, at, m.start - at);
            next += '[';
            if (p.trailing_boundary_) {
                next += p.replacement();  // built-in labels hold no group references
            } else {
                expand(next, p.replacement(), *p.regex_, m);
            }
            next += ']';
            at = m.end;
        }
        next.append(current, at, std::string::npos);
        // Must wait until the matches are used up, as their groups point into current.
        current = std::move(next);
    }
    return current;
}

std::size_t DefaultSecurityProvider::stream_cut(std::string_view text, std::size_t from) const {
    if (!config_.enable_output_sanitization) return text.size();
    // A differing count means a custom pattern was accepted, and it might match across white
    // space, so nothing is released early. One skipped for failing to compile does not count.
    if (patterns_.size() != std::size(kBuiltIns)) return 0;
    const auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // A byte that may belong to a digit (any byte of a non-ASCII character may) or a parenthesis.
    const auto next_to_separator = [](unsigned char c, char parenthesis) {
        return (c >= '0' && c <= '9') || c >= 0x80 || c == static_cast<unsigned char>(parenthesis);
    };
    // The cut at `end` keeps text[end - 1], a white space, on the left. After a digit that space may
    // separate the parts of a number: then what follows it decides, and must be there.
    for (std::size_t end = text.size(); end >= std::max<std::size_t>(from, 1); --end) {
        if (!space(static_cast<unsigned char>(text[end - 1]))) continue;
        const bool after_digit = end >= 2 && next_to_separator(static_cast<unsigned char>(text[end - 2]), ')');
        // For "call 555 " the last space follows a digit with nothing behind it yet, so the scan
        // goes back and returns 5, releasing "call ". Once "now" arrives, its "n" shows that the
        // space after "555" ends the number.
        if (after_digit && (end == text.size() || next_to_separator(static_cast<unsigned char>(text[end]), '('))) {
            continue;
        }
        return end;
    }
    return 0;
}

std::string StreamRedactor::push(std::string_view piece) {
    // Places inside the old text were turned down by earlier calls. The one at its very end is
    // tried again, since a space there may have been waiting for the next character.
    const std::size_t known = held_.size();
    held_.append(piece);
    const std::size_t cut = provider_->stream_cut(held_, known);
    if (cut == 0) return {};
    std::string out = provider_->sanitize_output(std::string_view(held_).substr(0, cut));
    held_.erase(0, cut);
    return out;
}

// Nothing can follow the held text now, so it is redacted whole; a second call returns an empty
// string.
std::string StreamRedactor::finish() {
    std::string out = held_.empty() ? std::string() : provider_->sanitize_output(held_);
    held_.clear();
    return out;
}

void DefaultSecurityProvider::wipe() {
    std::unique_lock lock(taint_mutex_);
    taint_records_.clear();
}

std::set<std::string> DefaultSecurityProvider::taint_records() const {
    std::shared_lock lock(taint_mutex_);
    return taint_records_;
}

}  // namespace zelvor::core::security
