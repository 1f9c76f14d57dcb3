/*
 * Parses HTML with gumbo and gives read access to the resulting tree. Document::parse first
 * estimates the nesting from the raw text and refuses what is too deep, then lets gumbo build the
 * tree inside an Arena. The Document owns both through its Impl, while a Node is just a pointer
 * into that tree, so Nodes and the views they return are valid only as long as the Document lives.
 * Node methods check for null and for the node's type before they read, and answer with an empty
 * value where the question does not apply.
 */
#include "base/html/document.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

namespace zelvor::base::html {
namespace {

// Bump allocation for one parse. Freeing is a no-op; the whole arena goes with the Document. That
// lets us drop the tree without gumbo's recursive destroy, which deep nesting would overflow.
class Arena {
public:
    Arena() = default;
    // A copy would free the same blocks a second time.
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (void* block : blocks_) std::free(block);
    }

    void* allocate(std::size_t size) {
        // Rounds up to a multiple of kAlign so that the next piece starts aligned too: with an
        // alignment of 16, a request for 20 takes 32.
        size = (size + kAlign - 1) / kAlign * kAlign;
        // Leaves the current block in place, so its remaining room still serves later small
        // pieces.
        if (size > kBlockBytes / 4) return new_block(size);  // a big piece gets a block of its own
        if (left_ < size) {
            // What was left of the old block stays unused; the block itself is still listed in
            // blocks_ and freed with the rest.
            cursor_ = static_cast<char*>(new_block(kBlockBytes));
            left_ = kBlockBytes;
        }
        void* out = cursor_;
        cursor_ += size;
        left_ -= size;
        return out;
    }

    // gumbo passes its userdata back as `self`, which must therefore be the Arena.
    static void* allocate_cb(void* self, std::size_t size) { return static_cast<Arena*>(self)->allocate(size); }
    static void free_cb(void*, void*) {}

private:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    static constexpr std::size_t kBlockBytes = 256 * 1024;

    void* new_block(std::size_t size) {
        void* block = std::malloc(size);
        if (block == nullptr) throw std::bad_alloc();
        blocks_.push_back(block);
        return block;
    }

    std::vector<void*> blocks_;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// An exact comparison, so callers pass lower-case names.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

// Elements that never hold children, or whose end tag the parser supplies itself.
bool never_nests(std::string_view name) {
    return is_one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track",
                         "wbr", "param", "keygen", "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup",
                         "thead", "tbody", "tfoot", "colgroup", "caption", "rb", "rt", "rtc", "rp", "html", "head",
                         "body"});
}

// Tags written inside these are text, not markup: a "<div>" in a script string must not count as
// nesting.
bool raw_text(std::string_view name) {
    return is_one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Offset of the "</name" that ends a raw-text element (any case), or npos.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
        // Too little text is left for the name, so no later match can exist either.
        if (i + 2 + name.size() > html.size()) return std::string_view::npos;
        bool same = true;
        // Only the text is lowered; `name` must be in lower case already.
        for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(html[i + 2 + k]) == name[k];
        if (same) return i;
    }
    return std::string_view::npos;
}

}  // namespace

// Scans the text without building a tree, and counts open elements except those that never_nests()
// lists. In "<div><p><b>x</b></div>" div makes 1, p is passed over and b makes 2, so the result is
// 2.
std::size_t nesting_depth(std::string_view html) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.substr(i, 4) == "<!--") {
            const std::size_t end = html.find("-->", i + 4);
            // An unclosed comment swallows the rest of the text, so no tags follow.
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        std::size_t k = i + 1 + (closing ? 1 : 0);
        std::string name;
        while (k < html.size() && tag_char(html[k])) {
            // Long names are cut to 16 characters, which bounds the copy; every name in the lists
            // above is shorter, so a cut name matches none of them.
            if (name.size() < 16) name += ascii_lower(html[k]);
            ++k;
        }
        // Not a tag, as in "a < b" or a doctype; go on after the "<".
        if (name.empty()) {
            ++i;
            continue;
        }
        const std::size_t gt = html.find('>', k);
        if (gt == std::string_view::npos) break;
        // gt - 1 is in range, since at least "<" and one name character come before it.
        const bool self_closing = html[gt - 1] == '/';
        i = gt + 1;
        if (closing) {
            // An end tag without a matching start must not take the unsigned count below zero.
            if (!never_nests(name) && depth > 0) --depth;
            continue;
        }
        if (raw_text(name)) {
            const std::size_t end = find_end_tag(html, i, name);
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        if (!self_closing && !never_nests(name)) deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

// `output` and the tree it leads to lie in `arena`, so they are released with it and need no gumbo
// call.
struct Document::Impl {
    Arena arena;
    GumboOutput* output = nullptr;
};

Result<Document> Document::parse(std::string_view html) {
    // Comes before the parser is called, so text over the limit never reaches gumbo.
    if (nesting_depth(html) > kMaxParseDepth) {
        return Error("HTML is nested too deeply to parse", ErrorKind::invalid_input);
    }
    auto impl = std::make_unique<Impl>();
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate_cb;
    options.deallocator = &Arena::free_cb;
    options.userdata = &impl->arena;
    options.max_errors = 0;  // parse errors are not kept: nothing here reads them
    impl->output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (impl->output == nullptr) throw std::bad_alloc();
    return Document(std::move(impl));
}

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Document::~Document() = default;

// The document node, above the html element. A Document that has been moved from has no impl_, so
// neither accessor may be called on it.
Node Document::root() const { return Node(impl_->output->document); }
Node Document::html() const { return Node(impl_->output->root); }

// gumbo gives template elements a type of their own but keeps their data in v.element too. The
// data is a union, so the type must be tested before v is read.
bool Node::is_element() const {
    return node_ != nullptr && (node_->type == GUMBO_NODE_ELEMENT || node_->type == GUMBO_NODE_TEMPLATE);
}

// White space between elements is a node type of its own and counts as text, or words in
// neighbouring inline elements would run together.
bool Node::is_text() const {
    return node_ != nullptr && (node_->type == GUMBO_NODE_TEXT || node_->type == GUMBO_NODE_WHITESPACE ||
                                node_->type == GUMBO_NODE_CDATA);
}

bool Node::is_document() const { return node_ != nullptr && node_->type == GUMBO_NODE_DOCUMENT; }

std::string Node::tag() const {
    if (!is_element()) return {};
    const GumboElement& element = node_->v.element;
    if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
    // gumbo does not name unknown elements, so the name is cut from the source: "<My-Tag a=1>"
    // gives "my-tag". The piece points into the HTML given to parse, which must still exist at
    // this point.
    GumboStringPiece original = element.original_tag;
    gumbo_tag_from_original_text(&original);
    std::string name(original.data == nullptr ? "" : std::string(original.data, original.length));
    for (char& c : name) c = ascii_lower(c);
    return name;
}

// Names are compared exactly. nullopt means the attribute is absent; one without a value gives an
// empty view.
std::optional<std::string_view> Node::attr(std::string_view name) const {
    if (!is_element()) return std::nullopt;
    const GumboVector& attributes = node_->v.element.attributes;
    for (unsigned i = 0; i < attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
        if (a->name != nullptr && name == a->name) return std::string_view(a->value == nullptr ? "" : a->value);
    }
    return std::nullopt;
}

std::string_view Node::text() const {
    if (!is_text() || node_->v.text.text == nullptr) return {};
    return node_->v.text.text;
}

Node Node::parent() const { return node_ == nullptr ? Node() : Node(node_->parent); }

namespace {
const GumboVector* child_vector(const GumboNode* node) {
    if (node == nullptr) return nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
    return nullptr;
}
}  // namespace

// Nodes that cannot have children, text and null among them, count 0.
std::size_t Node::child_count() const {
    const GumboVector* children = child_vector(node_);
    return children == nullptr ? 0 : children->length;
}

// An index past the end gives a null Node rather than an error.
Node Node::child(std::size_t index) const {
    const GumboVector* children = child_vector(node_);
    if (children == nullptr || index >= children->length) return Node();
    return Node(static_cast<const GumboNode*>(children->data[index]));
}

std::vector<Node> Node::children() const {
    std::vector<Node> out;
    const std::size_t n = child_count();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(child(i));
    return out;
}

std::vector<Node> Node::element_children() const {
    std::vector<Node> out;
    const std::size_t n = child_count();
    for (std::size_t i = 0; i < n; ++i) {
        if (Node c = child(i); c.is_element()) out.push_back(c);
    }
    return out;
}

// Includes the text of every element below, scripts and hidden ones too, without folding white
// space; comments add nothing.
std::string Node::text_content() const {
    std::string out;
    // Iterative walk: document order without recursion.
    std::vector<std::pair<Node, std::size_t>> stack;
    // A text node has no children, so the loop below would return nothing for it.
    if (is_text()) return std::string(text());
    stack.emplace_back(*this, 0);
    while (!stack.empty()) {
        // Each entry pairs a node with the index of its next child, so the parent resumes where it
        // stopped once a child is done.
        auto& [node, next] = stack.back();
        if (next >= node.child_count()) {
            stack.pop_back();
            continue;
        }
        // The index must advance before the push below: emplace_back may move the stack's storage,
        // which leaves `node` and `next` dangling.
        Node c = node.child(next++);
        if (c.is_text()) {
            out += c.text();
        } else if (c.is_element()) {
            stack.emplace_back(c, 0);
        }
    }
    return out;
}

}  // namespace zelvor::base::html
