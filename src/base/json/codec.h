// base/json — how each C++ type is read from a ValueRef and written to a Writer.
// Built in: std::string, bool, integers (range-checked, "u64", "i32", ...), float and double,
// std::optional, std::vector, std::map (text or enumeration keys), nlohmann::json (free-form),
// records (`fields`), named enumerations (`json_enum`), tagged and untagged unions (`variants`).
#pragma once
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"
#include "base/json/read_context.h"
#include "base/json/writer.h"

namespace zelvor::base::json {

template <class T>
struct Codec;  // specialised below; a type without a Codec cannot be read or written

template <class T>
concept HasCodec = requires { sizeof(Codec<T>); };

template <class T>
bool read_value(ValueRef value, T& out, ReadContext& c) {
    static_assert(HasCodec<T>, "this type has no JSON form: give it `fields`, `variants` or `json_enum`, "
                               "or read the field with a hook (`.with<Codec>()`)");
    return Codec<T>::read(value, out, c);
}

template <class T>
void write_value(Writer& w, const T& value) {
    static_assert(HasCodec<T>, "this type has no JSON form: give it `fields`, `variants` or `json_enum`, "
                               "or write the field with a hook (`.with<Codec>()`)");
    Codec<T>::write(w, value);
}

namespace detail {

template <class T>
struct is_fields : std::false_type {};
template <class... F>
struct is_fields<Fields<F...>> : std::true_type {};

template <class T>
struct is_tagged : std::false_type {};
template <std::size_t N>
struct is_tagged<Tagged<N>> : std::true_type {};

template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>*);
template <class T>
using variant_base_t = decltype(detail::variant_base_of(static_cast<const T*>(nullptr)));

template <class T>
constexpr std::string_view pretty_function_name() {
    return __PRETTY_FUNCTION__;
}

// The unqualified name of T as the compiler spells it ("ns::{anonymous}::Message" -> "Message").
constexpr std::string_view unqualified_type_name(std::string_view pretty) {
    std::size_t start = pretty.find("T = ");
    if (start == std::string_view::npos) return "?";
    start += 4;
    int depth = 0;
    std::size_t stop = start;
    for (; stop < pretty.size(); ++stop) {
        char ch = pretty[stop];
        if (ch == '<' || ch == '(') ++depth;
        if (ch == '>' || ch == ')') --depth;
        if (depth == 0 && (ch == ';' || ch == ']')) break;
    }
    std::string_view full = pretty.substr(start, stop - start);
    std::size_t last = 0;
    depth = 0;
    for (std::size_t i = 0; i + 1 < full.size(); ++i) {
        char ch = full[i];
        if (ch == '<' || ch == '(') ++depth;
        if (ch == '>' || ch == ')') --depth;
        if (depth == 0 && ch == ':' && full[i + 1] == ':') last = i + 2;
    }
    return full.substr(last);
}

template <class T>
constexpr std::string_view compute_type_name() {
    if constexpr (requires { T::json_name; }) {
        return std::string_view(T::json_name);
    } else {
        return unqualified_type_name(pretty_function_name<T>());
    }
}

// Worked out once at compile time: records name themselves on every read, not only on errors.
template <class T>
inline constexpr std::string_view type_name_v = compute_type_name<T>();

template <class T>
constexpr std::string_view type_name() {
    return type_name_v<T>;
}

// How error texts name a record: "struct Name" or, for an alternative of a tagged union,
// "struct variant Union::Variant" (the tag in PascalCase unless a code name was given).
struct RecordLabel {
    std::string_view name;
    std::string_view union_name;  // empty for a plain record
    Tag tag = Tag("");

    std::string text() const;
    std::string text_with_length(std::size_t fields) const;
};

std::string pascal_case(std::string_view tag);
std::string elements_text(std::size_t n);  // "1 element", "3 elements"

template <class T>
constexpr bool is_char_v = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                           std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        if constexpr (sizeof(I) == 2) return "i16";
        if constexpr (sizeof(I) == 4) return "i32";
        if constexpr (sizeof(I) == 8) return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        if constexpr (sizeof(I) == 2) return "u16";
        if constexpr (sizeof(I) == 4) return "u32";
        if constexpr (sizeof(I) == 8) return "u64";
    }
}

// A JSON integer within I's range; fractions and exponents are a type error, out of range an
// invalid value. `name` is the expectation text ("u64", "usize", ...).
template <class I>
bool read_integer(ValueRef v, I& out, ReadContext& c, std::string_view name) {
    if (v.kind() != Kind::integer) return c.invalid_type(v, name);
    if (v.negative()) {
        std::int64_t x = v.signed_value();
        if constexpr (std::is_unsigned_v<I>) {
            return c.invalid_value(v, name);
        } else {
            if (x < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return c.invalid_value(v, name);
            out = static_cast<I>(x);
            return true;
        }
    }
    std::uint64_t x = v.unsigned_value();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return c.invalid_value(v, name);
    out = static_cast<I>(x);
    return true;
}

template <class Codec, class M>
bool read_with(ValueRef v, M& out, ReadContext& c) {
    if constexpr (std::is_same_v<Codec, DefaultCodec>) {
        return json::read_value(v, out, c);
    } else {
        return Codec::read(v, out, c);
    }
}

template <class Codec, class M>
void write_with(Writer& w, const M& value) {
    if constexpr (std::is_same_v<Codec, DefaultCodec>) {
        json::write_value(w, value);
    } else {
        Codec::write(w, value);
    }
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name);

}  // namespace detail

template <class T>
concept Record = requires { T::fields; } && detail::is_fields<std::remove_cvref_t<decltype(T::fields)>>::value;

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires { json_enum(T{}); };

template <class T>
concept TaggedUnion = requires { T::variants; } && detail::is_tagged<std::remove_cvref_t<decltype(T::variants)>>::value &&
                      requires { typename detail::variant_base_t<T>; };

template <class T>
concept UntaggedUnion = requires { T::variants; } && std::is_same_v<std::remove_cvref_t<decltype(T::variants)>, Untagged> &&
                        requires { typename detail::variant_base_t<T>; };

// The JSON name of an enumerator, and the enumerator of a JSON name.
template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
    constexpr auto table = json_enum(E{});
    auto i = static_cast<std::size_t>(value);
    return i < table.names.size() ? table.names[i] : std::string_view();
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    constexpr auto table = json_enum(E{});
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        if (table.names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

// ---- scalars -------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
    static bool read(ValueRef v, std::string& out, ReadContext& c) {
        if (v.kind() != Kind::string) return c.invalid_type(v, "a string");
        v.assign_string(out);
        return true;
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static bool read(ValueRef v, bool& out, ReadContext& c) {
        if (v.kind() != Kind::boolean) return c.invalid_type(v, "a boolean");
        out = v.boolean();
        return true;
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
    requires(std::integral<I> && !std::is_same_v<I, bool> && !detail::is_char_v<I>)
struct Codec<I> {
    static bool read(ValueRef v, I& out, ReadContext& c) {
        return detail::read_integer(v, out, c, detail::integer_name<I>());
    }
    static void write(Writer& w, I v) { w.integer(v); }
};

// Any JSON number; integers are converted. A number beyond the range of a 32-bit float is an invalid
// value ("invalid value: floating point `1e300`, expected f32"); one that merely rounds to the
// largest float (its own shortest form, 3.4028235e38, does) reads as that float.
template <class F>
    requires(std::is_same_v<F, float> || std::is_same_v<F, double>)
struct Codec<F> {
    static bool read(ValueRef v, F& out, ReadContext& c) {
        constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
        if (v.kind() != Kind::integer && v.kind() != Kind::floating) return c.invalid_type(v, name);
        double d = v.number();
        if constexpr (std::is_same_v<F, float>) {
            // Halfway between the largest float and the next power of two: everything below rounds
            // to the largest float, everything from here on is out of range.
            constexpr double kLargest = static_cast<double>(std::numeric_limits<float>::max());
            constexpr double kRoundsToLargest = kLargest + 0x1p103;
            if (!(std::abs(d) < kRoundsToLargest)) return c.invalid_value(v, name);
            if (std::abs(d) > kLargest) d = std::copysign(kLargest, d);
        }
        out = static_cast<F>(d);
        return true;
    }
    static void write(Writer& w, F v) { w.number(v); }
};

// std::size_t under its own name in error texts ("usize"); on some platforms it is a distinct
// type from std::uint64_t and on others not, so it is chosen per field: `.with<json::Usize>()`.
struct Usize {
    static bool read(ValueRef v, std::size_t& out, ReadContext& c) { return detail::read_integer(v, out, c, "usize"); }
    static void write(Writer& w, std::size_t v) { w.integer(v); }
};

// ---- containers ----------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
    static bool read(ValueRef v, std::optional<T>& out, ReadContext& c) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return json::read_value(v, out.emplace(), c);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            json::write_value(w, *v);
        } else {
            w.null();
        }
    }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static bool read(ValueRef v, std::vector<T, A>& out, ReadContext& c) {
        if (v.kind() != Kind::array) return c.invalid_type(v, "a sequence");
        ReadContext::Nesting nesting(c);
        if (!nesting) return c.recursion_limit(v);
        std::size_t n = v.size();
        out.clear();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<T, bool>) {
                bool item = false;
                if (!json::read_value(v.element(i), item, c)) return false;
                out.push_back(item);
            } else {
                if (!json::read_value(v.element(i), out.emplace_back(), c)) return false;
            }
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T, A>& v) {
        w.begin_array();
        for (const auto& item : v) json::write_value(w, static_cast<const T&>(item));
        w.end_array();
    }
};

// Keys are texts or enumeration names; of duplicate keys the last value is kept.
template <class K, class V, class Cmp, class A>
    requires(std::is_same_v<K, std::string> || NamedEnum<K>)
struct Codec<std::map<K, V, Cmp, A>> {
    static bool read(ValueRef v, std::map<K, V, Cmp, A>& out, ReadContext& c) {
        if (v.kind() != Kind::object) return c.invalid_type(v, "a map");
        ReadContext::Nesting nesting(c);
        if (!nesting) return c.recursion_limit(v);
        out.clear();
        return v.each_member([&](std::string_view key, ValueRef value, std::size_t key_end) {
            K k{};
            if constexpr (std::is_same_v<K, std::string>) {
                k.assign(key);
            } else {
                constexpr auto table = json_enum(K{});
                auto i = detail::find_name(table.names, key);
                if (!i) return c.unknown_variant(key, table.names, key_end);
                k = static_cast<K>(*i);
            }
            V& slot = out[std::move(k)];
            slot = V{};
            return json::read_value(value, slot, c);
        });
    }
    static void write(Writer& w, const std::map<K, V, Cmp, A>& v) {
        w.begin_object();
        for (const auto& [k, value] : v) {
            if constexpr (std::is_same_v<K, std::string>) {
                w.key(k);
            } else {
                w.key(enum_name(k));
            }
            json::write_value(w, value);
        }
        w.end_object();
    }
};

// Free-form values: anything, null included.
template <>
struct Codec<nlohmann::json> {
    static bool read(ValueRef v, nlohmann::json& out, ReadContext&) {
        out = v.to_json();
        return true;
    }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// ---- enumerations --------------------------------------------------------------------------

// From the name, or from an object with the name as its single key and null as its value.
template <NamedEnum E>
struct Codec<E> {
    static constexpr auto table = json_enum(E{});

    static bool read(ValueRef v, E& out, ReadContext& c) {
        switch (v.kind()) {
            case Kind::string: {
                auto i = detail::find_name(table.names, v.string());
                if (!i) return c.unknown_variant(v.string(), table.names, v.end());
                out = static_cast<E>(*i);
                return true;
            }
            case Kind::object: {
                if (v.size() != 1) return c.invalid_map_shape(v);
                return v.each_member([&](std::string_view key, ValueRef value, std::size_t) {
                    auto i = detail::find_name(table.names, key);
                    if (!i) return c.unknown_variant(key, table.names, v.end());
                    if (!value.is_null()) return c.invalid_type(value, "unit variant");
                    out = static_cast<E>(*i);
                    return true;
                });
            }
            default:
                return c.invalid_type(v, c.reading_text_directly() ? "variant identifier" : "string or map");
        }
    }
    static void write(Writer& w, E v) {
        std::string_view name = enum_name(v);
        if (name.empty()) {
            w.null();  // not one of the declared enumerators
        } else {
            w.string(name);
        }
    }
};

// ---- records -------------------------------------------------------------------------------

namespace detail {

template <Record T>
struct RecordIo {
    static constexpr const auto& table = T::fields;
    static constexpr std::size_t N = std::remove_cvref_t<decltype(T::fields)>::size;

    template <std::size_t I>
    static constexpr const auto& field() {
        return std::get<I>(table.list);
    }

    static RecordLabel label() { return {type_name<T>(), {}, Tag("")}; }

    static bool read(ValueRef v, T& out, ReadContext& c, const RecordLabel& label) {
        switch (v.kind()) {
            case Kind::object:
                return read_object(v, out, c);
            case Kind::array:
                return read_array(v, 0, out, c, label);
            default:
                return c.invalid_type(v, label.text());
        }
    }

    static bool read_object(ValueRef v, T& out, ReadContext& c) {
        ReadContext::Nesting nesting(c);
        if (!nesting) return c.recursion_limit(v);
        std::uint64_t seen = 0;
        bool ok = v.each_member([&](std::string_view key, ValueRef value, std::size_t key_end) {
            return read_member<0>(key, value, key_end, out, seen, c);
        });
        return ok && check_missing<0>(v, seen, c);
    }

    // The fields in declared order from the elements of `v` starting at `offset`.
    static bool read_array(ValueRef v, std::size_t offset, T& out, ReadContext& c, const RecordLabel& label) {
        ReadContext::Nesting nesting(c);
        if (!nesting) return c.recursion_limit(v);
        std::size_t length = v.size() - offset;
        if (!read_elements<0>(v, offset, length, out, c, label)) return false;
        if (length > N) return c.surplus_elements(v, offset + N, length, N);
        return true;
    }

    template <std::size_t I>
    static bool read_member(std::string_view key, ValueRef value, std::size_t key_end, T& out, std::uint64_t& seen,
                            ReadContext& c) {
        if constexpr (I == N) {
            return true;  // not a field: ignored
        } else {
            constexpr const auto& f = field<I>();
            if (key == f.key || (!f.alias_key.empty() && key == f.alias_key)) {
                constexpr std::uint64_t bit = std::uint64_t{1} << I;
                if ((seen & bit) != 0) return c.duplicate_field(f.key, key_end);
                seen |= bit;
                return read_field<I>(value, out, c);
            }
            return read_member<I + 1>(key, value, key_end, out, seen, c);
        }
    }

    template <std::size_t I>
    static bool read_field(ValueRef value, T& out, ReadContext& c) {
        constexpr const auto& f = field<I>();
        using F = std::remove_cvref_t<decltype(f)>;
        auto& member = out.*(f.member);
        if constexpr (f.presence == Presence::optional) {
            if (value.is_null()) {
                member.reset();
                return true;
            }
            return read_with<typename F::codec_type>(value, member.emplace(), c);
        } else {
            return read_with<typename F::codec_type>(value, member, c);
        }
    }

    template <std::size_t I>
    static bool check_missing(ValueRef v, std::uint64_t seen, ReadContext& c) {
        if constexpr (I == N) {
            return true;
        } else {
            constexpr const auto& f = field<I>();
            if constexpr (f.presence == Presence::required) {
                if ((seen & (std::uint64_t{1} << I)) == 0) return c.missing_field(v, f.key);
            }
            return check_missing<I + 1>(v, seen, c);
        }
    }

    template <std::size_t I>
    static bool read_elements(ValueRef v, std::size_t offset, std::size_t length, T& out, ReadContext& c,
                              const RecordLabel& label) {
        if constexpr (I == N) {
            return true;
        } else {
            constexpr const auto& f = field<I>();
            if (I < length) {
                if (!read_field<I>(v.element(offset + I), out, c)) return false;
            } else if constexpr (!(f.presence == Presence::with_default ||
                                   (f.presence == Presence::optional && f.default_when_short))) {
                return c.invalid_length(v, I, label.text_with_length(N));
            }
            return read_elements<I + 1>(v, offset, length, out, c, label);
        }
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        write_members(w, v);
        w.end_object();
    }

    static void write_members(Writer& w, const T& v) {
        [&]<std::size_t... I>(std::index_sequence<I...>) { (write_field<I>(w, v), ...); }(std::make_index_sequence<N>{});
    }

    // As write, with the field of `member` written from `value` instead of from `v`.
    template <class M>
    static void write_replacing(Writer& w, const T& v, M T::*member, const M& value) {
        w.begin_object();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (write_field_replacing<I>(w, v, member, value), ...);
        }(std::make_index_sequence<N>{});
        w.end_object();
    }

    template <std::size_t I, class M>
    static void write_field_replacing(Writer& w, const T& v, M T::*member, const M& value) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field<I>().member)>, M T::*>) {
            if (field<I>().member == member) return write_field_value<I>(w, value);
        }
        write_field<I>(w, v);
    }

    template <std::size_t I>
    static void write_field(Writer& w, const T& v) {
        write_field_value<I>(w, v.*(field<I>().member));
    }

    template <std::size_t I, class M>
    static void write_field_value(Writer& w, const M& member) {
        constexpr const auto& f = field<I>();
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (f.presence == Presence::optional) {
            if (!member) {
                if constexpr (f.null_when_absent) {
                    w.key(f.key);
                    w.null();
                }
                return;
            }
            if constexpr (f.skip_when_empty) {
                static_assert(requires { member->empty(); }, "skip_empty() needs a value with empty()");
                if (member->empty()) return;
            }
            w.key(f.key);
            write_with<typename F::codec_type>(w, *member);
        } else {
            if constexpr (f.skip_when_empty) {
                static_assert(requires { member.empty(); }, "skip_empty() needs a value with empty()");
                if (member.empty()) return;
            }
            w.key(f.key);
            write_with<typename F::codec_type>(w, member);
        }
    }
};

}  // namespace detail

// An object with the fields by key in any order (unknown keys ignored), or an array with them in
// declared order.
template <Record T>
struct Codec<T> {
    static bool read(ValueRef v, T& out, ReadContext& c) {
        return detail::RecordIo<T>::read(v, out, c, detail::RecordIo<T>::label());
    }
    static void write(Writer& w, const T& v) { detail::RecordIo<T>::write(w, v); }
};

// Writes the record `record` as its codec does, but for the field of `member`, which is written from
// `value`: for a record whose member is held elsewhere (shared, not to be copied into it).
template <Record T, class M>
void write_replacing(Writer& w, const T& record, M T::*member, const M& value) {
    detail::RecordIo<T>::write_replacing(w, record, member, value);
}

// ---- unions --------------------------------------------------------------------------------

// {"type": "tag", ...fields} with the tag anywhere, or ["tag", ...fields in order].
template <TaggedUnion T>
struct Codec<T> {
    using Base = detail::variant_base_t<T>;
    static constexpr const auto& desc = T::variants;
    static constexpr std::size_t N = std::variant_size_v<Base>;
    static_assert(desc.tags.size() == N, "tagged(): give one tag per alternative, in alternative order");

    static constexpr std::array<std::string_view, N> names = [] {
        std::array<std::string_view, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = desc.tags[i].name;
        return out;
    }();

    static bool read(ValueRef v, T& out, ReadContext& c) {
        ReadContext::Buffered buffered(c, v);
        switch (v.kind()) {
            case Kind::object: {
                std::optional<std::size_t> index;
                bool ok = v.each_member([&](std::string_view key, ValueRef value, std::size_t key_end) {
                    if (key != desc.key) return true;
                    if (index) return c.duplicate_field(desc.key, key_end);
                    index = tag_index(value, c);
                    return index.has_value();
                });
                if (!ok) return false;
                if (!index) return c.missing_field(v, desc.key);
                return read_alternative(*index, v, out, c, false);
            }
            case Kind::array: {
                if (v.size() == 0) return c.missing_field(v, desc.key);
                auto index = tag_index(v.element(0), c);
                if (!index) return false;
                return read_alternative(*index, v, out, c, true);
            }
            default:
                return c.invalid_type(v, "internally tagged enum " + std::string(detail::type_name<T>()));
        }
    }

    static void write(Writer& w, const T& v) {
        const Base& base = v;
        if (base.valueless_by_exception()) {
            w.null();
            return;
        }
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((base.index() == I ? write_alternative<I>(w, base) : void()), ...);
        }(std::make_index_sequence<N>{});
    }

private:
    static std::optional<std::size_t> tag_index(ValueRef tag, ReadContext& c) {
        if (tag.kind() != Kind::string) {
            c.invalid_type(tag, "variant identifier");
            return std::nullopt;
        }
        auto i = detail::find_name(names, tag.string());
        if (!i) c.unknown_variant(tag.string(), names, tag.end());
        return i;
    }

    static bool read_alternative(std::size_t index, ValueRef v, T& out, ReadContext& c, bool array) {
        bool ok = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((index == I ? (void)(ok = read_alternative<I>(v, out, c, array)) : void()), ...);
        }(std::make_index_sequence<N>{});
        return ok;
    }

    template <std::size_t I>
    static bool read_alternative(ValueRef v, T& out, ReadContext& c, bool array) {
        using Alt = std::variant_alternative_t<I, Base>;
        static_assert(Record<Alt>, "the alternatives of a tagged union must be records");
        Base& base = out;
        Alt& alt = base.template emplace<I>();
        if (array) {
            detail::RecordLabel label{desc.tags[I].name, detail::type_name<T>(), desc.tags[I]};
            return detail::RecordIo<Alt>::read_array(v, 1, alt, c, label);
        }
        return detail::RecordIo<Alt>::read_object(v, alt, c);  // the tag is not one of its fields
    }

    template <std::size_t I>
    static void write_alternative(Writer& w, const Base& base) {
        using Alt = std::variant_alternative_t<I, Base>;
        w.begin_object();
        w.key(desc.key);
        w.string(desc.tags[I].name);
        detail::RecordIo<Alt>::write_members(w, std::get<I>(base));
        w.end_object();
    }
};

// The first alternative, in order, that reads the value; written as the alternative it holds.
template <UntaggedUnion T>
struct Codec<T> {
    using Base = detail::variant_base_t<T>;
    static constexpr std::size_t N = std::variant_size_v<Base>;

    static bool read(ValueRef v, T& out, ReadContext& c) {
        ReadContext::Buffered buffered(c, v);
        Base& base = out;
        bool matched = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((matched || (matched = try_alternative<I>(v, base, c))), ...);
        }(std::make_index_sequence<N>{});
        if (matched) return true;
        return c.untagged_mismatch(v, detail::type_name<T>());
    }

    static void write(Writer& w, const T& v) {
        const Base& base = v;
        if (base.valueless_by_exception()) {
            w.null();
            return;
        }
        std::visit([&](const auto& alt) { json::write_value(w, alt); }, base);
    }

private:
    template <std::size_t I>
    static bool try_alternative(ValueRef v, Base& base, ReadContext& c) {
        if (json::read_value(v, base.template emplace<I>(), c)) return true;
        c.clear_error();  // why an alternative failed is not reported
        return false;
    }
};

}  // namespace zelvor::base::json
