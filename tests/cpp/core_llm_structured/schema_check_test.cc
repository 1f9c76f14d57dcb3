// The schema check applied to every extracted value: which violations it finds, in which order,
// and the exact texts the model sees in a repair request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llm/schema_check.h"

namespace zelvor::core::llm::structured {
namespace {

using nlohmann::json;
using Errors = std::vector<std::string>;

// One check: value and schema as JSON text, and the errors expected in exactly this order. An
// empty list means the value is accepted. Keeping the value as text lets a case choose its number
// form, since 3.0 parses as a floating-point number and 3 as an integer.
struct Case {
    const char* name;
    const char* value;
    const char* schema;
    Errors errors;
};

// Starts at the root with an empty path. An error on the root itself is shown as `$`, while deeper
// paths grow from the empty string, which is why they read `.name` or `[0]` and have no `$` in
// front. Malformed JSON in a case makes json::parse throw, so a typing slip shows up as a failing
// test.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basic_schema_validate(json::parse(c.value), json::parse(c.schema), ""), c.errors);
}

TEST(SchemaCheck, PathsNameTheOffendingValue) {
    // A property adds `.key` and an array element adds its zero-based index: in {"tags":["a",2]}
    // the "a" passes and the 2 is reported at `.tags[1]`. A missing member has no value to point
    // at, so the error carries the path of the object that lacks it, `.user`, and names the member
    // in the text.
    const Case cases[] = {
        {"root", "5", R"({"type":"string"})", {R"($: expected type String("string"), got "number")"}},
        {"top-level property", R"({"name":1})", R"({"properties":{"name":{"type":"string"}}})",
         {R"(.name: expected type String("string"), got "number")"}},
        {"nested property", R"({"user":{"name":true}})",
         R"({"properties":{"user":{"properties":{"name":{"type":"string"}}}}})",
         {R"(.user.name: expected type String("string"), got "boolean")"}},
        {"element of a root array", R"([null])", R"({"items":{"type":"integer"}})",
         {R"([0]: expected type String("integer"), got "null")"}},
        {"element of a property", R"({"tags":["a",2]})", R"({"properties":{"tags":{"items":{"type":"string"}}}})",
         {R"(.tags[1]: expected type String("string"), got "number")"}},
        {"missing member of a nested object", R"({"user":{}})",
         R"({"properties":{"user":{"required":["id"]}}})", {".user: missing required field 'id'"}},
    };
    for (const auto& c : cases) run(c);
}

TEST(SchemaCheck, TypeKeyword) {
    // A list passes when one of its names fits. Entries that are not strings are skipped, so
    // [5,"integer"] accepts 1 through its second entry, while an empty list has nothing that could
    // match and rejects. A name the check does not know, or a type that is neither string nor
    // list, puts no limit on the value. The error prints the schema's type in debug notation but
    // names the value by its JSON kind, so 3.5 against "integer" reads as got "number".
    const Case cases[] = {
        {"list accepts null", "null", R"({"type":["string","null"]})", {}},
        {"list accepts string", R"("x")", R"({"type":["string","null"]})", {}},
        {"list rejects", "1", R"({"type":["string","null"]})",
         {R"($: expected type Array [String("string"), String("null")], got "number")"}},
        {"non-string entries ignored", "1", R"({"type":[5,"integer"]})", {}},
        {"empty list rejects everything", "{}", R"({"type":[]})", {R"($: expected type Array [], got "object")"}},
        {"numeric type accepts everything", R"("x")", R"({"type":7})", {}},
        {"unknown name passes", "[]", R"({"type":"date"})", {}},
        {"3.0 is an integer", "3.0", R"({"type":"integer"})", {}},
        {"3.5 is not", "3.5", R"({"type":"integer"})", {R"($: expected type String("integer"), got "number")"}},
        {"string 3 is not", R"("3")", R"({"type":"integer"})", {R"($: expected type String("integer"), got "string")"}},
        {"negative integer", "-4", R"({"type":"integer"})", {}},
        {"array is not object", "[]", R"({"type":"object"})", {R"($: expected type String("object"), got "array")"}},
        // A type mismatch ends the check of that value: no "required" errors follow.
        {"mismatch stops", R"({"a":1})", R"({"type":"string","required":["b"],"minLength":3})",
         {R"($: expected type String("string"), got "object")"}},
        {"schema that is not an object checks nothing", "1", "true", {}},
    };
    for (const auto& c : cases) run(c);
}

TEST(SchemaCheck, KeywordsThatEndTheCheck) {
    // Each of these keywords settles the result alone, so its neighbours are not looked at: 1
    // matches the number variant of an anyOf and passes despite "type":"string" beside it. oneOf
    // is met by at least one match, as anyOf is. An anyOf that is not an array settles nothing,
    // and the check goes on to "type". Printed objects list their keys sorted, because
    // nlohmann::json keeps them in a sorted map: {"b":..,"a":..} is shown with "a" first.
    const Case cases[] = {
        {"$ref accepts anything", R"({"a":1})", R"({"$ref":"#/defs/x","type":"string"})", {}},
        {"anyOf none", "true", R"({"anyOf":[{"type":"string"},{"type":"number"}]})",
         {"$: value does not match any variant in anyOf/oneOf"}},
        {"anyOf one", "1", R"({"anyOf":[{"type":"string"},{"type":"number"}],"type":"string"})", {}},
        {"anyOf empty rejects", "1", R"({"anyOf":[]})", {"$: value does not match any variant in anyOf/oneOf"}},
        {"oneOf passes with two matches", "1", R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", {}},
        {"anyOf inner errors not reported", R"({"a":"x"})",
         R"({"properties":{"a":{"anyOf":[{"type":"number"},{"enum":[1]}]}}})",
         {".a: value does not match any variant in anyOf/oneOf"}},
        {"non-array anyOf ignored", "1", R"({"anyOf":{"type":"string"},"type":"number"})", {}},
        {"enum ignores type", "5", R"({"enum":[5],"type":"string"})", {}},
        {"enum miss", R"("c")", R"({"enum":["a",1,null,true,[1],{"k":"v"}],"properties":{"x":{}}})",
         {R"($: value String("c") not in enum [String("a"), Number(1), Null, Bool(true), Array [Number(1)], Object {"k": String("v")}])"}},
        {"enum of object value", R"({"b":[2.5],"a":false})", R"({"enum":[]})",
         {R"($: value Object {"a": Bool(false), "b": Array [Number(2.5)]} not in enum [])"}},
        {"const ignores the rest", R"({"a":1})", R"({"const":{"a":1},"required":["z"]})", {}},
        {"const miss", "2", R"({"const":"two"})", {R"($: expected const String("two"), got Number(2))"}},
        {"const null", "0", R"({"const":null})", {"$: expected const Null, got Number(0)"}},
    };
    for (const auto& c : cases) run(c);
}

TEST(SchemaCheck, ObjectErrorsComeInPropertyRequiredAdditionalOrder) {
    // Property errors follow sorted key order, not the order written in the schema, so `.a` comes
    // before `.b`. Missing fields follow the "required" list: m, then c, with a skipped because it
    // is present. Extra members come last, again sorted. The empty schema of zeta checks nothing
    // but still declares the name, so zeta is not reported as extra. additionalProperties:false
    // has an effect only beside "properties", even an empty one.
    const Case cases[] = {
        {"order", R"({"zeta":1,"b":"x","a":"y","extra2":0,"extra1":0})",
         R"({"properties":{"b":{"type":"number"},"a":{"type":"number"},"zeta":{}},
             "required":["m","a","c"],"additionalProperties":false})",
         {R"(.a: expected type String("number"), got "string")", R"(.b: expected type String("number"), got "string")",
          "$: missing required field 'm'", "$: missing required field 'c'",
          "$: unexpected additional property 'extra1'", "$: unexpected additional property 'extra2'"}},
        {"additionalProperties false without properties", R"({"a":1})", R"({"additionalProperties":false})", {}},
        {"additionalProperties false with empty properties", R"({"a":1})",
         R"({"properties":{},"additionalProperties":false})", {"$: unexpected additional property 'a'"}},
        {"additionalProperties schema is not false", R"({"a":1})",
         R"({"properties":{},"additionalProperties":{"type":"string"}})", {}},
        {"non-string required entries skipped", "{}", R"({"required":[1,"a"]})", {"$: missing required field 'a'"}},
        {"required that is not an array", "{}", R"({"required":"a"})", {}},
        {"present null member still checked", R"({"a":null})", R"({"properties":{"a":{"type":"string"}},"required":["a"]})",
         {R"(.a: expected type String("string"), got "null")"}},
    };
    for (const auto& c : cases) run(c);
}

// Limits do not stop at the first violation: three items against minItems 4 and maxItems 2 give
// both errors, after those of the items themselves. A limit of the wrong kind, such as a negative
// count, a boolean exclusiveMinimum or a pattern that does not compile, is passed over without an
// error.
TEST(SchemaCheck, ArrayNumberAndStringLimits) {
    // Numbers in limit messages are written without an exponent: 1.5e300 becomes 15 followed by
    // 299 zeros. Bounds are shown as doubles, so 9007199254740993, which is 2^53 + 1 and has no
    // exact double, appears as 9007199254740992. String length counts code points and not bytes:
    // "é€😀" takes 2 + 3 + 4 = 9 bytes but has length 3, so it misses both minLength 4 and
    // maxLength 2.
    const Case cases[] = {
        {"items then counts", R"([1,"x",3])", R"({"items":{"type":"number"},"minItems":4,"maxItems":2})",
         {R"([1]: expected type String("number"), got "string")", "$: array has 3 items, minimum is 4",
          "$: array has 3 items, maximum is 2"}},
        {"counts within", "[1,2]", R"({"minItems":2,"maxItems":2})", {}},
        {"negative or fractional count ignored", "[]", R"({"minItems":-1,"maxItems":0.5})", {}},
        {"minimum", "2.5", R"({"minimum":3})", {"$: value 2.5 < minimum 3"}},
        {"maximum", "5", R"({"maximum":4.5})", {"$: value 5 > maximum 4.5"}},
        {"exclusiveMinimum at the limit", "3", R"({"exclusiveMinimum":3})", {"$: value 3 <= exclusiveMinimum 3"}},
        {"exclusiveMaximum at the limit", "0.0001", R"({"exclusiveMaximum":0.0001})",
         {"$: value 0.0001 >= exclusiveMaximum 0.0001"}},
        {"boolean exclusive ignored", "3", R"({"exclusiveMinimum":true,"exclusiveMaximum":false})", {}},
        {"string limit ignored", "3", R"({"minimum":"10"})", {}},
        {"large and tiny numbers stay positional", "1e20", R"({"maximum":1e-7})",
         {"$: value 100000000000000000000 > maximum 0.0000001"}},
        {"integers at or above 2^53 in their shortest form", "1e23", R"({"maximum":9007199254740993})",
         {"$: value 100000000000000000000000 > maximum 9007199254740992"}},
        {"huge and mixed magnitudes", "1.5e300", R"({"maximum":123456.789,"minimum":-0.000123})",
         {"$: value 15" + std::string(299, '0') + " > maximum 123456.789"}},
        {"negative fraction", "-0.5", R"({"minimum":-0.000123})", {"$: value -0.5 < minimum -0.000123"}},
        {"negative integer", "-2", R"({"minimum":-1.5})", {"$: value -2 < minimum -1.5"}},
        {"all four at once", "5", R"({"minimum":6,"maximum":4,"exclusiveMinimum":5,"exclusiveMaximum":5})",
         {"$: value 5 < minimum 6", "$: value 5 > maximum 4", "$: value 5 <= exclusiveMinimum 5",
          "$: value 5 >= exclusiveMaximum 5"}},
        {"three multi-byte characters have length 3", R"("日本語")", R"({"minLength":3,"maxLength":3})", {}},
        {"length in characters", R"("é€😀")", R"({"minLength":4,"maxLength":2})",
         {"$: string length 3 < minLength 4", "$: string length 3 > maxLength 2"}},
        {"pattern is a search", R"("abc123")", R"({"pattern":"[0-9]+"})", {}},
        {"pattern miss", R"("abc")", R"({"pattern":"^[0-9]+$"})", {"$: string does not match pattern '^[0-9]+$'"}},
        {"bad pattern ignored", R"("abc")", R"({"pattern":"(unclosed"})", {}},
        {"limits of other kinds ignored", R"("x")", R"({"minimum":5,"minItems":3})", {}},
    };
    for (const auto& c : cases) run(c);
}

TEST(SchemaCheck, DebugNotationEscapesStrings) {
    struct Notation {
        json value;
        const char* text;
    };
    const Notation cases[] = {
        {json("a\"b\\c"), R"(String("a\"b\\c"))"},
        {json("l\nr\rt\t"), R"(String("l\nr\rt\t"))"},
        {json(std::string("n\0x", 3)), R"(String("n\0x"))"},
        {json("\x01\x7f"), R"(String("\u{1}\u{7f}"))"},
        {json("é 日本"), R"(String("é 日本"))"},
        {json(-3), "Number(-3)"},
        {json(2.5), "Number(2.5)"},
        {json(3.0), "Number(3.0)"},
        {json::array(), "Array []"},
        {json::object(), "Object {}"},
        {json{{"k\"", nullptr}}, R"(Object {"k\"": Null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(debug_notation(c.value), c.text);
    }
    // A starting path that is not empty takes the place of `$` in errors on the value itself.
    EXPECT_EQ(basic_schema_validate(json(1), json::parse(R"({"properties":{}, "type":"string"})"), ".age"),
              Errors{R"(.age: expected type String("string"), got "number")"});
}

}  // namespace
}  // namespace zelvor::core::llm::structured
