/*
 * Turns glob text into compiled patterns and matches names or paths against them. Parser reads the
 * text into Node values; compile_components cuts that list at its slash nodes, while
 * compile_alternatives multiplies out brace groups with expand. Both then hand each run of nodes
 * to SegmentBuilder, which flattens it into a SegmentPattern. Matching uses only the compiled
 * form: SegmentPattern::matches tests one name, and match_path_components applies it level by
 * level. Parser and matcher decode with the same utf8 setting, stored in the pattern, so class
 * ranges and name characters stay comparable.
 */
#include "base/fs/glob_pattern.h"

#include <fmt/format.h>

namespace zelvor::base::fs {
namespace {

// Outside the Unicode range, so an invalid byte never equals a real character.
constexpr char32_t kInvalidByteBase = 0x110000;
// Bounds the recursion of parse_seq and, through the nesting of the nodes it returns, that of
// expand. Sixteen nested "{" are accepted; the seventeenth is met at depth 16 and is an error.
constexpr int kMaxBraceDepth = 16;

struct Decoded {
    char32_t cp;
    std::size_t len;
};

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Strict decoding of the character at s[i]; i must be below s.size(), because the first byte is
// read unconditionally. A malformed sequence gives a marker value and length 1, so the caller
// always advances and resumes at the very next byte.
Decoded decode_utf8(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t left = s.size() - i;
    if (c < 0x80) return {c, 1};
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in overlong form. The
    // test of `left` comes before b(1), which keeps the read inside the view. Example: C3 A9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF && left >= 2 && is_cont(b(1))) {
        return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    }
    if (c >= 0xE0 && c <= 0xEF && left >= 3 && is_cont(b(1)) && is_cont(b(2))) {
        // After E0 a second byte below A0 would encode a value under 0x800, which fits in two
        // bytes; after ED one above 9F would land in the surrogates from 0xD800. Both fall through
        // to the invalid-byte return.
        bool overlong = c == 0xE0 && b(1) < 0xA0;
        bool surrogate = c == 0xED && b(1) > 0x9F;
        if (!overlong && !surrogate) {
            return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
        }
    }
    if (c >= 0xF0 && c <= 0xF4 && left >= 4 && is_cont(b(1)) && is_cont(b(2)) && is_cont(b(3))) {
        // The same idea for four bytes: F0 followed by less than 90 would encode a value under
        // 0x10000, and F4 followed by more than 8F would pass 0x10FFFF.
        bool overlong = c == 0xF0 && b(1) < 0x90;
        bool too_big = c == 0xF4 && b(1) > 0x8F;
        if (!overlong && !too_big) {
            return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                          (b(3) & 0x3F)),
                    4};
        }
    }
    return {kInvalidByteBase + c, 1};
}

Decoded decode(std::string_view s, std::size_t i, bool utf8) {
    if (utf8) return decode_utf8(s, i);
    return {static_cast<unsigned char>(s[i]), 1};
}

// One bit per class, so a bracket naming several keeps them in a single mask:
// "[[:digit:][:upper:]]" gives 16 | 1024 = 1040. No class may have the value 0, which
// posix_class_bit returns for an unknown name.
enum PosixClass : std::uint32_t {
    alnum = 1u << 0, alpha = 1u << 1, blank = 1u << 2, cntrl = 1u << 3, digit = 1u << 4, graph = 1u << 5,
    lower = 1u << 6, print = 1u << 7, punct = 1u << 8, space = 1u << 9, upper = 1u << 10, xdigit = 1u << 11,
};

std::uint32_t posix_class_bit(std::string_view name) {
    static constexpr std::pair<std::string_view, std::uint32_t> kNames[] = {
        {"alnum", alnum}, {"alpha", alpha}, {"blank", blank}, {"cntrl", cntrl},
        {"digit", digit}, {"graph", graph}, {"lower", lower}, {"print", print},
        {"punct", punct}, {"space", space}, {"upper", upper}, {"xdigit", xdigit},
    };
    for (const auto& [n, bit] : kNames) {
        if (n == name) return bit;
    }
    return 0;
}

// ASCII only, independent of the process locale.
bool in_posix_class(std::uint32_t mask, char32_t c) {
    // Also turns away the bytes 128 to 255 seen in byte mode and the markers for invalid UTF-8, so
    // these can only match a POSIX class through negation.
    if (c >= 128) return false;
    bool is_upper = c >= 'A' && c <= 'Z';
    bool is_lower = c >= 'a' && c <= 'z';
    bool is_digit = c >= '0' && c <= '9';
    bool is_alpha = is_upper || is_lower;
    bool is_space = c == ' ' || (c >= '\t' && c <= '\r');
    bool is_cntrl = c < 32 || c == 127;
    bool is_graph = c > 32 && c < 127;
    bool is_xdigit = is_digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return ((mask & alnum) && (is_alpha || is_digit)) || ((mask & alpha) && is_alpha) ||
           ((mask & blank) && (c == ' ' || c == '\t')) || ((mask & cntrl) && is_cntrl) ||
           ((mask & digit) && is_digit) || ((mask & graph) && is_graph) || ((mask & lower) && is_lower) ||
           ((mask & print) && (is_graph || c == ' ')) || ((mask & punct) && is_graph && !is_alpha && !is_digit) ||
           ((mask & space) && is_space) || ((mask & upper) && is_upper) || ((mask & xdigit) && is_xdigit);
}

Error syntax_error(std::size_t position, std::string_view what) {
    return Error(fmt::format("Pattern syntax error near position {}: {}", position, what), ErrorKind::invalid_input);
}

// A parsed piece of pattern before it is flattened into a SegmentPattern.
struct Node {
    enum class Kind : std::uint8_t { literal, any, star, cls, alt, slash };
    Kind kind = Kind::literal;
    std::size_t pos = 0;
    std::string bytes;  // literal
    std::uint32_t posix = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // cls
    std::vector<std::vector<Node>> alts;                // alt
};

// Recursive descent over one pattern with a single cursor, i_, shared by all levels, so an outer
// call continues where the inner one stopped. It holds a view and a reference, so the text and the
// syntax must outlive it, and it is good for one parse() call.
class Parser {
public:
    Parser(std::string_view s, const GlobSyntax& syntax) : s_(s), syn_(syntax) {}

    Result<std::vector<Node>> parse() {
        auto seq = parse_seq(0);
        if (!seq) return std::move(seq).error();
        return seq;
    }

private:
    Result<std::vector<Node>> parse_seq(int depth) {
        std::vector<Node> out;
        while (i_ < s_.size()) {
            char c = s_[i_];
            // Inside braces the "," or "}" is left unread, so the caller can tell whether another
            // alternative follows. At depth 0 both are ordinary characters, which is why the
            // outermost call runs to the end of the text.
            if (syn_.braces && depth > 0 && (c == ',' || c == '}')) return out;
            Node n;
            n.pos = i_;
            if (syn_.backslash_escapes && c == '\\') {
                if (i_ + 1 == s_.size()) return syntax_error(i_, "dangling \"\\\" at the end of the pattern");
                // The escape covers a whole character, so in UTF-8 mode all bytes of a multi-byte
                // character go into one literal node.
                std::size_t len = decode(s_, i_ + 1, syn_.utf8).len;
                n.bytes.assign(s_.substr(i_ + 1, len));
                i_ += 1 + len;
            } else if (c == '*') {
                n.kind = Node::Kind::star;
                ++i_;
            } else if (c == '?') {
                n.kind = Node::Kind::any;
                ++i_;
            } else if (c == '[') {
                auto r = parse_class(n);
                if (!r) return std::move(r).error();
            } else if (syn_.braces && c == '{') {
                if (depth >= kMaxBraceDepth) return syntax_error(i_, "braces nested too deeply");
                n.kind = Node::Kind::alt;
                ++i_;
                // Each round reads one alternative, which may be empty: "{,x}" yields an empty
                // sequence and then "x". parse_seq returns without error either on a separator or
                // at the end of the text, and the latter means that the group was not closed.
                for (;;) {
                    auto alt = parse_seq(depth + 1);
                    if (!alt) return std::move(alt).error();
                    n.alts.push_back(std::move(*alt));
                    if (i_ >= s_.size()) return syntax_error(n.pos, "unclosed \"{\"");
                    char d = s_[i_++];
                    if (d == '}') break;
                }
            } else if (syn_.split_components && c == '/') {
                n.kind = Node::Kind::slash;
                ++i_;
            } else {
                // Literals are collected byte by byte, even in UTF-8 mode; SegmentBuilder joins
                // neighbours again, and literals are compared as bytes anyway.
                n.bytes.assign(1, c);
                ++i_;
            }
            out.push_back(std::move(n));
        }
        return out;
    }

    // One member character of a class, escapes resolved; advances past it.
    Result<char32_t> read_member() {
        if (syn_.backslash_escapes && s_[i_] == '\\') {
            if (i_ + 1 == s_.size()) return syntax_error(i_, "dangling \"\\\" at the end of the pattern");
            ++i_;
        }
        Decoded d = decode(s_, i_, syn_.utf8);
        i_ += d.len;
        return d.cp;
    }

    // Reads from "[" to its closing "]". It consumes any "/" on the way, so "[a/b]" is not split
    // into components. Members add up: the class matches if a range or a POSIX class holds the
    // character, and negation is applied last, in class_matches.
    Result<void> parse_class(Node& n) {
        n.kind = Node::Kind::cls;
        const std::size_t start = i_++;
        const auto unclosed = [&] { return syntax_error(start, "unclosed character class \"[\""); };
        if (i_ < s_.size() && (s_[i_] == '!' || (syn_.caret_negates && s_[i_] == '^'))) {
            n.negated = true;
            ++i_;
        }
        // A "]" right after the opening (or its negation) is a member, not the end.
        for (bool first = true;; first = false) {
            if (i_ >= s_.size()) return unclosed();
            char c = s_[i_];
            if (c == ']' && !first) {
                ++i_;
                return ok();
            }
            if (syn_.posix_classes && c == '[' && i_ + 1 < s_.size() && s_[i_ + 1] == ':') {
                std::size_t close = s_.find(']', i_ + 2);
                if (close == std::string_view::npos) return unclosed();
                // For "[[:alpha:]]" i_ is 1 and close is 9, so the name is the 5 bytes from offset
                // 3 and reading resumes at 10. The lower bound on close stops "[:]" from using one
                // colon as both the opening and the closing one.
                if (close >= i_ + 3 && s_[close - 1] == ':') {
                    std::string_view name = s_.substr(i_ + 2, close - 1 - (i_ + 2));
                    std::uint32_t bit = posix_class_bit(name);
                    if (bit == 0) return syntax_error(i_, fmt::format("unknown character class \"[:{}:]\"", name));
                    n.posix |= bit;
                    i_ = close + 1;
                    continue;
                }
                // No ":]" before the next "]": the "[" is an ordinary member.
            }
            const std::size_t member_pos = i_;
            auto lo = read_member();
            if (!lo) return std::move(lo).error();
            // A "-" right before "]" is not a range operator: "[a-]" holds "a" and "-". An escaped
            // bound is resolved by read_member before the comparison.
            if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
                ++i_;
                auto hi = read_member();
                if (!hi) return std::move(hi).error();
                if (*hi < *lo) {
                    if (syn_.reversed_range_is_error) return syntax_error(member_pos, "invalid character range");
                    continue;  // matches nothing, like an empty range
                }
                n.ranges.emplace_back(*lo, *hi);
            } else {
                n.ranges.emplace_back(*lo, *lo);
            }
        }
    }

    std::string_view s_;
    const GlobSyntax& syn_;
    std::size_t i_ = 0;
};

}  // namespace

// Flattens nodes into tokens and picks the cheapest way to match them. For "ab*c" literals_
// becomes "abc", with the tokens literal (0, 2), star, literal (2, 1).
class SegmentBuilder {
public:
    static SegmentPattern build(const std::vector<Node>& nodes, bool utf8) {
        SegmentPattern p;
        p.utf8_ = utf8;
        using Op = SegmentPattern::Op;
        for (const Node& n : nodes) {
            switch (n.kind) {
                case Node::Kind::literal:
                    // Extends the previous literal token when its bytes end where the new ones
                    // will be appended. This must run before literals_ grows, since the check
                    // compares against the old size.
                    if (!p.tokens_.empty() && p.tokens_.back().op == Op::literal &&
                        p.tokens_.back().index + p.tokens_.back().size == p.literals_.size()) {
                        p.tokens_.back().size += static_cast<std::uint32_t>(n.bytes.size());
                    } else {
                        p.tokens_.push_back({Op::literal, static_cast<std::uint32_t>(p.literals_.size()),
                                             static_cast<std::uint32_t>(n.bytes.size())});
                    }
                    p.literals_ += n.bytes;
                    break;
                case Node::Kind::any:
                    p.tokens_.push_back({Op::any});
                    break;
                case Node::Kind::star:
                    // Runs of stars mean the same as one.
                    if (p.tokens_.empty() || p.tokens_.back().op != Op::star) p.tokens_.push_back({Op::star});
                    break;
                case Node::Kind::cls:
                    p.tokens_.push_back({Op::cls, static_cast<std::uint32_t>(p.classes_.size())});
                    p.classes_.push_back({n.negated, n.posix, n.ranges});
                    break;
                case Node::Kind::alt:
                case Node::Kind::slash:
                    break;  // expanded or split away before building
            }
        }
        // The special shapes contain at most one literal token, so literals_ as a whole is the
        // text to compare. "*.cc" becomes suffix with ".cc"; an empty pattern becomes literal and
        // matches only the empty name.
        const auto& t = p.tokens_;
        if (t.empty() || (t.size() == 1 && t[0].op == Op::literal)) {
            p.shape_ = SegmentPattern::Shape::literal;
        } else if (t.size() == 1 && t[0].op == Op::star) {
            p.shape_ = SegmentPattern::Shape::anything;
        } else if (t.size() == 2 && t[0].op == Op::star && t[1].op == Op::literal) {
            p.shape_ = SegmentPattern::Shape::suffix;
        } else if (t.size() == 2 && t[0].op == Op::literal && t[1].op == Op::star) {
            p.shape_ = SegmentPattern::Shape::prefix;
        } else {
            p.shape_ = SegmentPattern::Shape::general;
        }
        return p;
    }
};

bool SegmentPattern::matches(std::string_view name) const {
    switch (shape_) {
        case Shape::literal: return name == literals_;
        case Shape::anything: return true;
        case Shape::prefix: return name.substr(0, literals_.size()) == literals_;
        case Shape::suffix:
            // The size test must come first, as the subtraction would wrap around for a name
            // shorter than the suffix. The prefix case needs no such test because substr clamps
            // the length.
            return name.size() >= literals_.size() && name.substr(name.size() - literals_.size()) == literals_;
        case Shape::general: return match_general(name);
    }
    return false;
}

bool SegmentPattern::class_matches(const CharClass& c, char32_t ch) const {
    bool hit = c.posix != 0 && in_posix_class(c.posix, ch);
    for (std::size_t i = 0; !hit && i < c.ranges.size(); ++i) {
        hit = ch >= c.ranges[i].first && ch <= c.ranges[i].second;
    }
    return hit != c.negated;
}

// Greedy matching with one backtrack point at the last star seen: with only "*" as a variable-length
// token this is exact, and it takes at most pattern × name steps.
bool SegmentPattern::match_general(std::string_view s) const {
    const std::size_t n = tokens_.size();
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t p = 0, t = 0, star_p = npos, star_t = 0;
    while (t < s.size()) {
        if (p < n) {
            const Token& tok = tokens_[p];
            if (tok.op == Op::star) {
                star_p = ++p;
                star_t = t;
                continue;
            }
            bool hit = false;
            std::size_t adv = 0;
            switch (tok.op) {
                case Op::literal:
                    // compare clamps at the end of the name, so a literal longer than what is left
                    // simply differs.
                    hit = s.compare(t, tok.size, literals_, tok.index, tok.size) == 0;
                    adv = tok.size;
                    break;
                case Op::any:
                    hit = true;
                    adv = utf8_ ? decode_utf8(s, t).len : 1;
                    break;
                case Op::cls: {
                    Decoded d = decode(s, t, utf8_);
                    hit = class_matches(classes_[tok.index], d.cp);
                    adv = d.len;
                    break;
                }
                case Op::star: break;
            }
            if (hit) {
                t += adv;
                ++p;
                continue;
            }
        }
        if (star_p == npos) return false;
        // The last star takes one more character and the tokens after it start over. Stepping by
        // whole characters keeps "?" and classes from starting in the middle of a valid UTF-8
        // sequence.
        star_t += utf8_ ? decode_utf8(s, star_t).len : 1;
        t = star_t;
        p = star_p;
    }
    while (p < n && tokens_[p].op == Op::star) ++p;
    return p == n;
}

// Needs i below s.size(), like decode_utf8.
std::size_t utf8_char_length(std::string_view s, std::size_t i) { return decode_utf8(s, i).len; }

Result<std::vector<PatternComponent>> compile_components(std::string_view pattern, const GlobSyntax& syntax) {
    GlobSyntax syn = syntax;
    // A group could hold a "/" and so span components, which the flat cut at slash nodes below
    // cannot express. With splitting on, "{" is therefore an ordinary character.
    if (syn.split_components) syn.braces = false;
    auto nodes = Parser(pattern, syn).parse();
    if (!nodes) return std::move(nodes).error();

    std::vector<PatternComponent> out;
    std::size_t begin = 0;  // index into nodes
    std::size_t text_begin = 0;
    // Compiles the nodes from `begin` up to `end`, moving them out, so each node may be used once.
    // The final call below runs even for an empty pattern, so the result has at least one
    // component; "a//b" gives an empty one in the middle.
    const auto finish = [&](std::size_t end, std::size_t text_end) {
        std::vector<Node> piece(std::make_move_iterator(nodes->begin() + static_cast<std::ptrdiff_t>(begin)),
                                std::make_move_iterator(nodes->begin() + static_cast<std::ptrdiff_t>(end)));
        PatternComponent c;
        c.text.assign(pattern.substr(text_begin, text_end - text_begin));
        c.position = text_begin;
        std::size_t stars = 0;
        bool only_stars = !piece.empty();
        // Stars are counted on nodes, not on text, so an escaped star does not count: "\**" is a
        // literal star and a wildcard, not a component that spans levels.
        for (std::size_t k = 0; k < piece.size(); ++k) {
            bool star = piece[k].kind == Node::Kind::star;
            stars += star ? 1 : 0;
            only_stars = only_stars && star;
            if (star && k > 0 && piece[k - 1].kind == Node::Kind::star) c.adjacent_stars = true;
        }
        if (only_stars && stars >= 2) {
            c.kind = PatternComponent::Kind::any_levels;
            c.adjacent_stars = false;
        }
        c.segment = SegmentBuilder::build(piece, syn.utf8);
        out.push_back(std::move(c));
    };
    for (std::size_t k = 0; k < nodes->size(); ++k) {
        if ((*nodes)[k].kind == Node::Kind::slash) {
            std::size_t slash_pos = (*nodes)[k].pos;
            finish(k, slash_pos);
            begin = k + 1;
            text_begin = slash_pos + 1;
        }
    }
    finish(nodes->size(), pattern.size());
    return out;
}

namespace {

// Appends every expansion of `seq` to each prefix in `acc`; false when the cap is exceeded.
bool expand(const std::vector<Node>& seq, std::vector<std::vector<Node>>& acc, std::size_t cap) {
    for (const Node& n : seq) {
        if (n.kind != Node::Kind::alt) {
            for (auto& prefix : acc) prefix.push_back(n);
            continue;
        }
        std::vector<std::vector<Node>> next;
        for (const auto& alt : n.alts) {
            std::vector<std::vector<Node>> branch = acc;
            if (!expand(alt, branch, cap)) return false;
            if (next.size() + branch.size() > cap) return false;
            for (auto& b : branch) next.push_back(std::move(b));
        }
        acc = std::move(next);
    }
    return true;
}

}  // namespace

Result<std::vector<SegmentPattern>> compile_alternatives(std::string_view pattern, const GlobSyntax& syntax,
                                                         std::size_t max_alternatives) {
    GlobSyntax syn = syntax;
    syn.split_components = false;
    auto nodes = Parser(pattern, syn).parse();
    if (!nodes) return std::move(nodes).error();
    // Starts with one empty prefix, because expand only extends prefixes that exist; an empty list
    // would stay empty.
    std::vector<std::vector<Node>> flat(1);
    if (!expand(*nodes, flat, max_alternatives)) {
        return syntax_error(0, fmt::format("more than {} alternatives", max_alternatives));
    }
    std::vector<SegmentPattern> out;
    out.reserve(flat.size());
    for (const auto& f : flat) out.push_back(SegmentBuilder::build(f, syn.utf8));
    return out;
}

bool match_path_components(const std::vector<PatternComponent>& components, std::string_view path) {
    constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Start of the next level, or kEnd after the last. kEnd differs from path.size() because a
    // path ending in "/" still has an empty last name.
    const auto next_of = [&](std::size_t t) {
        std::size_t slash = path.find('/', t);
        return slash == std::string_view::npos ? kEnd : slash + 1;
    };
    const std::size_t n = components.size();
    std::size_t p = 0, t = path.empty() ? kEnd : 0, star_p = npos, star_t = 0;
    // The same greedy scheme as within a name, one level at a time, with "**" as the star.
    while (t != kEnd) {
        if (p < n) {
            const PatternComponent& c = components[p];
            if (c.kind == PatternComponent::Kind::any_levels) {
                star_p = ++p;
                star_t = t;
                continue;
            }
            std::size_t next = next_of(t);
            std::string_view name = path.substr(t, next == kEnd ? std::string_view::npos : next - 1 - t);
            if (c.kind == PatternComponent::Kind::one_level || c.segment.matches(name)) {
                t = next;
                ++p;
                continue;
            }
        }
        if (star_p == npos) return false;
        star_t = next_of(star_t);
        t = star_t;
        p = star_p;
    }
    while (p < n && components[p].kind == PatternComponent::Kind::any_levels) ++p;
    return p == n;
}

}  // namespace zelvor::base::fs
