// acl — the configuration language an Agent is created from: lexer, parser and syntax tree.
// Owns: Token, Lexer, Parser, Document/Block/Value, ParseError and parse_acl.
// Not here: what the keys mean (core/config maps a Document onto the agent configuration).
// Uses: base/ and ICU only.
//
// The language is lenient: the lexer never fails, a block body skips what it does not expect and
// the end of the input closes every open block. Errors arise only where a value or an operator
// must follow.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelvor::acl {

struct Value {
    enum class Kind { string, number, boolean, null, list, object, call };

    Kind kind = Kind::null;
    std::string text;            // string; the name of a call
    double number = 0;           // number
    bool boolean = false;        // boolean
    std::vector<Value> items;    // list; the arguments of a call
    std::vector<std::pair<std::string, Value>> entries;  // object (order not meaningful)

    static Value make_string(std::string s);
    static Value make_number(double n);
    static Value make_bool(bool b);
    static Value make_null();
    static Value make_list(std::vector<Value> items);
    static Value make_object(std::vector<std::pair<std::string, Value>> entries);
    static Value make_call(std::string name, std::vector<Value> args);

    bool is_string() const { return kind == Kind::string; }
    bool is_number() const { return kind == Kind::number; }
    bool is_bool() const { return kind == Kind::boolean; }
    bool is_list() const { return kind == Kind::list; }
    bool is_object() const { return kind == Kind::object; }
    bool is_call() const { return kind == Kind::call; }

    // The value of `key` in an object, or nullptr.
    const Value* find(const std::string& key) const;

    friend bool operator==(const Value&, const Value&) = default;
};

struct Block {
    std::string name;
    std::vector<std::string> labels;
    std::map<std::string, Value> attributes;  // a repeated key keeps the later value
    std::vector<Block> blocks;                // nested blocks in source order

    // The attribute `key`, or nullptr.
    const Value* attribute(const std::string& key) const;
};

struct Document {
    std::vector<Block> blocks;  // top-level blocks in source order; `k = v` is a block named k
};

struct ParseError {
    std::string message;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // "Parse error at line {}, column {}: {}"
    std::string to_string() const;
};

}  // namespace zelvor::acl
