// base/json — the strict JSON text parser and the document it produces.
// A Document keeps every member of every object in text order, duplicates included, and the byte
// offsets of each value, so typed readers can refuse duplicate fields and report line:column.
// A string value holding escapes keeps them as they stand in the text and is decoded when it is
// first read (or straight into the reader's string), so a document holds no second copy of the
// text it reads once; several threads may read distinct values of one document at once. A long
// pretty-printed text (a megabyte and more) is parsed in parts on several threads where the machine
// has the cores: the same document, the same errors.
// Syntax errors read "{message} at line {line} column {column}"; the column counts the bytes read on
// the line when the parser stopped, the offending byte included. Nesting deeper than 127 arrays or
// objects fails with "recursion limit exceeded".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace zelvor::base::json {

struct Member;
struct EscapedText;

enum class NodeKind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

// Offsets and sizes are 32-bit: a document reads texts below 4 GiB, and a long text's nodes take
// the less memory.
struct Node {
    NodeKind kind = NodeKind::null;
    bool boolean = false;     // for a string: it holds escapes, kept in `escaped`
    std::uint32_t size = 0;   // string bytes (as written, for a string with escapes), array elements or object members
    std::uint32_t begin = 0;  // offset of the value's first byte
    std::uint32_t end = 0;    // offset just past its last byte
    union {
        std::uint64_t unsigned_integer = 0;
        std::int64_t negative_integer;
        double floating;
        const char* string;
        const EscapedText* escaped;
        const Node* elements;
        const Member* members;
    };

    // The string's text, decoded.
    std::string_view string_view() const { return boolean ? decoded() : std::string_view(string, size); }
    // The same into `out`, decoded there when not read before.
    void assign_string(std::string& out) const;

private:
    std::string_view decoded() const;
};

struct Member {
    const char* key_data = nullptr;
    std::uint32_t key_size = 0;
    std::uint32_t key_end = 0;  // offset just past the key's closing quote
    Node value;

    std::string_view key() const { return {key_data, key_size}; }
};

static_assert(sizeof(Node) <= 24 && sizeof(Member) <= 40, "a long text's nodes stay small");

class Document {
public:
    // The text must outlive the document: strings without escapes point into it. A text of 4 GiB
    // or more fails with "JSON text too large".
    static Result<Document> parse(std::string_view text);
    static constexpr std::size_t kMaxText = std::size_t{0xFFFFFFFF};

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Node& root() const { return root_; }
    std::string_view text() const { return text_; }

private:
    struct Arena;
    Document();
    static std::optional<Document> parse_in_parts(std::string_view text);

    std::string_view text_;
    Node root_;
    std::unique_ptr<Arena> arena_;

    friend class DocumentBuilder;
    friend struct EscapedText;
};

}  // namespace zelvor::base::json
