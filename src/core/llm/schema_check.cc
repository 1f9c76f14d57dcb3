/*
 * Checks a JSON value against a subset of JSON Schema and returns one readable message per
 * violation, an empty list meaning that it fits. The entry point starts a recursion in validate,
 * which first settles the keywords that decide the outcome alone (references, variants, enum,
 * const), then the type, and last hands over to the checks for the value's own kind. Array and
 * object checks call validate again for their children with a longer path. All levels append to
 * one error list, except that each variant is tried with a list of its own. Keywords that are
 * unknown or have an unusable form are passed over rather than reported.
 */
#include "core/llm/schema_check.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json/json.h"
#include "base/util/regex.h"
#include "base/util/utf8.h"

namespace zelvor::core::llm::structured {
namespace {

// Returns a pointer into the schema, valid while the schema is unchanged. A schema that is not an
// object has no members here, so the boolean schemas true and false both check nothing.
const nlohmann::json* member(const nlohmann::json& schema, std::string_view key) {
    if (!schema.is_object()) return nullptr;
    auto it = schema.find(key);
    return it == schema.end() ? nullptr : &*it;
}

// Inside the recursion the root keeps its empty path and is shown as "$" only in messages.
// Children therefore start with a dot or a bracket, as in ".items[0]", not "$.items[0]".
std::string shown_path(std::string_view path) { return path.empty() ? std::string("$") : std::string(path); }

// Integers and floats share one name, so 1.5 checked against "integer" is reported as got
// "number".
std::string_view type_name_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "number";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "array";
        default:
            return "object";
    }
}

// The shortest text that reads back to the same double, in positional notation, without a
// fraction part when integral: limits like 1e20 must stay readable to the model. The digits come
// from the shortest scientific form and are placed by hand, because the fixed form prints a large
// integral double's exact binary value (1e23 as 99999999999999991611392), which is not the shortest.
std::string plain_number(double value) {
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // the buffer has ample room.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return fmt::format("{}", value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    if (e == std::string_view::npos) return std::string(text);  // inf or nan
    int exponent = 0;
    // from_chars accepts a leading minus but no plus, so the plus of "e+20" has to be skipped.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    std::string_view mantissa = text.substr(0, e);
    std::string sign;
    if (mantissa.starts_with('-')) {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    // Dropping the dot leaves only the significant digits; where the point belongs follows from
    // the exponent alone.
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // value = 0.d1d2...dn x 10^(exponent + 1)
    const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    std::string out = sign;
    // Values below 1 need zeros after the point: 2.5e-03 has digits "25" and point -2, which gives
    // "0." + "00" + "25" = 0.0025.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        // Integral values are padded with zeros: 1.5e+20 has digits "15" and point 21, so 19 zeros
        // follow. Zero itself has digits "0" and point 1, and stays "0".
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        // The point falls among the digits: 1.25e+01 has digits "125" and point 2, which gives
        // 12.5.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// A count limit: only a non-negative integer counts.
std::optional<std::uint64_t> count_limit(const nlohmann::json& schema, std::string_view key) {
    const nlohmann::json* v = member(schema, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A parsed non-negative integer is stored as unsigned, but a value built in code may hold it
    // as signed. Negative numbers and floats such as 5.0 give no limit.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// A limit that is not a number counts as absent, so a boolean "exclusiveMinimum" has no effect.
std::optional<double> number_limit(const nlohmann::json& schema, std::string_view key) {
    const nlohmann::json* v = member(schema, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

bool printable(char32_t c) {
    // The plain space belongs to U_SPACE_SEPARATOR, which is refused below, so it has to be let
    // through first. Other spaces, such as U+00A0, are escaped to make them visible.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Writes the text in double quotes with escapes, so that control characters and look-alike spaces
// in a value can be told apart in a message. A single quote needs no escape and is copied.
void append_debug_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        base::util::Utf8Unit unit = base::util::decode_utf8_unit(text, pos);
        char32_t c = unit.code_point;
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (unit.valid && printable(c)) {
                    // Copies the original bytes of the unit instead of encoding the code point
                    // again.
                    out.append(text.substr(pos, unit.length));
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                }
        }
        pos += unit.length;
    }
    out += '"';
}

// Names the kind of each value as well as its content, so the string "1" and the number 1 look
// different in a message. For example, {"a":[1,null]} becomes Object {"a": Array [Number(1),
// Null]}.
void append_debug(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            out += "Null";
            break;
        case nlohmann::json::value_t::boolean:
            out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
            break;
        case nlohmann::json::value_t::string:
            out += "String(";
            append_debug_string(out, value.get_ref<const std::string&>());
            out += ')';
            break;
        case nlohmann::json::value_t::array: {
            out += "Array [";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_debug(out, item);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            out += "Object {";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_debug_string(out, key);
                out += ": ";
                append_debug(out, item);
            }
            out += '}';
            break;
        }
        default:  // numbers, as their JSON text
            out += "Number(";
            out += base::json::dump(value);
            out += ')';
    }
}

// Declared ahead because the array and object checks recurse into it while it also calls them.
void validate(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path,
              std::vector<std::string>& errors);

void validate_array(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path,
                    std::vector<std::string>& errors) {
    // One schema applies to every element. A list of schemas under "items" is not an object, so
    // member finds no keywords in it and the elements go unchecked.
    if (const nlohmann::json* items = member(schema, "items")) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            validate(value[i], *items, fmt::format("{}[{}]", path, i), errors);
        }
    }
    // The count is tested whatever the elements gave, so an array can report both bad elements and
    // a wrong size.
    if (auto min = count_limit(schema, "minItems"); min && value.size() < *min) {
        errors.push_back(fmt::format("{}: array has {} items, minimum is {}", shown_path(path), value.size(), *min));
    }
    if (auto max = count_limit(schema, "maxItems"); max && value.size() > *max) {
        errors.push_back(fmt::format("{}: array has {} items, maximum is {}", shown_path(path), value.size(), *max));
    }
}

// Runs three independent passes: the members that are present, the required names, and the members
// not listed. One object can add errors from each of them.
void validate_object(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path,
                     std::vector<std::string>& errors) {
    const nlohmann::json* properties = member(schema, "properties");
    if (properties != nullptr && properties->is_object() && !properties->empty()) {
        for (const auto& [key, sub_schema] : properties->items()) {
            auto it = value.find(key);
            if (it == value.end()) continue;  // absent members are for "required"
            std::string child = path.empty() ? "." + key : fmt::format("{}.{}", path, key);
            validate(*it, sub_schema, child, errors);
        }
    }
    if (const nlohmann::json* required = member(schema, "required"); required != nullptr && required->is_array()) {
        for (const auto& name : *required) {
            // Entries of "required" that are not strings are skipped without an error.
            if (!name.is_string()) continue;
            const auto& key = name.get_ref<const std::string&>();
            if (!value.contains(key)) {
                errors.push_back(fmt::format("{}: missing required field '{}'", shown_path(path), key));
            }
        }
    }
    // Acts only on the literal false and only beside a "properties" object. An empty "properties"
    // then makes every member unexpected, whereas a schema given as "additionalProperties" is not
    // applied.
    const nlohmann::json* additional = member(schema, "additionalProperties");
    if (additional != nullptr && *additional == false && properties != nullptr && properties->is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (!properties->contains(key)) {
                errors.push_back(fmt::format("{}: unexpected additional property '{}'", shown_path(path), key));
            }
        }
    }
}

void validate_number(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path,
                     std::vector<std::string>& errors) {
    // Values and limits are both compared as doubles, so integers beyond 2^53 may be rounded
    // before the comparison.
    double v = value.get<double>();
    // Each entry pairs a keyword with the test that is true when the limit is broken, and with the
    // relation the message shows. A value 5 under "minimum" 10 reads "$: value 5 < minimum 10".
    struct Bound {
        std::string_view key;
        bool (*violated)(double value, double limit);
        std::string_view op;
    };
    static constexpr Bound kBounds[] = {
        {"minimum", [](double x, double l) { return x < l; }, "<"},
        {"maximum", [](double x, double l) { return x > l; }, ">"},
        {"exclusiveMinimum", [](double x, double l) { return x <= l; }, "<="},
        {"exclusiveMaximum", [](double x, double l) { return x >= l; }, ">="},
    };
    // Every bound is tested, so a value can break several at once, for example "minimum" and
    // "exclusiveMinimum".
    for (const Bound& b : kBounds) {
        auto limit = number_limit(schema, b.key);
        if (limit && b.violated(v, *limit)) {
            errors.push_back(fmt::format("{}: value {} {} {} {}", shown_path(path), plain_number(v), b.op, b.key,
                                         plain_number(*limit)));
        }
    }
}

void validate_string(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path,
                     std::vector<std::string>& errors) {
    const auto& text = value.get_ref<const std::string&>();
    // The limits count characters as utf8_char_count does, not the bytes of the string.
    std::size_t length = base::util::utf8_char_count(text);
    if (auto min = count_limit(schema, "minLength"); min && length < *min) {
        errors.push_back(fmt::format("{}: string length {} < minLength {}", shown_path(path), length, *min));
    }
    if (auto max = count_limit(schema, "maxLength"); max && length > *max) {
        errors.push_back(fmt::format("{}: string length {} > maxLength {}", shown_path(path), length, *max));
    }
    if (const nlohmann::json* pattern = member(schema, "pattern"); pattern != nullptr && pattern->is_string()) {
        const auto& source = pattern->get_ref<const std::string&>();
        auto regex = base::util::Regex::compile(source);
        if (regex && !regex->is_match(text)) {  // a pattern that does not compile checks nothing
            errors.push_back(fmt::format("{}: string does not match pattern '{}'", shown_path(path), source));
        }
    }
}

// A list of types accepts the value when one name fits: null passes ["string", "null"]. An empty
// list accepts nothing, while a "type" that is neither a string nor a list accepts everything.
bool type_matches(const nlohmann::json& value, const nlohmann::json& type) {
    if (type.is_string()) return check_type(value, type.get_ref<const std::string&>());
    if (type.is_array()) {
        for (const auto& entry : type) {
            if (entry.is_string() && check_type(value, entry.get_ref<const std::string&>())) return true;
        }
        return false;
    }
    return true;
}

// The keywords are tried in a fixed order, and each of the deciding ones ends the check with a
// return, so keywords beside it are not looked at.
void validate(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path,
              std::vector<std::string>& errors) {
    // References are not resolved: a schema with "$ref" accepts the value, whatever else it
    // contains.
    if (member(schema, "$ref") != nullptr) return;

    const nlohmann::json* variants = member(schema, "anyOf");
    // "oneOf" is read only when "anyOf" is absent. Both are handled alike: the first variant that
    // fits accepts the value, and later ones are not tried.
    if (variants == nullptr) variants = member(schema, "oneOf");
    if (variants != nullptr && variants->is_array()) {
        for (const auto& variant : *variants) {
            // Each variant gets a fresh list, so the errors of a failed one never reach the
            // caller; if none fits, a single summary error is added. An empty list of variants
            // fits nothing.
            std::vector<std::string> sub;
            validate(value, variant, path, sub);
            if (sub.empty()) return;
        }
        errors.push_back(fmt::format("{}: value does not match any variant in anyOf/oneOf", shown_path(path)));
        return;
    }

    if (const nlohmann::json* entries = member(schema, "enum"); entries != nullptr && entries->is_array()) {
        for (const auto& entry : *entries) {
            // A match accepts the value without looking at "type" or any limit. Numbers compare by
            // value across their storage kinds, so 1 equals 1.0.
            if (entry == value) return;
        }
        std::string list = "[";
        bool first = true;
        for (const auto& entry : *entries) {
            if (!first) list += ", ";
            first = false;
            append_debug(list, entry);
        }
        list += ']';
        errors.push_back(fmt::format("{}: value {} not in enum {}", shown_path(path), debug_notation(value), list));
        return;
    }

    // member gives a null pointer only for an absent keyword, so "const": null is still found and
    // requires a null value.
    if (const nlohmann::json* expected = member(schema, "const")) {
        if (*expected != value) {
            errors.push_back(fmt::format("{}: expected const {}, got {}", shown_path(path), debug_notation(*expected),
                                         debug_notation(value)));
        }
        return;
    }

    // A wrong type ends the check here, which keeps errors about limits or members from piling up
    // on a value of the wrong kind. The expected side uses the debug notation: expected type
    // String("integer"), got "string".
    if (const nlohmann::json* type = member(schema, "type"); type != nullptr && !type_matches(value, *type)) {
        errors.push_back(fmt::format("{}: expected type {}, got \"{}\"", shown_path(path), debug_notation(*type),
                                     type_name_of(value)));
        return;
    }

    // The choice follows the value's own kind, not the schema's "type": {"minLength": 3} alone
    // still checks strings and ignores numbers. Null and booleans have nothing further to check.
    if (value.is_array()) {
        validate_array(value, schema, path, errors);
    } else if (value.is_object()) {
        validate_object(value, schema, path, errors);
    } else if (value.is_number()) {
        validate_number(value, schema, path, errors);
    } else if (value.is_string()) {
        validate_string(value, schema, path, errors);
    }
}

}  // namespace

// A non-empty path becomes the prefix of every message. Errors keep the order in which they were
// found: {"b": 0} against "properties" {"b": {"minimum": 1}} and "required" ["a"] gives ".b: value
// 0 < minimum 1", then "$: missing required field 'a'".
std::vector<std::string> basic_schema_validate(const nlohmann::json& value, const nlohmann::json& schema,
                                               std::string_view path) {
    std::vector<std::string> errors;
    validate(value, schema, std::string(path), errors);
    return errors;
}

// A type name that is not known here matches every value, so a misspelt or unusual type in a
// schema produces no error.
bool check_type(const nlohmann::json& value, std::string_view type_name) {
    if (type_name == "null") return value.is_null();
    if (type_name == "boolean") return value.is_boolean();
    if (type_name == "number") return value.is_number();
    if (type_name == "integer") {
        if (value.is_number_integer()) return true;  // signed and unsigned
        if (!value.is_number_float()) return false;
        double d = value.get<double>();
        // A float counts as an integer when it has no fraction, so 2.0 passes and 2.5 does not.
        // Infinity equals its own truncation, which is why it needs the separate finite test.
        return std::isfinite(d) && std::trunc(d) == d;
    }
    if (type_name == "string") return value.is_string();
    if (type_name == "array") return value.is_array();
    if (type_name == "object") return value.is_object();
    return true;
}

std::string debug_notation(const nlohmann::json& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

}  // namespace zelvor::core::llm::structured
