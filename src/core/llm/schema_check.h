// core/llm — the schema check that structured output applies to every extracted value.
// Owns: a validator for a practical subset of JSON Schema returning one text per violation, each
//       prefixed with the path of the offending value ("$" for the root, ".user.name", ".tags[1]").
// Not here: extracting values from model answers and repair (structured_output.h).
// Uses: base/util (regex, UTF-8), base/json (number text), nlohmann::json.
//
// Never fails and never follows "$ref". Keywords outside the subset, and known keywords whose value
// has the wrong kind, are ignored: an unknown schema feature loosens the check instead of rejecting.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor::core::llm::structured {

// The violations of `value` against `schema`, in check order; empty when valid. Pass the empty
// path for the root.
std::vector<std::string> basic_schema_validate(const nlohmann::json& value, const nlohmann::json& schema,
                                               std::string_view path);

// Whether `value` is of the JSON Schema type `type_name`. "integer" takes integral numbers, 3.0
// included; an unknown name passes everything.
bool check_type(const nlohmann::json& value, std::string_view type_name);

// The diagnostic notation of a value used in the enum, const and type texts: Null, Bool(true),
// Number(3), String("a\"b"), Array [..], Object {"k": ..}.
std::string debug_notation(const nlohmann::json& value);

}  // namespace zelvor::core::llm::structured
