// base/json — what a typed reader sees: a read-only view of one JSON value (from a parsed text or
// from an nlohmann::json value) and the context that turns failures into the system's error texts.
// Reading hooks (`Field::with<Codec>()`) receive both; see json.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/document.h"

namespace zelvor::base::json {

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

// A value of a parsed text (with positions) or of an nlohmann::json value (without). Cheap to copy;
// it borrows what it views.
class ValueRef {
public:
    ValueRef(const Node& node) noexcept : node_(&node) {}
    ValueRef(const nlohmann::json& value) noexcept : json_(&value) {}

    Kind kind() const noexcept;
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool boolean() const noexcept;
    // Integers: `negative()` tells which of the two accessors holds the value.
    bool negative() const noexcept;
    std::uint64_t unsigned_value() const noexcept;
    std::int64_t signed_value() const noexcept;
    // Any number (integer or floating) as a double.
    double number() const noexcept;
    std::string_view string() const;
    // The string into `out` (for a long text with escapes, decoded straight there).
    void assign_string(std::string& out) const;
    // Array elements or object members.
    std::size_t size() const;
    ValueRef element(std::size_t index) const noexcept;

    // Calls f(key, value, key_end) for each member in order (a parsed text keeps duplicates; an
    // nlohmann object has each key once, in ascending order); stops when f returns false.
    template <class F>
    bool each_member(F&& f) const {
        if (node_ != nullptr) {
            for (std::size_t i = 0; i < node_->size; ++i) {
                const Member& m = node_->members[i];
                if (!f(m.key(), ValueRef(m.value), std::size_t{m.key_end})) return false;
            }
            return true;
        }
        for (const auto& [key, value] : json_->get_ref<const nlohmann::json::object_t&>()) {
            if (!f(std::string_view(key), ValueRef(value), std::size_t{0})) return false;
        }
        return true;
    }

    // A free-form copy; of duplicate keys the last value is kept.
    nlohmann::json to_json() const;

    bool has_position() const noexcept { return node_ != nullptr; }
    std::size_t begin() const noexcept { return node_ != nullptr ? node_->begin : 0; }
    std::size_t end() const noexcept { return node_ != nullptr ? node_->end : 0; }

private:
    const Node* node_ = nullptr;
    const nlohmann::json* json_ = nullptr;
};

struct Position {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // bytes read on that line
    bool operator==(const Position&) const = default;
};

// Payload of every reading error (Error::find<json::ReadError>()): the message without position.
struct ReadError {
    std::string message;
    std::optional<Position> position;  // set for errors of a text
};

// "integer `5`", "string \"x\"", "map", ...: how error texts name a value that was found.
std::string describe(ValueRef value);

// The error for `message` at byte `offset` of `text`: "{message} at line {} column {}".
Error text_error(std::string message, std::string_view text, std::size_t offset);
Position position_at(std::string_view text, std::size_t offset);

// Collects the first failure of a typed read. Every failing helper returns false so a reader can
// `return c.invalid_type(v, "a string");`.
class ReadContext {
public:
    ReadContext() = default;  // reading an nlohmann::json value: no positions
    explicit ReadContext(std::string_view text) : text_(text), has_text_(true) {}

    // "invalid type: {found}, expected {expected}"
    bool invalid_type(ValueRef found, std::string_view expected);
    // "invalid value: {found}, expected {expected}"
    bool invalid_value(ValueRef found, std::string_view expected);
    // A hook's own message, placed after the value.
    bool fail(ValueRef at, std::string message);

    // Used by the readers of this library.
    bool missing_field(ValueRef object, std::string_view key);
    bool duplicate_field(std::string_view key, std::size_t key_end);
    bool unknown_variant(std::string_view name, std::span<const std::string_view> expected, std::size_t offset);
    bool invalid_length(ValueRef array, std::size_t length, std::string_view expected);
    // An array with more elements than a record has fields: `first_extra` indexes the first surplus
    // element, `length` counts the elements read as the record, `taken` how many were used.
    bool surplus_elements(ValueRef array, std::size_t first_extra, std::size_t length, std::size_t taken);
    bool invalid_map_shape(ValueRef object);
    bool untagged_mismatch(ValueRef value, std::string_view name);
    bool recursion_limit(ValueRef value);

    // True while reading a text value by value; false inside a buffered union or for nlohmann values.
    bool reading_text_directly() const { return has_text_ && !buffered_; }

    bool failed() const { return failed_; }
    void clear_error() { failed_ = false; message_.clear(); offset_.reset(); }
    Error take_error();

    // Inside a union the value is read as a whole before its parts are looked at, so every error
    // inside it is reported where the whole value ends.
    class Buffered {
    public:
        Buffered(ReadContext& c, ValueRef whole);
        ~Buffered();
        Buffered(const Buffered&) = delete;
        Buffered& operator=(const Buffered&) = delete;

    private:
        ReadContext& c_;
        std::optional<std::size_t> fixed_;
        bool buffered_;
    };

    // Guards the depth of nested records, lists and maps (values built in code are not bounded by
    // the parser's limit).
    class Nesting {
    public:
        explicit Nesting(ReadContext& c) : c_(c) { ++c_.depth_; }
        ~Nesting() { --c_.depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        explicit operator bool() const { return c_.depth_ <= kMaxDepth; }

    private:
        ReadContext& c_;
    };

    static constexpr unsigned kMaxDepth = 128;

private:
    enum class Anchor { end, value, before_close };
    bool record(std::string message, std::optional<std::size_t> offset);
    bool record_at(std::string message, ValueRef at, Anchor anchor);

    std::string_view text_;
    bool has_text_ = false;
    bool buffered_ = false;
    std::optional<std::size_t> fixed_;
    unsigned depth_ = 0;

    bool failed_ = false;
    std::string message_;
    std::optional<std::size_t> offset_;
};

}  // namespace zelvor::base::json
