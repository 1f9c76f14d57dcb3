// base/json — strict JSON reading and writing for the whole system.
// Owns: typed reading of records from JSON text and from nlohmann::json values with the system's
//       exact error texts, writing records in declared key order (compact, pretty, or as an ordered
//       value), and the strict parse/dump of free-form values.
// Not here: declaring records (fields.h, the light header record headers include).
// Uses: base/error, nlohmann::json, the standard library.
//
//     Result<ToolCall> call = json::read<ToolCall>(text);    // errors end " at line {} column {}"
//     Result<ToolCall> same = json::from_value<ToolCall>(v);  // errors carry no position
//     std::string out = json::write(*call);                  // keys in declared order, no blanks
//
// Error texts (the message of the returned Error; Error::find<json::ReadError>() gives the parts):
//   "missing field `x`"                  first missing required field in declared order, placed
//                                        after the object's closing brace
//   "duplicate field `x`"                a field's key given twice, placed after the second key
//   "invalid type: {found}, expected {}" found: "null", "boolean `true`", "integer `5`",
//                                        "floating point `1.5`", "string \"x\"", "sequence", "map";
//                                        expected: "a string", "a boolean", "a sequence", "a map",
//                                        "u64", "i32", "f64", "struct Name", ...
//   "invalid value: integer `-1`, expected u64"
//   "invalid length {n}, expected struct Name with 3 elements"   array form too short
//   "trailing characters" (text) / "invalid length {n}, expected fewer elements in array" (value)
//                                        array form too long
//   "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a` or `b`", "expected `a`")
//   "data did not match any variant of untagged enum Name"
// A type error stands after the offending scalar, or before the bracket of an offending array or
// object. A union is read whole before its parts are looked at, so errors inside it stand where
// its value ends, and surplus array elements there read "invalid length {n}, expected {k} elements
// in sequence". The whole text is checked for syntax before any field is looked at, so a text with
// both a syntax error and a type error reports the syntax error.
//
// Also here: `enum_name(e)` / `enum_from_name<E>(name)` (codec.h), and `json::Usize` for a
// std::size_t field whose errors must say "usize" (`.with<json::Usize>()`).
//
// Reading hooks for odd fields (`json::required("at", &T::at).with<Rfc3339>()`) look like:
//     struct Rfc3339 {
//         static bool read(json::ValueRef v, Timestamp& out, json::ReadContext& c) {
//             if (v.kind() != json::Kind::string) return c.invalid_type(v, "a string");
//             ... on failure: return c.fail(v, "input contains invalid characters");
//         }
//         static void write(json::Writer& w, const Timestamp& t) { w.string(format(t)); }
//     };
//
// Free-form values hold doubles; put a 32-bit float into one with `float32_number(f)` so it prints
// as the float does (writer.h).
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/codec.h"
#include "base/json/document.h"
#include "base/json/fields.h"
#include "base/json/read_context.h"
#include "base/json/writer.h"

namespace zelvor::base::json {

// Reads a T from JSON text: blanks, tabs, LF and CR may surround the value, nothing else.
template <class T>
Result<T> read(std::string_view text) {
    Result<Document> doc = Document::parse(text);
    if (!doc) return std::move(doc).error();
    T out{};
    ReadContext c(text);
    if (!json::read_value(ValueRef(doc->root()), out, c)) return c.take_error();
    return out;
}

// Reads a T from a free-form value (whose objects hold each key once).
template <class T>
Result<T> from_value(const nlohmann::json& value) {
    T out{};
    ReadContext c;
    if (!json::read_value(ValueRef(value), out, c)) return c.take_error();
    return out;
}

// Compact text: no blanks at all. Throws DepthError for a value nested deeper than kMaxWriteDepth.
template <class T>
std::string write(const T& value) {
    std::string out;
    TextWriter w(out);
    json::write_value(w, value);
    return out;
}

// Pretty text: 2-space indentation.
template <class T>
std::string write_pretty(const T& value) {
    std::string out;
    TextWriter w(out, TextWriter::Style::pretty);
    json::write_value(w, value);
    return out;
}

// The written form as a value that keeps the declared key order. `nlohmann::json v = to_value(x);`
// gives the sorted form of free-form values.
template <class T>
nlohmann::ordered_json to_value(const T& value) {
    nlohmann::ordered_json out;
    TreeWriter w(out);
    json::write_value(w, value);
    return out;
}

// Strict parse of a free-form value; of duplicate keys the last value is kept.
Result<nlohmann::json> parse(std::string_view text);

// Free-form values printed by the rules of writer.h. A value nested deeper than kMaxWriteDepth throws
// DepthError (writer.h); values built from outside input go through try_dump instead.
std::string dump(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// As dump / dump_pretty / write, but a value nested too deep is an error of kind invalid_input
// ("recursion limit exceeded: ...") instead of an exception.
Error depth_error(const DepthError& e);
Result<std::string> try_dump(const nlohmann::json& value);
Result<std::string> try_dump_pretty(const nlohmann::json& value);
template <class T>
Result<std::string> try_write(const T& value) {
    try {
        return json::write(value);
    } catch (const DepthError& e) {
        return depth_error(e);
    }
}

}  // namespace zelvor::base::json
