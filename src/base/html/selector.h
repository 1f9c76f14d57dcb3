// base/html — a small CSS-selector matcher over parsed documents.
// Supports: type selectors and "*", #id, .class, attribute tests ([a], [a=v], [a~=v], [a|=v], [a^=v],
// [a$=v], [a*=v], values bare or quoted), the descendant (" ") and child (">") combinators, and
// comma-separated lists. Type and attribute names compare without case; values with case.
// Not here: pseudo-classes and sibling combinators (refused when parsed).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/html/document.h"

namespace zelvor::base::html {

class Selector {
public:
    // Fails (kind invalid_input) naming what could not be read.
    static Result<Selector> parse(std::string_view text);

    // Whether `element` matches any selector of the list.
    bool matches(Node element) const;
    // The matching elements beneath `scope` (not `scope` itself), in document order.
    std::vector<Node> select_all(Node scope) const;
    // The first of select_all, or an empty Node.
    Node select_first(Node scope) const;

    enum class AttrOp { exists, equals, includes, dash, prefix, suffix, contains };
    struct AttrTest {
        std::string name;
        AttrOp op = AttrOp::exists;
        std::string value;
    };
    struct Compound {
        std::string tag;  // empty: any
        std::vector<std::string> ids;
        std::vector<std::string> classes;
        std::vector<AttrTest> attrs;
    };
    enum class Combinator { descendant, child };
    struct Complex {
        std::vector<Compound> compounds;        // left to right
        std::vector<Combinator> combinators;    // combinators[i] sits between compounds[i] and [i + 1]
    };

private:
    std::vector<Complex> list_;
};

}  // namespace zelvor::base::html
