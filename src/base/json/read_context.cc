/*
 * Gives typed readers one view over two kinds of JSON value and turns their failures into error
 * texts. A ValueRef accessor takes the parsed-text node when node_ is set and otherwise asks the
 * nlohmann value. When a reader rejects a value, a ReadContext helper words the message, chooses a
 * byte offset and ends in record(), which stores both and returns false for the reader to pass up.
 * take_error() later converts the offset to a line and column and resets the context. A Buffered
 * scope changes fixed_ and buffered_ while it lives, and so moves the offset of the errors
 * recorded within it.
 */
#include "base/json/read_context.h"

#include <fmt/format.h>

#include "base/json/codec.h"
#include "base/json/writer.h"

namespace zelvor::base::json {

// ---- ValueRef ------------------------------------------------------------------------------

Kind ValueRef::kind() const noexcept {
    // The constructors set exactly one of node_ and json_, so a null node_ means json_ can be
    // dereferenced.
    if (node_ != nullptr) {
        switch (node_->kind) {
            case NodeKind::null: return Kind::null;
            case NodeKind::boolean: return Kind::boolean;
            // Both integer node kinds collapse into Kind::integer; callers that need the sign ask
            // negative().
            case NodeKind::unsigned_integer:
            case NodeKind::negative_integer: return Kind::integer;
            case NodeKind::floating: return Kind::floating;
            case NodeKind::string: return Kind::string;
            case NodeKind::array: return Kind::array;
            case NodeKind::object: return Kind::object;
        }
        return Kind::null;
    }
    switch (json_->type()) {
        case nlohmann::json::value_t::boolean: return Kind::boolean;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return Kind::integer;
        case nlohmann::json::value_t::number_float: return Kind::floating;
        case nlohmann::json::value_t::string: return Kind::string;
        case nlohmann::json::value_t::array: return Kind::array;
        case nlohmann::json::value_t::object: return Kind::object;
        default: return Kind::null;  // null, discarded; binary values have no JSON text form
    }
}

// Check kind() first. On the nlohmann side get_ref throws for another type, and an exception
// leaving a noexcept function terminates the process.
bool ValueRef::boolean() const noexcept {
    return node_ != nullptr ? node_->boolean : json_->get_ref<const nlohmann::json::boolean_t&>();
}

bool ValueRef::negative() const noexcept {
    if (node_ != nullptr) return node_->kind == NodeKind::negative_integer;
    return json_->is_number_integer() && json_->get_ref<const nlohmann::json::number_integer_t&>() < 0;
}

// Meant for integers that are not negative: the cast on the last line would wrap -1 to 2^64 - 1.
std::uint64_t ValueRef::unsigned_value() const noexcept {
    if (node_ != nullptr) return node_->unsigned_integer;
    if (json_->is_number_unsigned()) return json_->get_ref<const nlohmann::json::number_unsigned_t&>();
    // nlohmann stores a plain int such as 5 as number_integer, not number_unsigned, so a
    // non-negative value can also arrive through the signed type.
    return static_cast<std::uint64_t>(json_->get_ref<const nlohmann::json::number_integer_t&>());
}

std::int64_t ValueRef::signed_value() const noexcept {
    if (node_ != nullptr) {
        return node_->kind == NodeKind::negative_integer ? node_->negative_integer
                                                         : static_cast<std::int64_t>(node_->unsigned_integer);
    }
    if (json_->is_number_integer()) return json_->get_ref<const nlohmann::json::number_integer_t&>();
    return static_cast<std::int64_t>(json_->get_ref<const nlohmann::json::number_unsigned_t&>());
}

// Yields 0 for anything that is not a number, so a caller must look at kind() to tell that from a
// real zero. Integers beyond 2^53 may be rounded by the conversion.
double ValueRef::number() const noexcept {
    if (node_ != nullptr) {
        switch (node_->kind) {
            case NodeKind::unsigned_integer: return static_cast<double>(node_->unsigned_integer);
            case NodeKind::negative_integer: return static_cast<double>(node_->negative_integer);
            case NodeKind::floating: return node_->floating;
            default: return 0;
        }
    }
    return json_->is_number() ? json_->get<double>() : 0;
}

// The result of the nlohmann branch points into the viewed value and must not outlive it.
std::string_view ValueRef::string() const {
    if (node_ != nullptr) return node_->string_view();
    return json_->get_ref<const nlohmann::json::string_t&>();
}

std::size_t ValueRef::size() const {
    if (node_ != nullptr) return node_->kind == NodeKind::string ? node_->string_view().size() : node_->size;
    return json_->size();
}

void ValueRef::assign_string(std::string& out) const {
    if (node_ != nullptr) {
        node_->assign_string(out);
    } else {
        out.assign(json_->get_ref<const nlohmann::json::string_t&>());
    }
}

// The index is not checked on either side: the value must be an array and index must be below
// size().
ValueRef ValueRef::element(std::size_t index) const noexcept {
    if (node_ != nullptr) return ValueRef(node_->elements[index]);
    return ValueRef((*json_)[index]);
}

namespace {

// Builds a free-standing nlohmann copy of a parsed node, calling itself for each array element and
// member value, so its stack use grows with the nesting of the text.
nlohmann::json node_to_json(const Node& n) {
    switch (n.kind) {
        case NodeKind::null: return nullptr;
        case NodeKind::boolean: return n.boolean;
        case NodeKind::unsigned_integer: return n.unsigned_integer;
        case NodeKind::negative_integer: return n.negative_integer;
        case NodeKind::floating: return n.floating;
        // Copied into an owned string, because the result must not depend on the node it came
        // from.
        case NodeKind::string: return std::string(n.string_view());
        case NodeKind::array: {
            nlohmann::json out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            items.reserve(n.size);
            for (std::size_t i = 0; i < n.size; ++i) items.push_back(node_to_json(n.elements[i]));
            return out;
        }
        case NodeKind::object: {
            nlohmann::json out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            for (std::size_t i = 0; i < n.size; ++i) {
                // Assigning through operator[] lets a later duplicate replace an earlier one:
                // {"a":1,"a":2} becomes {"a":2}. Inserting without overwriting would keep the
                // first value instead.
                members[std::string(n.members[i].key())] = node_to_json(n.members[i].value);
            }
            return out;
        }
    }
    return nullptr;
}

}  // namespace

nlohmann::json ValueRef::to_json() const { return node_ != nullptr ? node_to_json(*node_) : *json_; }

// ---- texts ---------------------------------------------------------------------------------

std::string describe(ValueRef value) {
    switch (value.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return value.boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::integer:
            // The sign selects the accessor, so large unsigned values are printed from the
            // unsigned 64-bit type.
            return value.negative() ? fmt::format("integer `{}`", value.signed_value())
                                    : fmt::format("integer `{}`", value.unsigned_value());
        case Kind::floating: {
            std::string out = "floating point `";
            // Uses the writer's number layout, so 5.0 reads "floating point `5.0`" and stays
            // distinct from "integer `5`". A non-finite value shows as `null`.
            append_number(out, value.number());
            out += '`';
            return out;
        }
        case Kind::string: {
            std::string out = "string ";
            // The writer adds the quotes and escapes, so control characters in the input cannot
            // break up the message.
            append_string(out, value.string());
            return out;
        }
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "null";
}

Position position_at(std::string_view text, std::size_t offset) {
    // Clamping keeps the loop inside the text; an offset past the end reports the end.
    offset = std::min(offset, text.size());
    Position p{1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = offset - line_start;
    return p;
}

Error text_error(std::string message, std::string_view text, std::size_t offset) {
    Position p = position_at(text, offset);
    // The full text must be formatted before the next statement moves message into the payload,
    // which carries the wording without its position.
    std::string full = fmt::format("{} at line {} column {}", message, p.line, p.column);
    return Error::with_payload(ReadError{std::move(message), p}, std::move(full), ErrorKind::invalid_input);
}

// ---- ReadContext ---------------------------------------------------------------------------

bool ReadContext::record(std::string message, std::optional<std::size_t> offset) {
    failed_ = true;
    message_ = std::move(message);
    offset_.reset();
    // Without a text the offset is dropped, since there is nothing to count lines in. Inside a
    // Buffered scope with a fixed position, that position replaces the caller's offset.
    if (has_text_) offset_ = fixed_ ? fixed_ : offset;
    return false;
}

// Where the reader stood: after a scalar it had read, before the bracket of a container it refused
// (`value`), after a whole value (`end`), or before an array's closing bracket (`before_close`).
bool ReadContext::record_at(std::string message, ValueRef at, Anchor anchor) {
    std::optional<std::size_t> offset;
    if (at.has_position()) {
        switch (anchor) {
            case Anchor::end: offset = at.end(); break;
            case Anchor::value:
                // A refused container is reported at its opening bracket, because its contents
                // were not read yet; a scalar is reported after its last byte.
                offset = at.kind() == Kind::array || at.kind() == Kind::object ? at.begin() : at.end();
                break;
            // For "[1,2]" starting at offset 0, end() is 5 and the recorded offset is 4, just
            // before the bracket.
            case Anchor::before_close: offset = at.end() - 1; break;
        }
    }
    return record(std::move(message), offset);
}

bool ReadContext::invalid_type(ValueRef found, std::string_view expected) {
    return record_at(fmt::format("invalid type: {}, expected {}", describe(found), expected), found, Anchor::value);
}

bool ReadContext::invalid_value(ValueRef found, std::string_view expected) {
    return record_at(fmt::format("invalid value: {}, expected {}", describe(found), expected), found, Anchor::end);
}

bool ReadContext::fail(ValueRef at, std::string message) { return record_at(std::move(message), at, Anchor::end); }

bool ReadContext::missing_field(ValueRef object, std::string_view key) {
    return record_at(fmt::format("missing field `{}`", key), object, Anchor::end);
}

// key_end comes from each_member, which passes 0 for nlohmann values; record() ignores it there as
// the context has no text.
bool ReadContext::duplicate_field(std::string_view key, std::size_t key_end) {
    return record(fmt::format("duplicate field `{}`", key), key_end);
}

// The wording depends on how many names are allowed: one gives "expected `a`", two "expected `a`
// or `b`", and three "expected one of `a`, `b`, `c`".
bool ReadContext::unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                                  std::size_t offset) {
    std::string message = fmt::format("unknown variant `{}`, ", name);
    switch (expected.size()) {
        case 0: message += "there are no variants"; break;
        case 1: message += fmt::format("expected `{}`", expected[0]); break;
        case 2: message += fmt::format("expected `{}` or `{}`", expected[0], expected[1]); break;
        default:
            message += "expected one of ";
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (i > 0) message += ", ";
                message += fmt::format("`{}`", expected[i]);
            }
    }
    return record(std::move(message), offset);
}

bool ReadContext::invalid_length(ValueRef array, std::size_t length, std::string_view expected) {
    return record_at(fmt::format("invalid length {}, expected {}", length, expected), array, Anchor::before_close);
}

bool ReadContext::surplus_elements(ValueRef array, std::size_t first_extra, std::size_t length, std::size_t taken) {
    // Tested before has_text_, because a buffered read of a text satisfies both conditions and
    // needs the length message. With length 3 and taken 2 it says "invalid length 3, expected 2
    // elements in sequence".
    if (buffered_) {
        return record_at(fmt::format("invalid length {}, expected {} in sequence", length, detail::elements_text(taken)),
                         array, Anchor::end);
    }
    if (has_text_) {
        // The text reader meets the surplus element where it expected the closing bracket.
        ValueRef extra = array.element(first_extra);
        // The offset lies one byte into the surplus element: in "[1,2,3]" with first_extra 2, the
        // element begins at 5 and the error is at column 6.
        return record("trailing characters", extra.has_position() ? std::optional(extra.begin() + 1) : std::nullopt);
    }
    return record_at(fmt::format("invalid length {}, expected fewer elements in array", length), array, Anchor::end);
}

bool ReadContext::invalid_map_shape(ValueRef object) {
    return record_at("invalid value: map, expected map with a single key", object, Anchor::end);
}

bool ReadContext::untagged_mismatch(ValueRef value, std::string_view name) {
    return record_at(fmt::format("data did not match any variant of untagged enum {}", name), value, Anchor::end);
}

bool ReadContext::recursion_limit(ValueRef value) {
    return record_at("recursion limit exceeded", value, Anchor::value);
}

// Also usable when no failure was recorded; the error then carries a generic message.
Error ReadContext::take_error() {
    std::string message = failed_ ? std::move(message_) : std::string("invalid JSON value");
    Error e = offset_ ? text_error(std::move(message), text_, *offset_)
                      : Error::with_payload(ReadError{message, std::nullopt}, message, ErrorKind::invalid_input);
    // Has to come after the error is built, which still needs offset_. It leaves the context ready
    // for another read.
    clear_error();
    return e;
}

// Saves the current state first, so that scopes can nest and each restores what it found.
ReadContext::Buffered::Buffered(ReadContext& c, ValueRef whole) : c_(c), fixed_(c.fixed_), buffered_(c.buffered_) {
    // An outer scope's position wins: in nested unions, errors are placed at the end of the
    // outermost buffered value.
    if (!c_.fixed_ && whole.has_position()) c_.fixed_ = whole.end();
    c_.buffered_ = true;
}

// Restores only the placement state. An error recorded inside the scope stays recorded, with the
// offset it was given.
ReadContext::Buffered::~Buffered() {
    c_.fixed_ = fixed_;
    c_.buffered_ = buffered_;
}

// ---- codec helpers -------------------------------------------------------------------------

namespace detail {

// Drops each '_' or '-' and raises the next character if it is an ASCII lowercase letter:
// "foo_bar-baz" becomes "FooBarBaz". A digit after a separator uses up the raise, so "a_1b"
// becomes "A1b".
std::string pascal_case(std::string_view tag) {
    std::string out;
    bool upper = true;
    for (char ch : tag) {
        if (ch == '_' || ch == '-') {
            upper = true;
            continue;
        }
        out += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
        upper = false;
    }
    return out;
}

std::string elements_text(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

std::string RecordLabel::text() const {
    if (union_name.empty()) return fmt::format("struct {}", name);
    // An explicit tag.code is used as it stands; only without one is the name derived from the
    // tag, so "foo_bar" shows as FooBar.
    return fmt::format("struct variant {}::{}", union_name, tag.code.empty() ? pascal_case(tag.name) : std::string(tag.code));
}

std::string RecordLabel::text_with_length(std::size_t fields) const {
    return fmt::format("{} with {}", text(), elements_text(fields));
}

// Linear search that returns the index of the first match, so with repeated names the earliest
// wins.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace zelvor::base::json
