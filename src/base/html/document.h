// base/html — HTML documents: parsing and walking the tree.
// Owns: Document (a parsed page, HTML5 error recovery by gumbo), Node (a read-only view of one node).
// Not here: selectors (selector.h), rendering to Markdown or text (convert.h).
// Uses: gumbo (inside the implementation and through Node::raw()).
//
// Broken markup is repaired the way browsers repair it. Markup nested more deeply than kMaxParseDepth
// is refused before parsing: the parser's work grows with the square of the depth. The tree lives in
// one arena owned by the Document and is released at once, without walking it.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

struct GumboInternalNode;

namespace zelvor::base::html {

// A view of one node of a Document; valid while the Document lives. Cheap to copy.
class Node {
public:
    Node() = default;
    explicit Node(const GumboInternalNode* node) : node_(node) {}

    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const Node& other) const { return node_ == other.node_; }

    bool is_element() const;  // elements and <template>
    bool is_text() const;     // text, white space and CDATA
    bool is_document() const;

    // Lower-case tag name of an element ("div", also for tags the parser does not know); empty otherwise.
    std::string tag() const;
    // The value of attribute `name` (lower-case), or nullopt.
    std::optional<std::string_view> attr(std::string_view name) const;
    // The text of a text node; empty otherwise.
    std::string_view text() const;

    Node parent() const;
    std::size_t child_count() const;
    Node child(std::size_t index) const;
    std::vector<Node> children() const;
    std::vector<Node> element_children() const;

    // All text beneath this node in document order, as written (no white-space folding).
    std::string text_content() const;

    const GumboInternalNode* raw() const { return node_; }

private:
    const GumboInternalNode* node_ = nullptr;
};

// Elements open at once (as counted by nesting_depth) beyond which a document is refused.
inline constexpr std::size_t kMaxParseDepth = 1024;

// The most elements open at once, counted from the tags alone: comments and the text of script,
// style and similar elements are skipped, void elements and those whose end tag may be left out
// (p, li, td, ...) are not counted. A fast upper estimate of the tree's depth, not the parser's count.
std::size_t nesting_depth(std::string_view html);

class Document {
public:
    // A tree with html, head and body elements for any input, unless it nests deeper than
    // kMaxParseDepth (kind invalid_input, "HTML is nested too deeply to parse").
    static Result<Document> parse(std::string_view html);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Node root() const;  // the document node
    Node html() const;  // the <html> element

private:
    struct Impl;
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::base::html
