/*
 * Builds and queries the configuration language's syntax tree. Each factory starts from a default
 * Value, which is null, and sets the kind with only the fields that kind uses, so the rest keep
 * their defaults and the defaulted equality compares cleanly. A call shares storage with other
 * kinds: its name sits in text and its arguments in items.
 */
#include "acl/ast.h"

namespace zelvor::acl {

Value Value::make_string(std::string s) {
    Value v;
    v.kind = Kind::string;
    v.text = std::move(s);
    return v;
}
Value Value::make_number(double n) {
    Value v;
    v.kind = Kind::number;
    v.number = n;
    return v;
}
Value Value::make_bool(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}
Value Value::make_null() { return Value{}; }
Value Value::make_list(std::vector<Value> items) {
    Value v;
    v.kind = Kind::list;
    v.items = std::move(items);
    return v;
}
Value Value::make_object(std::vector<std::pair<std::string, Value>> entries) {
    Value v;
    v.kind = Kind::object;
    v.entries = std::move(entries);
    return v;
}
Value Value::make_call(std::string name, std::vector<Value> args) {
    Value v;
    v.kind = Kind::call;
    v.text = std::move(name);
    v.items = std::move(args);
    return v;
}

// Linear scan, so the first of two equal keys wins; a Value that is not an object normally has no
// entries and yields nullptr.
const Value* Value::find(const std::string& key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

const Value* Block::attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? nullptr : &it->second;
}

std::string ParseError::to_string() const {
    return "Parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           message;
}

}  // namespace zelvor::acl
