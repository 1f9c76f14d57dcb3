// base/json — how a record, an enumeration or a tagged union declares its JSON form.
// Owns: field tables (`fields`, `required`, `optional`, `with_default` and their modifiers),
//       enumeration names (`enum_names`), tagged and untagged unions (`tagged`, `untagged`).
// Not here: reading and writing (json.h), the strict parser (document.h).
// Uses: the standard library only, so every record header can include it cheaply.
//
// A record lists its fields once; reader, writer, key order and error texts all come from it:
//
//     struct VerificationCheck {
//         std::string id;
//         VerificationStatus status = VerificationStatus::passed;
//         bool required = false;
//         std::vector<std::string> suggested_tools;
//         std::optional<std::string> residual_risk;
//         nlohmann::json detail;  // free-form: any value, null included
//
//         static constexpr auto fields = json::fields(
//             json::required("id", &VerificationCheck::id),
//             json::required("status", &VerificationCheck::status),
//             json::with_default("required", &VerificationCheck::required),
//             json::with_default("suggested_tools", &VerificationCheck::suggested_tools).skip_empty(),
//             json::optional("residual_risk", &VerificationCheck::residual_risk).with_default(),
//             json::required("detail", &VerificationCheck::detail));
//     };
//
// The table must be `static constexpr`, and the record default-constructible. Readers also accept
// the array form: the fields' values in declared order. The record's name in error texts
// ("struct VerificationCheck") is its C++ name; a `static constexpr std::string_view json_name`
// member overrides it. Member types: std::string, bool, integers, float, double, std::optional,
// std::vector, std::map with text or enumeration keys, nlohmann::json, records, enumerations and
// unions declared as below.
//
// Field kinds:
//   required      missing: "missing field `key`".
//   optional      a std::optional member; missing or null: absent. Written only when set, or as
//                 null when absent with `.write_null()`. In the array form its element must be
//                 present (null gives absent) unless `.with_default()` lets it be cut off the end.
//   with_default  missing: the member keeps the value it has in a value-initialised record (its
//                 default member initialiser); null is a type error like any other wrong type.
// Modifiers: `.skip_empty()` leaves an empty list, map or text out when writing; `.alias("k")`
// accepts a second key for the same field (both count as one for duplicates); `.with<Codec>()`
// reads and writes the value with a hook (see json.h), e.g. RFC 3339 timestamps.
//
// Enumerations are written by name and read from the name or from {"name": null}:
//
//     enum class VerificationStatus { passed, failed, needs_review, skipped };
//     constexpr auto json_enum(VerificationStatus) {  // found by argument-dependent lookup
//         return json::enum_names<VerificationStatus>("passed", "failed", "needs_review", "skipped");
//     }
//
// The names are given in enumerator order; the enumerators must be 0, 1, 2, ...
//
// A union is a struct deriving from std::variant. A tagged union's alternatives are records (read
// from {"type": "tag", ...} or ["tag", fields...]); an untagged union's are any readable types:
//
//     struct ContentBlock : std::variant<TextBlock, ImageBlock, ToolUseBlock> {
//         using variant::variant;
//         // {"type": "text", ...}: the tag may stand anywhere when read and is written first.
//         static constexpr auto variants = json::tagged("type", "text", "image", "tool_use");
//     };
//     struct ToolResultContentField : std::variant<std::string, std::vector<ToolResultContent>> {
//         using variant::variant;
//         static constexpr auto variants = json::untagged();  // alternatives tried in order
//     };
//
// One tag per alternative, in alternative order. The variant's name in error texts ("struct variant
// ContentBlock::ToolUse") is the tag in PascalCase unless given: `json::tag("agent_start", "Start")`.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace zelvor::base::json {

enum class Presence : std::uint8_t { required, optional, with_default };

// Marker: the member's own type decides how it is read and written.
struct DefaultCodec {};

namespace detail {
// Called only when a table is malformed; being non-constexpr, they turn the mistake into a compile
// error whose text names the function.
[[noreturn]] inline void write_null_applies_to_optional_fields_only() { std::abort(); }
[[noreturn]] inline void with_default_modifier_applies_to_optional_fields_only() { std::abort(); }
[[noreturn]] inline void duplicate_key_in_field_table() { std::abort(); }
[[noreturn]] inline void too_many_fields_in_table() { std::abort(); }
[[noreturn]] inline void empty_key_in_field_table() { std::abort(); }
[[noreturn]] inline void duplicate_name_in_enum_names() { std::abort(); }
}  // namespace detail

template <class Owner, class Member, class Codec = DefaultCodec>
struct Field {
    using owner_type = Owner;
    using member_type = Member;
    using codec_type = Codec;

    std::string_view key;
    Member Owner::*member = nullptr;
    Presence presence = Presence::required;
    std::string_view alias_key{};
    bool null_when_absent = false;    // optional: absent is written as null
    bool skip_when_empty = false;     // not written when empty
    bool default_when_short = false;  // optional: may be missing from the end of the array form

    constexpr Field write_null() const {
        if (presence != Presence::optional) detail::write_null_applies_to_optional_fields_only();
        Field f = *this;
        f.null_when_absent = true;
        return f;
    }
    constexpr Field skip_empty() const {
        Field f = *this;
        f.skip_when_empty = true;
        return f;
    }
    constexpr Field with_default() const {
        if (presence != Presence::optional) detail::with_default_modifier_applies_to_optional_fields_only();
        Field f = *this;
        f.default_when_short = true;
        return f;
    }
    constexpr Field alias(std::string_view other) const {
        Field f = *this;
        f.alias_key = other;
        return f;
    }
    // Reads and writes the value with `C` (for an optional field: the value inside the optional).
    template <class C>
    constexpr Field<Owner, Member, C> with() const {
        return {key, member, presence, alias_key, null_when_absent, skip_when_empty, default_when_short};
    }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> required(std::string_view key, Member Owner::*member) {
    return {key, member, Presence::required};
}

template <class Owner, class Member>
constexpr Field<Owner, std::optional<Member>> optional(std::string_view key, std::optional<Member> Owner::*member) {
    return {key, member, Presence::optional};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> with_default(std::string_view key, Member Owner::*member) {
    return {key, member, Presence::with_default};
}

template <class... F>
struct Fields {
    std::tuple<F...> list;
    static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr Fields<F...> fields(F... f) {
    if (sizeof...(F) > 64) detail::too_many_fields_in_table();  // seen-keys are tracked in 64 bits
    std::array<std::string_view, 2 * sizeof...(F) + 1> keys{};
    std::size_t n = 0;
    auto add = [&](std::string_view k, bool is_alias) {
        if (k.empty()) {
            if (!is_alias) detail::empty_key_in_field_table();
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (keys[i] == k) detail::duplicate_key_in_field_table();
        }
        keys[n++] = k;
    };
    ((add(f.key, false), add(f.alias_key, true)), ...);
    return {std::tuple<F...>(f...)};
}

template <class E, std::size_t N>
struct EnumNames {
    std::array<std::string_view, N> names;
};

template <class E, class... S>
constexpr EnumNames<E, sizeof...(S)> enum_names(S... names) {
    static_assert(std::is_enum_v<E>, "enum_names<E>: E must be an enumeration");
    EnumNames<E, sizeof...(S)> table{{std::string_view(names)...}};
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (table.names[i] == table.names[j]) detail::duplicate_name_in_enum_names();
        }
    }
    return table;
}

// One alternative of a tagged union: the tag value and the variant's name in error texts.
struct Tag {
    std::string_view name;
    std::string_view code;  // empty: `name` in PascalCase ("tool_use" -> "ToolUse")

    constexpr Tag(const char* tag_name) : name(tag_name) {}
    constexpr Tag(std::string_view tag_name, std::string_view code_name = {}) : name(tag_name), code(code_name) {}
};

constexpr Tag tag(std::string_view name, std::string_view code) { return Tag(name, code); }

template <std::size_t N>
struct Tagged {
    std::string_view key;
    std::array<Tag, N> tags;
};

// An internally tagged union: `key` names the member that holds the alternative's tag.
template <class... T>
constexpr Tagged<sizeof...(T)> tagged(std::string_view key, T... tags) {
    return {key, {Tag(tags)...}};
}

// An untagged union: reading tries the alternatives in order and keeps the first that fits.
struct Untagged {};
constexpr Untagged untagged() { return {}; }

}  // namespace zelvor::base::json

namespace zelvor {
// Lets every room write `json::fields(...)`, `json::read<T>(...)`.
namespace json = base::json;
}  // namespace zelvor
