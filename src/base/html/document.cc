#include "base/html/document.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zelvor::base::html {
namespace {

// Bump allocation for one parse. Freeing is a no-op; the whole arena goes with the Document. That
// lets us drop the tree without gumbo's recursive destroy, which deep nesting would overflow.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (void* block : blocks_) std::free(block);
    }

    void* allocate(std::size_t size) {
        size = (size + kAlign - 1) / kAlign * kAlign;
        if (size > kBlockBytes / 4) return new_block(size);  // a big piece gets a block of its own
        if (left_ < size) {
            cursor_ = static_cast<char*>(new_block(kBlockBytes));
            left_ = kBlockBytes;
        }
        void* out = cursor_;
        cursor_ += size;
        left_ -= size;
        return out;
    }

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

}  // namespace

struct Document::Impl {
    Arena arena;
    GumboOutput* output = nullptr;
};

Document Document::parse(std::string_view html) {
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
Document::~Document() = default;

Node Document::root() const { return Node(impl_->output->document); }
Node Document::html() const { return Node(impl_->output->root); }

bool Node::is_element() const {
    return node_ != nullptr && (node_->type == GUMBO_NODE_ELEMENT || node_->type == GUMBO_NODE_TEMPLATE);
}

bool Node::is_text() const {
    return node_ != nullptr && (node_->type == GUMBO_NODE_TEXT || node_->type == GUMBO_NODE_WHITESPACE ||
                                node_->type == GUMBO_NODE_CDATA);
}

bool Node::is_document() const { return node_ != nullptr && node_->type == GUMBO_NODE_DOCUMENT; }

std::string Node::tag() const {
    if (!is_element()) return {};
    const GumboElement& element = node_->v.element;
    if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
    GumboStringPiece original = element.original_tag;
    gumbo_tag_from_original_text(&original);
    std::string name(original.data == nullptr ? "" : std::string(original.data, original.length));
    for (char& c : name) c = ascii_lower(c);
    return name;
}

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

std::size_t Node::child_count() const {
    const GumboVector* children = child_vector(node_);
    return children == nullptr ? 0 : children->length;
}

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

std::string Node::text_content() const {
    std::string out;
    // Iterative walk: document order without recursion.
    std::vector<std::pair<Node, std::size_t>> stack;
    if (is_text()) return std::string(text());
    stack.emplace_back(*this, 0);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next >= node.child_count()) {
            stack.pop_back();
            continue;
        }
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
