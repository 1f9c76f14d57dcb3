#include "base/json/document.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <new>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/extent.h"
#include "base/json/json.h"
#include "base/json/parser.h"
#include "base/json/read_context.h"
#include "base/rt/cpus.h"
#include "base/util/large_buffer.h"

namespace zelvor::base::json {

// Nodes, members and decoded strings of one document live in a few large blocks, so parsing does
// not allocate per value. A document's own arena starts in a small block of its own, which holds
// all of a short document (an event of a stream, a tool call's arguments) without a heap block.
struct Document::Arena {
    static constexpr std::size_t kFirstBlock = 896;

    Arena() {}  // NOLINT(modernize-use-equals-default): a defaulted one would zero `first` when value-initialised
    struct WithFirstBlock {};
    explicit Arena(WithFirstBlock) : has_first(true) {}

    std::vector<util::LargeBuffer> blocks;
    std::byte* next = nullptr;
    std::size_t left = 0;
    std::size_t block_size = 4096;
    std::mutex decoding;  // strings decoded when read: distinct values may be read on several threads
    // Only a document's own arena has it: what a part read apart puts in its arena moves to the
    // document's with the blocks.
    bool has_first = false;
    alignas(std::max_align_t) std::byte first[kFirstBlock];

    void* allocate(std::size_t size, std::size_t align) {
        // align is a power of two
        std::size_t pad = (0 - reinterpret_cast<std::uintptr_t>(next)) & (align - 1);
        if (next == nullptr || pad + size > left) {
            if (next == nullptr && has_first && size <= kFirstBlock && align <= alignof(std::max_align_t)) {
                next = first;
                left = kFirstBlock;
            } else {
                std::size_t want = std::max(block_size, size + align);
                blocks.emplace_back(want);  // not zeroed
                next = reinterpret_cast<std::byte*>(blocks.back().data());
                left = want;
                block_size = std::min<std::size_t>(block_size * 2, std::size_t{1} << 24);
            }
            pad = (0 - reinterpret_cast<std::uintptr_t>(next)) & (align - 1);
        }
        std::byte* out = next + pad;
        next = out + size;
        left -= pad + size;
        return out;
    }

    template <class T>
    T* copy(const T* items, std::size_t n) {
        if (n == 0) return nullptr;
        auto* out = static_cast<T*>(allocate(sizeof(T) * n, alignof(T)));
        std::uninitialized_copy_n(items, n, out);
        return out;
    }

    const char* copy(std::string_view s) {
        if (s.empty()) return "";
        auto* out = static_cast<char*>(allocate(s.size(), 1));
        std::memcpy(out, s.data(), s.size());
        return out;
    }
};

// A string value with escapes: the text between its quotes as written, decoded once asked for.
struct EscapedText {
    std::string_view raw;
    Document::Arena* arena = nullptr;
    mutable const char* decoded = nullptr;
    mutable std::size_t decoded_size = 0;
};

std::string_view Node::decoded() const {
    const EscapedText& text = *escaped;
    if (text.decoded == nullptr) {
        char* out = nullptr;
        {
            std::lock_guard lock(text.arena->decoding);
            out = static_cast<char*>(text.arena->allocate(text.raw.size(), 1));
        }
        text.decoded_size = detail::decode_escaped(text.raw, out);
        text.decoded = out;
    }
    return {text.decoded, text.decoded_size};
}

void Node::assign_string(std::string& out) const {
    if (!boolean || escaped->decoded != nullptr) {
        out.assign(string_view());
        return;
    }
    out.resize(escaped->raw.size());
    out.resize(detail::decode_escaped(escaped->raw, out.data()));
}

Document::Document() : arena_(std::make_unique<Arena>(Arena::WithFirstBlock{})) {
    static_assert(sizeof(Arena) <= 1024, "small enough for the allocator's per-thread cache of small blocks");
}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Builds the nodes bottom-up: finished values wait on a stack until their container closes, then
// move into the arena in one piece.
class DocumentBuilder {
public:
    static constexpr bool kKeepsEscapes = true;

    // The stacks of pending values, kept per thread so a long array does not regrow them on every
    // parse.
    struct Stacks {
        std::vector<Node> elements;
        std::vector<Member> members;
    };

    // What a part of an array read apart leaves (see Document::parse): its elements, in an arena of
    // its own, and where it ended.
    struct PartRead {
        Document::Arena arena;
        std::vector<Node> elements;
        const char* end = nullptr;
        bool read = false;
    };
    // The parts of one array read apart, on other threads, from `at` on.
    struct ReadApart {
        const char* at = nullptr;  // the first byte of the first element the parts read
        unsigned depth = 0;        // the nesting they read that array at
        std::latch* done = nullptr;
        std::vector<PartRead>* parts = nullptr;
        const std::function<void()>* help = nullptr;  // reads the parts nobody has taken yet
    };

    // Nodes go into `nodes` (by default the document's arena); top-level values into `top` when given
    // (a part's elements), else they become the root.
    DocumentBuilder(Document& doc, Stacks& stacks, Document::Arena* nodes = nullptr, std::vector<Node>* top = nullptr)
        : doc_(doc),
          arena_(nodes != nullptr ? *nodes : *doc.arena_),
          escapes_(*doc.arena_),
          top_(top),
          elements_(stacks.elements),
          members_(stacks.members) {
        elements_.clear();
        members_.clear();
    }

    void read_apart(const ReadApart& parts) { read_apart_ = parts; }

    const char* splice_point() const { return read_apart_.at; }
    // At the first element of the parts: waits for them, takes their elements when they all read and
    // read the array at this nesting, and gives where the array closes (null otherwise).
    const char* spliced(const char*, unsigned depth) {
        ReadApart parts = read_apart_;
        read_apart_ = ReadApart{};
        if (parts.help != nullptr) (*parts.help)();
        parts.done->wait();
        if (depth != parts.depth) return nullptr;
        for (const PartRead& part : *parts.parts) {
            if (!part.read) return nullptr;
        }
        for (PartRead& part : *parts.parts) {
            elements_.insert(elements_.end(), part.elements.begin(), part.elements.end());
            for (util::LargeBuffer& block : part.arena.blocks) arena_.blocks.push_back(std::move(block));
            part.arena.blocks.clear();
        }
        return parts.parts->back().end;
    }
    ~DocumentBuilder() {
        // Do not keep the memory of one huge document for the thread's lifetime.
        constexpr std::size_t kKeep = 1 << 20;
        if (elements_.capacity() * sizeof(Node) > kKeep) std::vector<Node>().swap(elements_);
        if (members_.capacity() * sizeof(Member) > kKeep) std::vector<Member>().swap(members_);
    }
    DocumentBuilder(const DocumentBuilder&) = delete;
    DocumentBuilder& operator=(const DocumentBuilder&) = delete;

    void null_value(std::size_t b, std::size_t e) { add(make(NodeKind::null, b, e)); }
    void boolean_value(bool v, std::size_t b, std::size_t e) {
        Node n = make(NodeKind::boolean, b, e);
        n.boolean = v;
        add(n);
    }
    void unsigned_value(std::uint64_t v, std::size_t b, std::size_t e) {
        Node n = make(NodeKind::unsigned_integer, b, e);
        n.unsigned_integer = v;
        add(n);
    }
    void negative_value(std::int64_t v, std::size_t b, std::size_t e) {
        Node n = make(NodeKind::negative_integer, b, e);
        n.negative_integer = v;
        add(n);
    }
    void floating_value(double v, std::size_t b, std::size_t e) {
        Node n = make(NodeKind::floating, b, e);
        n.floating = v;
        add(n);
    }
    // Without `borrowed`, `s` is the text between the quotes with its escapes, in the input.
    void string_value(std::string_view s, bool borrowed, std::size_t b, std::size_t e) {
        Node n = make(NodeKind::string, b, e);
        n.size = static_cast<std::uint32_t>(s.size());
        if (borrowed) {
            n.string = s.data();
        } else {
            n.boolean = true;
            n.escaped = new (arena_.allocate(sizeof(EscapedText), alignof(EscapedText))) EscapedText{s, &escapes_};
        }
        add(n);
    }
    void begin_array(std::size_t b) { open_.push_back({false, elements_.size(), b}); }
    void end_array(std::size_t e) {
        Open o = open_.back();
        open_.pop_back();
        Node n = make(NodeKind::array, o.begin, e);
        const std::size_t count = elements_.size() - o.first;
        n.size = static_cast<std::uint32_t>(count);
        n.elements = arena_.copy(elements_.data() + o.first, count);
        elements_.resize(o.first);
        add(n);
    }
    void begin_object(std::size_t b) { open_.push_back({true, members_.size(), b}); }
    void key(std::string_view k, bool borrowed, std::size_t key_end) {
        Member m;
        m.key_data = borrowed ? k.data() : arena_.copy(k);
        m.key_size = static_cast<std::uint32_t>(k.size());
        m.key_end = static_cast<std::uint32_t>(key_end);
        members_.push_back(m);
    }
    void end_object(std::size_t e) {
        Open o = open_.back();
        open_.pop_back();
        Node n = make(NodeKind::object, o.begin, e);
        const std::size_t count = members_.size() - o.first;
        n.size = static_cast<std::uint32_t>(count);
        n.members = arena_.copy(members_.data() + o.first, count);
        members_.resize(o.first);
        add(n);
    }

private:
    struct Open {
        bool object;
        std::size_t first;  // index of its first element or member on the stack
        std::size_t begin;
    };

    static Node make(NodeKind kind, std::size_t b, std::size_t e) {
        Node n;
        n.kind = kind;
        n.begin = static_cast<std::uint32_t>(b);
        n.end = static_cast<std::uint32_t>(e);
        return n;
    }

    void add(const Node& n) {
        if (open_.empty()) {
            if (top_ != nullptr) {
                top_->push_back(n);
            } else {
                doc_.root_ = n;
            }
        } else if (open_.back().object) {
            members_.back().value = n;  // the member whose key came last
        } else {
            elements_.push_back(n);
        }
    }

    Document& doc_;
    Document::Arena& arena_;
    Document::Arena& escapes_;  // where strings with escapes are decoded when read
    std::vector<Node>* top_;
    ReadApart read_apart_;
    std::vector<Open> open_;
    std::vector<Node>& elements_;
    std::vector<Member>& members_;
};

namespace {

// Builds a free-form value; of duplicate keys the last value is kept.
template <class J>
class TreeBuilder {
public:
    explicit TreeBuilder(J& root) : root_(root) {}

    void null_value(std::size_t, std::size_t) { slot() = nullptr; }
    void boolean_value(bool v, std::size_t, std::size_t) { slot() = v; }
    void unsigned_value(std::uint64_t v, std::size_t, std::size_t) { slot() = v; }
    void negative_value(std::int64_t v, std::size_t, std::size_t) { slot() = v; }
    void floating_value(double v, std::size_t, std::size_t) { slot() = v; }
    void string_value(std::string_view s, bool, std::size_t, std::size_t) { slot() = typename J::string_t(s); }
    void begin_array(std::size_t) {
        J& s = slot();
        s = J::array();
        open_.push_back(&s);
    }
    void end_array(std::size_t) { open_.pop_back(); }
    void begin_object(std::size_t) {
        J& s = slot();
        s = J::object();
        open_.push_back(&s);
    }
    void key(std::string_view k, bool, std::size_t) { key_.assign(k); }
    void end_object(std::size_t) { open_.pop_back(); }

private:
    // Where the next value goes. The open containers are only appended to at the innermost level,
    // so the pointers to the outer ones stay valid.
    J& slot() {
        if (open_.empty()) return root_;
        J& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.template get_ref<typename J::array_t&>();
            items.emplace_back();
            return items.back();
        }
        return top[key_];
    }

    J& root_;
    std::vector<J*> open_;
    std::string key_;
};

}  // namespace

namespace {

struct Splits {
    std::vector<const char*> starts;  // the first byte of each part's first element
    unsigned depth = 0;               // the nesting of the array they stand in
};

// Where parts of a long pretty-printed text may begin: at about equal shares of its bytes, the first
// byte of an object element of an array, found by the layout a pretty writer gives it ("," and a line
// break, then the element's indentation, two spaces a level, then "{"). Of the arrays of objects seen
// near the first share, the least indented is taken (the records of a history, not the blocks inside
// them). A guess: the parse checks it.
std::optional<Splits> find_splits(std::string_view text, std::size_t parts) {
    const std::size_t share = text.size() / parts;
    constexpr std::size_t kLookAt = 64 << 10;
    std::size_t spaces = 0;
    for (std::size_t at = text.find(",\n", share); at != std::string_view::npos && at < share + kLookAt;
         at = text.find(",\n", at + 2)) {
        std::size_t n = 0;
        while (at + 2 + n < text.size() && text[at + 2 + n] == ' ') ++n;
        if (n > 0 && n % 2 == 0 && at + 2 + n < text.size() && text[at + 2 + n] == '{' && (spaces == 0 || n < spaces)) {
            spaces = n;
        }
    }
    if (spaces == 0 || spaces / 2 > detail::kMaxNesting) return std::nullopt;
    Splits splits;
    splits.depth = static_cast<unsigned>(spaces / 2);
    const std::vector<std::size_t> starts = piece_starts(text, ",\n" + std::string(spaces, ' ') + "{", 0, text.size(), parts);
    for (std::size_t k = 1; k < starts.size(); ++k) splits.starts.push_back(text.data() + starts[k]);
    if (splits.starts.empty()) return std::nullopt;
    return splits;
}

}  // namespace

// A long text whose longest array (a session's history, a file of runs) holds records is read in
// parts on several threads: the first on this one from the start, the others from guessed element
// starts to the next, a few parts for each thread, each thread taking the next part nobody has taken.
// The first reads on to where the others began, reads what is left untaken, checks that their array
// is its own and at the nesting they assumed, takes their elements and goes on at the array's end.
// Any failure, a wrong guess included, reads the whole text again in order, which gives the errors.
std::optional<Document> Document::parse_in_parts(std::string_view text) {
    if (text.size() < 2 * detail::kPartBytes) return std::nullopt;
    const std::size_t threads = std::min({rt::available_cpus(), detail::kMaxParts, text.size() / detail::kPartBytes});
    if (threads < 2) return std::nullopt;
    // Parts per thread: enough that the others can take over from a thread that falls behind.
    constexpr std::size_t kPartsPerThread = 4;
    std::optional<Splits> splits = find_splits(text, threads * kPartsPerThread);
    if (!splits) return std::nullopt;

    Document doc;
    doc.text_ = text;
    doc.arena_->block_size = std::clamp<std::size_t>((splits->starts.front() - text.data()) * 2, 4096, std::size_t{1} << 24);
    std::vector<DocumentBuilder::PartRead> reads(splits->starts.size());
    std::latch done(static_cast<std::ptrdiff_t>(reads.size()));
    std::atomic<std::size_t> next{0};
    auto read_part = [&](std::size_t k, DocumentBuilder::Stacks& stacks) {
        DocumentBuilder::PartRead& part = reads[k];
        const char* from = splits->starts[k];
        const char* stop = k + 1 < reads.size() ? splits->starts[k + 1] : nullptr;
        try {
            part.arena.block_size = std::clamp<std::size_t>(
                static_cast<std::size_t>((stop != nullptr ? stop : text.data() + text.size()) - from) * 2, 4096,
                std::size_t{1} << 24);
            DocumentBuilder builder(doc, stacks, &part.arena, &part.elements);
            detail::Parser<DocumentBuilder> parser(text, builder);
            part.read = parser.parse_elements(from, stop, splits->depth);
            part.end = parser.position();
        } catch (...) {
            part.read = false;
        }
        done.count_down();
    };
    auto take_parts = [&](DocumentBuilder::Stacks& stacks) {
        for (std::size_t k = next.fetch_add(1); k < reads.size(); k = next.fetch_add(1)) read_part(k, stacks);
    };
    bool read = false;
    std::exception_ptr thrown;
    rt::run_on_threads(threads, [&](std::size_t t) {
        thread_local DocumentBuilder::Stacks stacks;
        if (t > 0) {
            take_parts(stacks);
            return;
        }
        try {
            // This thread's stacks hold the document being read: the parts it takes get stacks of their own.
            DocumentBuilder::Stacks helping;
            const std::function<void()> help = [&] { take_parts(helping); };
            DocumentBuilder builder(doc, stacks);
            builder.read_apart({splits->starts.front(), splits->depth, &done, &reads, &help});
            detail::Parser<DocumentBuilder> parser(text, builder);
            read = parser.parse();  // without the parts when their guess was wrong
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    if (thrown) std::rethrow_exception(thrown);
    if (!read) return std::nullopt;
    return doc;
}

Result<Document> Document::parse(std::string_view text) {
    if (text.size() > kMaxText) {
        return Error::with_payload(ReadError{"JSON text too large", std::nullopt}, "JSON text too large",
                                   ErrorKind::invalid_input);
    }
    if (std::optional<Document> doc = parse_in_parts(text)) return std::move(*doc);
    Document doc;
    doc.text_ = text;
    // Nodes take a few times the text's size; start near that to allocate few blocks.
    doc.arena_->block_size = std::clamp<std::size_t>(text.size() * 2, 4096, std::size_t{1} << 24);
    thread_local DocumentBuilder::Stacks stacks;
    DocumentBuilder builder(doc, stacks);
    detail::Parser<DocumentBuilder> parser(text, builder);
    if (!parser.parse()) return text_error(parser.error().message, text, parser.error().offset);
    return doc;
}

Result<nlohmann::json> parse(std::string_view text) {
    nlohmann::json root;
    TreeBuilder<nlohmann::json> builder(root);
    detail::Parser<TreeBuilder<nlohmann::json>> parser(text, builder);
    if (!parser.parse()) return text_error(parser.error().message, text, parser.error().offset);
    return root;
}

}  // namespace zelvor::base::json
