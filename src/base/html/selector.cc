/*
 * Turns selector text into compounds joined by combinators, then tests nodes against them. A
 * recursive descent reads the text from left to right with one shared position, and the first
 * error ends the parse. Matching runs the other way: the rightmost compound is tried on the
 * candidate node, the ones before it on its ancestors. Parsing lowers tag and attribute names
 * once, so matching compares strings directly.
 */
#include "base/html/selector.h"

#include <fmt/format.h>

namespace zelvor::base::html {
namespace {

// ASCII only and independent of the locale; bytes from 0x80 up pass through, so UTF-8 names stay
// intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool is_selector_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The cast matters where plain char is signed: the bytes of multi-byte UTF-8 characters would
// compare as negative and end the name.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<std::vector<Selector::Complex>> list() {
        std::vector<Selector::Complex> out;
        for (;;) {
            skip_space();
            Selector::Complex complex;
            if (auto r = this->complex(complex); !r) return std::move(r).error();
            out.push_back(std::move(complex));
            skip_space();
            if (at_end()) break;
            if (peek() != ',') return fail(fmt::format("unexpected '{}'", peek()));
            ++pos_;
        }
        return out;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_space() {
        while (!at_end() && is_selector_space(peek())) ++pos_;
    }
    Error fail(std::string what) const {
        return Error(fmt::format("Invalid selector \"{}\": {} at offset {}", text_, what, pos_), ErrorKind::invalid_input);
    }

    // May return an empty string, which callers that need a name must refuse. A backslash takes
    // the next byte literally, so "a\.b" reads as "a.b"; one at the very end of the text stops the
    // name.
    std::string name() {
        std::string out;
        while (!at_end()) {
            if (peek() == '\\' && pos_ + 1 < text_.size()) {
                out += text_[pos_ + 1];
                pos_ += 2;
            } else if (is_name_char(peek())) {
                out += peek();
                ++pos_;
            } else {
                break;
            }
        }
        return out;
    }

    // On success out holds one combinator fewer than compounds, which complex_matches relies on
    // for its indexing. A comma is left for list() to consume. After a combinator the loop demands
    // another compound, so "a >" fails with "a selector is missing".
    Result<void> complex(Selector::Complex& out) {
        for (;;) {
            Selector::Compound compound;
            if (auto r = this->compound(compound); !r) return r;
            out.compounds.push_back(std::move(compound));
            // Tells white space that acts as a combinator from none at all: "a b" moves the
            // position and gives descendant, while "a > b" meets '>' first and gives child.
            const std::size_t before = pos_;
            skip_space();
            if (at_end() || peek() == ',') return ok();
            if (peek() == '>') {
                ++pos_;
                skip_space();
                out.combinators.push_back(Selector::Combinator::child);
            } else if (peek() == '+' || peek() == '~') {
                return fail(fmt::format("the combinator '{}' is not supported", peek()));
            } else if (pos_ > before) {
                out.combinators.push_back(Selector::Combinator::descendant);
            } else {
                return fail(fmt::format("unexpected '{}'", peek()));
            }
        }
    }

    Result<void> compound(Selector::Compound& out) {
        const std::size_t start = pos_;
        if (!at_end() && peek() == '*') {
            // An empty tag already means any element, so only the position moves; that also keeps
            // a lone "*" from counting as missing below.
            ++pos_;
        } else if (!at_end() && is_name_char(peek())) {
            out.tag = lowered(name());
        }
        while (!at_end()) {
            const char c = peek();
            if (c == '#' || c == '.') {
                ++pos_;
                std::string n = name();
                if (n.empty()) return fail(fmt::format("a name must follow '{}'", c));
                (c == '#' ? out.ids : out.classes).push_back(std::move(n));
            } else if (c == '[') {
                ++pos_;
                Selector::AttrTest test;
                if (auto r = attribute(test); !r) return r;
                out.attrs.push_back(std::move(test));
            } else if (c == ':') {
                return fail("pseudo-classes are not supported");
            } else {
                break;
            }
        }
        // An unmoved position means nothing was read, as for empty text or after a trailing comma.
        // An accepted selector therefore has at least one compound.
        if (pos_ == start) return fail(at_end() ? "a selector is missing" : fmt::format("unexpected '{}'", peek()));
        return ok();
    }

    Result<void> attribute(Selector::AttrTest& out) {
        skip_space();
        out.name = lowered(name());
        if (out.name.empty()) return fail("an attribute name is missing");
        skip_space();
        if (at_end()) return fail("']' is missing");
        if (peek() == ']') {
            ++pos_;
            return ok();
        }
        const char c = peek();
        using Op = Selector::AttrOp;
        if (c == '=') {
            out.op = Op::equals;
            ++pos_;
        } else if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '=' && std::string_view("~|^$*").find(c) != std::string_view::npos) {
            out.op = c == '~' ? Op::includes : c == '|' ? Op::dash : c == '^' ? Op::prefix : c == '$' ? Op::suffix : Op::contains;
            pos_ += 2;
        } else {
            return fail(fmt::format("unexpected '{}' in an attribute test", c));
        }
        skip_space();
        if (at_end()) return fail("an attribute value is missing");
        if (peek() == '"' || peek() == '\'') {
            const char quote = peek();
            ++pos_;
            while (!at_end() && peek() != quote) {
                // Steps over the backslash so that an escaped quote joins the value instead of
                // ending it; the size check keeps the next peek() inside the text.
                if (peek() == '\\' && pos_ + 1 < text_.size()) ++pos_;
                out.value += peek();
                ++pos_;
            }
            if (at_end()) return fail("a closing quote is missing");
            ++pos_;
        } else {
            // A bare value is read as a name, so [a=1.5] stops at the '.' and fails below; such
            // values need quotes.
            out.value = name();
            if (out.value.empty()) return fail("an attribute value is missing");
        }
        skip_space();
        if (at_end() || peek() != ']') return fail("']' is missing");
        ++pos_;
        return ok();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Compares whole words: "btn" is found in "btn primary" but not in "btn-primary".
bool has_word(std::string_view list, std::string_view word) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_selector_space(list[i])) ++i;
        std::size_t j = i;
        while (j < list.size() && !is_selector_space(list[j])) ++j;
        if (j > i && list.substr(i, j - i) == word) return true;
        i = j;
    }
    return false;
}

bool attr_matches(const Selector::AttrTest& test, Node node) {
    std::optional<std::string_view> value = node.attr(test.name);
    if (!value) return false;
    const std::string_view v = *value;
    const std::string_view want = test.value;
    switch (test.op) {
        case Selector::AttrOp::exists: return true;
        case Selector::AttrOp::equals: return v == want;
        case Selector::AttrOp::includes: return !want.empty() && has_word(v, want);
        // "en" matches "en" and "en-US" but not "english". The size test must come before the
        // index, as v may end where want does.
        case Selector::AttrOp::dash: return v == want || (v.starts_with(want) && v.size() > want.size() && v[want.size()] == '-');
        // An empty value is a prefix, suffix and substring of every string; here and in the next
        // two cases it matches nothing instead.
        case Selector::AttrOp::prefix: return !want.empty() && v.starts_with(want);
        case Selector::AttrOp::suffix: return !want.empty() && v.ends_with(want);
        case Selector::AttrOp::contains: return !want.empty() && v.find(want) != std::string_view::npos;
    }
    return false;
}

bool compound_matches(const Selector::Compound& c, Node node) {
    if (!node.is_element()) return false;
    if (!c.tag.empty() && node.tag() != c.tag) return false;
    for (const std::string& id : c.ids) {
        // A missing attribute compares as nullopt and so fails.
        if (node.attr("id") != std::optional<std::string_view>(id)) return false;
    }
    if (!c.classes.empty()) {
        const std::string_view classes = node.attr("class").value_or("");
        for (const std::string& cls : c.classes) {
            if (!has_word(classes, cls)) return false;
        }
    }
    for (const Selector::AttrTest& test : c.attrs) {
        if (!attr_matches(test, node)) return false;
    }
    return true;
}

// Whether compounds[0..=index] match with `node` standing for compounds[index].
bool complex_matches(const Selector::Complex& s, std::size_t index, Node node) {
    if (!compound_matches(s.compounds[index], node)) return false;
    if (index == 0) return true;
    const Selector::Combinator combinator = s.combinators[index - 1];
    // The nearest fitting ancestor may not satisfy the rest, so the climb goes on after a failure.
    // For "ul > li a" and a link inside ul > li > div > li, the inner li fails because its parent
    // is a div; the outer li then succeeds.
    for (Node up = node.parent(); up && up.is_element(); up = up.parent()) {
        if (complex_matches(s, index - 1, up)) return true;
        if (combinator == Selector::Combinator::child) return false;
    }
    return false;
}

}  // namespace

Result<Selector> Selector::parse(std::string_view text) {
    Parser parser(text);
    Result<std::vector<Complex>> list = parser.list();
    if (!list) return std::move(list).error();
    Selector selector;
    selector.list_ = std::move(*list);
    return selector;
}

bool Selector::matches(Node element) const {
    for (const Complex& c : list_) {
        // parse() leaves no selector without compounds, so the subtraction cannot wrap.
        if (complex_matches(c, c.compounds.size() - 1, element)) return true;
    }
    return false;
}

// Walks depth first with an explicit stack of nodes and their next child index. Each element is
// tested once, so "p, p" yields no duplicates. Ancestors outside the scope still count: "div p"
// finds a p beneath scope even when the div encloses scope.
std::vector<Node> Selector::select_all(Node scope) const {
    std::vector<Node> out;
    std::vector<std::pair<Node, std::size_t>> stack;
    stack.emplace_back(scope, 0);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next >= node.child_count()) {
            stack.pop_back();
            continue;
        }
        // The child is copied and the index advanced before emplace_back, which may reallocate the
        // stack and leave node and next dangling.
        Node c = node.child(next++);
        if (!c.is_element()) continue;
        if (matches(c)) out.push_back(c);
        stack.emplace_back(c, 0);
    }
    return out;
}

Node Selector::select_first(Node scope) const {
    std::vector<Node> all = select_all(scope);
    return all.empty() ? Node() : all.front();
}

}  // namespace zelvor::base::html
