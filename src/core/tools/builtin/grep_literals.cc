/*
 * Works out from a regular expression which literal strings a matching text must contain, so that
 * a search can pick out candidates before running the expression itself. A recursive-descent pass
 * describes each subexpression as an Info, and cross, alternate and requirement combine these from
 * the inside out. A shared cursor and a sticky failure flag carry the state of a pass.
 * required_literals starts it, repeats it with case folding when the pattern asks for folding,
 * then prunes the result. Whenever something is not understood or grows too large the answer
 * becomes weaker, down to nullopt, which means no usable requirement, not an invalid pattern.
 */
#include "core/tools/builtin/grep_literals.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/fs/glob_pattern.h"

namespace zelvor::core::tools::builtin {
namespace {

// Longer strings are cut to a prefix of this length when they become requirements.
constexpr std::size_t kMaxLiteralLength = 64;

// What one subexpression of a pattern can match. Exact: it matches exactly one of `strings` (a set
// holding "" means it can match the empty string). Not exact: every match contains one of `strings`;
// with no strings, nothing is known.
struct Info {
    bool exact = false;
    std::vector<std::string> strings;  // sorted, unique

    static Info any() { return {}; }
    // Also stands for zero-width items such as "^" and "\b": joined by cross it changes nothing,
    // so the literals on both sides of it still run together.
    static Info empty() { return {true, {std::string()}}; }
    static Info literal(std::string text) { return {true, {std::move(text)}}; }
    bool known() const { return !strings.empty(); }
};

// Restores the sorted, unique form of Info::strings; needed after each step that appends to or
// shortens strings.
void normalise(std::vector<std::string>& strings) {
    std::sort(strings.begin(), strings.end());
    strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
}

// The subexpression as a requirement: one of its strings occurs in every match.
Info requirement(Info info) {
    if (!info.exact) return info;
    info.exact = false;
    for (std::string& s : info.strings) {
        // One empty alternative spoils the whole set: "(foo)?" is exactly {"", "foo"}, and a match
        // that takes "" need not contain "foo".
        if (s.empty()) return Info::any();
        if (s.size() > kMaxLiteralLength) s.resize(kMaxLiteralLength);
    }
    normalise(info.strings);
    return info;
}

// Higher is better: a set of few long strings of rare bytes turns up few false candidates.
double score(const Info& required) {
    // Ranks below every known set, so better keeps a known requirement over an unknown one
    // whichever side it is on.
    if (!required.known()) return -std::numeric_limits<double>::infinity();
    double least = std::numeric_limits<double>::infinity();
    for (const std::string& s : required.strings) {
        double weight = 0;
        // A byte weighs at least 1, so length always counts: a space (255) gives 1.0, "e" (200)
        // about 1.86, a digit (80) about 3.73. The cast keeps bytes from 0x80 up from turning
        // negative where char is signed.
        for (char c : s) weight += 1.0 + (255 - byte_commonness(static_cast<unsigned char>(c))) / 64.0;
        least = std::min(least, weight);
    }
    // The weakest string decides, as any one of them is enough to make a candidate. Each doubling
    // of the set costs one point: two strings cost 1, four cost 2.
    return least - std::log2(static_cast<double>(required.strings.size()));
}

// The exact concatenation of two exact subexpressions, when it stays small.
std::optional<Info> cross(const Info& a, const Info& b) {
    // nullopt does not mean failure, only that the two cannot be one exact set; concatenation then
    // closes the current run and goes on.
    if (!a.exact || !b.exact || a.strings.size() * b.strings.size() > kMaxRequiredLiterals) return std::nullopt;
    Info out;
    out.exact = true;
    for (const std::string& x : a.strings) {
        for (const std::string& y : b.strings) {
            if (x.size() + y.size() > kMaxLiteralLength) return std::nullopt;
            out.strings.push_back(x + y);
        }
    }
    // Different pairs can give the same text: {"a", "ab"} with {"bc", "c"} yields "abc" twice,
    // leaving {"abbc", "abc", "ac"}.
    normalise(out.strings);
    return out;
}

// Of two requirements that both hold, the one that filters better.
Info better(Info a, Info b) { return score(a) >= score(b) ? std::move(a) : std::move(b); }

// A match takes one branch or the other, so the result must cover both. The union stays exact only
// if both sides are exact and it is small enough: "foo|bar" is exactly {"bar", "foo"}, while
// "foo\d|bar" only says that one of the two occurs.
Info alternate(Info a, Info b) {
    if (a.exact && b.exact) {
        Info out{true, std::move(a.strings)};
        out.strings.insert(out.strings.end(), b.strings.begin(), b.strings.end());
        normalise(out.strings);
        if (out.strings.size() <= kMaxRequiredLiterals) return out;
        return requirement(std::move(out));
    }
    Info ra = requirement(std::move(a));
    Info rb = requirement(std::move(b));
    // A branch about which nothing is known could match without any of the other's strings, so
    // "foo|." requires nothing.
    if (!ra.known() || !rb.known()) return Info::any();
    ra.strings.insert(ra.strings.end(), rb.strings.begin(), rb.strings.end());
    normalise(ra.strings);
    if (ra.strings.size() > kMaxRequiredLiterals) return Info::any();
    return ra;
}

// Skips a bracket class starting at `i` ("[" ... "]"); returns the index after it, or npos.
std::size_t skip_class(std::string_view re, std::size_t i) {
    ++i;
    if (i < re.size() && re[i] == '^') ++i;
    if (i < re.size() && re[i] == ']') ++i;  // a leading "]" stands for itself
    while (i < re.size() && re[i] != ']') {
        if (re[i] == '\\') {
            // Steps over the escaped byte too, so "\]" does not end the class. A trailing
            // backslash moves i past the end, which the return below reports as npos.
            i += 2;
        } else if (re[i] == '[' && i + 1 < re.size() && re[i + 1] == ':') {
            const std::size_t end = re.find(":]", i + 2);
            if (end == std::string_view::npos) return std::string_view::npos;
            i = end + 2;
        } else {
            ++i;
        }
    }
    return i < re.size() ? i + 1 : std::string_view::npos;
}

// The defaults describe "*". length counts the bytes of the operator itself, without a lazy "?"
// after it.
struct Repetition {
    int min = 0;
    int max = -1;  // -1: unbounded
    std::size_t length = 0;
};

// A repetition "{m}", "{m,}" or "{m,n}" at `i`; anything else there is a literal "{".
std::optional<Repetition> repetition_at(std::string_view re, std::size_t i) {
    if (i >= re.size() || re[i] != '{') return std::nullopt;
    const auto number = [&](std::size_t& j, int& value) {
        const std::size_t start = j;
        value = 0;
        while (j < re.size() && re[j] >= '0' && re[j] <= '9') {
            // Capped so that a long row of digits cannot overflow int; the parser only tells 0, 1
            // and larger counts apart.
            value = std::min(value * 10 + (re[j] - '0'), 100000);
            ++j;
        }
        return j > start;
    };
    Repetition rep;
    std::size_t j = i + 1;
    // The lower bound is mandatory: "{,5}" is no repetition and its "{" is read as an ordinary
    // character. "{2,}" gives min 2, max -1 and length 4.
    if (!number(j, rep.min)) return std::nullopt;
    rep.max = rep.min;
    if (j < re.size() && re[j] == ',') {
        ++j;
        rep.max = -1;
        int max = 0;
        if (number(j, max)) rep.max = max;
    }
    if (j >= re.size() || re[j] != '}') return std::nullopt;
    rep.length = j + 1 - i;
    return rep;
}

// ASCII punctuation by range, independent of the locale and including "_". In escape these stand
// for themselves, while letters and digits go on to the switch.
bool is_punct(char e) {
    return (e >= '!' && e <= '/') || (e >= ':' && e <= '@') || (e >= '[' && e <= '`') || (e >= '{' && e <= '~');
}

// The methods call each other by precedence: alternation, concatenation, repeated, atom, and from
// atom through group back to alternation. The cursor i_ only moves forward, so an instance is good
// for one run. After fail() the loops stop and run discards whatever was built.
class Parser {
public:
    Parser(std::string_view re, bool fold) : re_(re), fold_(fold) {}

    std::optional<Info> run() {
        Info info = alternation();
        // Input left over without a failure means a ")" that no group opened, since concatenation
        // stops there.
        if (failed_ || i_ != re_.size()) return std::nullopt;
        return info;
    }

    // A flag group turned on case folding somewhere.
    bool saw_fold_flag() const { return saw_fold_flag_; }

private:
    bool at_end() const { return i_ >= re_.size(); }

    Info alternation() {
        Info info = concatenation();
        while (!failed_ && !at_end() && re_[i_] == '|') {
            ++i_;
            info = alternate(std::move(info), concatenation());
        }
        return info;
    }

    // Adjacent exact subexpressions are joined; the best requirement among the runs and the inexact ones
    // stands for the whole.
    Info concatenation() {
        Info run = Info::empty();
        std::optional<Info> best;
        while (!failed_ && !at_end() && re_[i_] != '|' && re_[i_] != ')') {
            Info next = repeated();
            if (std::optional<Info> joined = cross(run, next)) {
                run = std::move(*joined);
                continue;
            }
            // In "foo\d+bar" the unknown "\d+" cannot join "foo", so "foo" is set aside as a
            // requirement and "bar" begins a new run. Both must occur in a match, so either alone
            // would do, and better picks one; on equal scores the earlier stays.
            Info flushed = requirement(std::move(run));
            best = best ? better(std::move(*best), std::move(flushed)) : std::move(flushed);
            run = Info::empty();
            // An exact piece that only failed to fit opens the next run instead of being lost: 70
            // plain ASCII letters, unfolded, become a run of 64 and one of 6.
            if (next.exact) {
                run = std::move(next);
            } else {
                best = better(std::move(*best), std::move(next));
            }
        }
        // No break occurred, so the whole is still exact and an enclosing group can go on joining
        // it with its neighbours.
        if (!best) return run;
        return better(std::move(*best), requirement(std::move(run)));
    }

    Info repeated() {
        Info info = atom();
        while (!failed_ && !at_end()) {
            const char c = re_[i_];
            Repetition rep;
            if (c == '*') {
                rep = {0, -1, 1};
            } else if (c == '+') {
                rep = {1, -1, 1};
            } else if (c == '?') {
                rep = {0, 1, 1};
            } else if (auto braces = repetition_at(re_, i_)) {
                rep = *braces;
            } else {
                break;
            }
            i_ += rep.length;
            if (!at_end() && re_[i_] == '?') ++i_;  // lazy
            // "{1}" changes nothing, so the exact set is kept.
            if (rep.min == 1 && rep.max == 1) continue;
            if (rep.min == 0 && rep.max == 1 && info.exact) {
                // The empty string is the case of no occurrence. In "colou?r", "colo" joined with
                // {"", "u"} and then "r" gives exactly {"color", "colour"}.
                info.strings.emplace_back();
                normalise(info.strings);
            } else if (rep.min == 0) {
                info = Info::any();
            } else {
                // At least one copy must be there, but their number is not followed: "(ab)+" and
                // "(ab){3}" both just require "ab".
                info = requirement(std::move(info));
            }
        }
        return info;
    }

    // Takes the bytes of one character and must not be given an empty view. Under folding letters
    // come out in lower case, so the resulting strings only hold against text compared without
    // regard to ASCII case.
    Info character(std::string_view bytes) {
        if (!fold_) return Info::literal(std::string(bytes));
        const unsigned char c = static_cast<unsigned char>(bytes[0]);
        if (c >= 0x80) return Info::any();  // may have case variants of another length
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            const char lower = static_cast<char>(c | 0x20);
            // "k" and "s" also match the Kelvin sign and the long s.
            if (lower == 'k' || lower == 's') return Info::any();
            return Info::literal(std::string(1, lower));
        }
        return Info::literal(std::string(bytes));
    }

    // Any "i" counts, even one after "-" that turns folding off; that merely folds more than
    // needed.
    void flags(std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            if (re_[k] == 'i') saw_fold_flag_ = true;
        }
    }

    Info group() {
        ++i_;  // "("
        if (!at_end() && re_[i_] == '?') {
            ++i_;
            if (!at_end() && (re_[i_] == 'P' || re_[i_] == '<')) {  // named group
                // The name has no bearing on what is matched, so the cursor jumps past ">" and the
                // group is read like a plain one.
                const std::size_t close = re_.find('>', i_);
                if (close == std::string_view::npos) return fail();
                i_ = close + 1;
            } else {
                const std::size_t start = i_;
                while (!at_end() && re_[i_] != ')' && re_[i_] != ':') ++i_;
                if (at_end()) return fail();
                flags(start, i_);
                if (re_[i_] == ')') {  // flags for the rest of the enclosing group
                    ++i_;
                    return Info::empty();
                }
                ++i_;  // ":"
            }
        }
        Info info = alternation();
        if (failed_ || at_end() || re_[i_] != ')') return fail();
        ++i_;
        return info;
    }

    Info escape() {
        if (i_ + 1 >= re_.size()) return fail();
        const char e = re_[i_ + 1];
        i_ += 2;
        // i_ has already moved on, so i_ - 1 is the escaped byte, viewed inside the pattern
        // itself.
        if (is_punct(e)) return character(std::string_view(&re_[i_ - 1], 1));
        switch (e) {
            case 'n': return character("\n");
            case 't': return character("\t");
            case 'r': return character("\r");
            case 'f': return character("\f");
            case 'v': return character("\v");
            case 'a': return character("\a");
            case 'b':
            case 'B':
            case 'A':
            case 'z': return Info::empty();
            case 'd':
            case 'D':
            case 's':
            case 'S':
            case 'w':
            case 'W':
            case 'C': return Info::any();
            case 'p':
            case 'P':
                if (!at_end() && re_[i_] == '{') {
                    const std::size_t close = re_.find('}', i_);
                    if (close == std::string_view::npos) return fail();
                    i_ = close + 1;
                } else if (!at_end()) {
                    ++i_;
                }
                // Character properties, like the hex and octal escapes below, are stepped over but
                // not decoded; they end the current literal run.
                return Info::any();
            case 'x':
                if (!at_end() && re_[i_] == '{') {
                    const std::size_t close = re_.find('}', i_);
                    if (close == std::string_view::npos) return fail();
                    i_ = close + 1;
                } else {
                    i_ = std::min(i_ + 2, re_.size());
                }
                return Info::any();
            case 'Q': {
                std::size_t end = re_.find("\\E", i_);
                // A quote without "\E" runs to the end of the pattern, which is why the cursor is
                // clamped after the loop.
                if (end == std::string_view::npos) end = re_.size();
                Info info = Info::empty();
                while (i_ < end) {
                    const std::size_t length = std::min(base::fs::utf8_char_length(re_, i_), end - i_);
                    std::optional<Info> joined = cross(info, character(re_.substr(i_, length)));
                    // Under case folding, a quoted "k" or "s" leaves the quote unknown: rare enough.
                    info = joined ? std::move(*joined) : Info::any();
                    i_ += length;
                }
                i_ = std::min(end + 2, re_.size());
                return info;
            }
            default:
                if (e >= '0' && e <= '7') {  // octal
                    for (int k = 0; k < 2 && !at_end() && re_[i_] >= '0' && re_[i_] <= '7'; ++k) ++i_;
                    return Info::any();
                }
                return fail();
        }
    }

    // Needs at least one byte left, which concatenation checks. Each path either moves the cursor
    // or fails, so the loops above it end.
    Info atom() {
        const char c = re_[i_];
        switch (c) {
            case '(': return group();
            case '[': {
                const std::size_t end = skip_class(re_, i_);
                if (end == std::string_view::npos) return fail();
                i_ = end;
                return Info::any();
            }
            case '.':
                ++i_;
                return Info::any();
            case '^':
            case '$':
                ++i_;
                return Info::empty();
            case '\\': return escape();
            case '*':
            case '+':
            // A repetition operator with nothing before it.
            case '?': return fail();
            default: break;
        }
        const std::size_t length = base::fs::utf8_char_length(re_, i_);
        Info info = character(re_.substr(i_, length));
        i_ += length;
        return info;
    }

    // Returns a value so that callers can write "return fail();"; the Info itself carries no
    // meaning once failed_ is set.
    Info fail() {
        failed_ = true;
        return Info::any();
    }

    std::string_view re_;
    bool fold_;
    std::size_t i_ = 0;
    bool failed_ = false;
    bool saw_fold_flag_ = false;
};

}  // namespace

// A rough rank from 10 (rare) to 255 (very common), used by score to prefer strings that seldom
// occur by chance.
int byte_commonness(unsigned char c) {
    if (c == ' ' || c == '\n') return 255;
    if (c >= 'a' && c <= 'z') {
        return std::string_view("etaoinsrhldcum").find(static_cast<char>(c)) != std::string_view::npos ? 200 : 120;
    }
    if (c == '\t' || c == '_' || c == '(' || c == ')' || c == ';' || c == ',' || c == '.' || c == '=' || c == '*' ||
        c == '/' || c == '"' || c == '-' || c == ':' || c == '{' || c == '}') {
        return 150;
    }
    if (c >= '0' && c <= '9') return 80;
    if (c >= 'A' && c <= 'Z') return 60;
    if (c < 0x80) return 40;
    return 10;
}

// The returned flag may be true although the caller passed false, as with "(?i)foo"; the strings
// must be searched for with the returned flag, not the one passed in.
std::optional<RequiredLiterals> required_literals(std::string_view pattern, bool ignore_case) {
    Parser parser(pattern, ignore_case);
    std::optional<Info> info = parser.run();
    if (info && !ignore_case && parser.saw_fold_flag()) {
        // Some part folds case: fold everywhere, which can only let more candidates through.
        ignore_case = true;
        Parser folding(pattern, true);
        info = folding.run();
    }
    if (!info) return std::nullopt;
    Info required = requirement(std::move(*info));
    // The count is checked again because alternate can turn an oversized exact union into a
    // requirement without reducing it.
    if (!required.known() || required.strings.size() > kMaxRequiredLiterals) return std::nullopt;

    // A string that contains another one of the set adds nothing.
    std::vector<std::string>& strings = required.strings;
    std::vector<std::string> kept;
    for (const std::string& s : strings) {
        // From {"foo", "foobar"} only "foo" stays, as text holding "foobar" holds "foo" too. The
        // strict size comparison keeps a string from ruling itself out, and the shortest string
        // always survives.
        const bool redundant = std::any_of(strings.begin(), strings.end(), [&](const std::string& t) {
            return t.size() < s.size() && s.find(t) != std::string::npos;
        });
        if (!redundant) kept.push_back(s);
    }
    for (const std::string& s : kept) {
        // One such string is enough to give up: for "foo|x" a match may contain only "x", so
        // dropping it from the set would lose matches.
        if (s.size() < 2) return std::nullopt;  // one byte turns up too many candidates
    }
    return RequiredLiterals{std::move(kept), ignore_case};
}

}  // namespace zelvor::core::tools::builtin
