// python/binding — extracting native values from Python objects and back. See ref.h.
// Extraction failures set the exception the module's API fixes and return false:
//   TypeError "'int' object cannot be converted to 'PyString'" (str), "... to 'PyBool'" (bool),
//   TypeError "'str' object cannot be interpreted as an integer", OverflowError for out-of-range
//   integers, TypeError "Can't extract `str` to `Vec`" for a str where a list is expected.
// `argument(name)` then turns a TypeError into "argument '{name}': {message}".
#pragma once
#include "python/binding/ref.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::python::bind {

// The type's qualified name as Python shows it ("dict", "NoneType", "SessionOptions").
std::string type_name(PyObject* obj);
// Sets TypeError "'{type}' object cannot be converted to '{target}'".
void set_conversion_error(PyObject* obj, std::string_view target);

bool extract(PyObject* obj, std::string& out);
bool extract(PyObject* obj, bool& out);
bool extract(PyObject* obj, std::uint32_t& out);
bool extract(PyObject* obj, std::uint64_t& out);
bool extract(PyObject* obj, std::int32_t& out);
bool extract(PyObject* obj, std::int64_t& out);
bool extract(PyObject* obj, double& out);
bool extract(PyObject* obj, std::vector<std::string>& out);
// A dict (subclasses too) of str to str: "... to 'PyDict'" otherwise, or the str error of a key or value.
bool extract(PyObject* obj, std::map<std::string, std::string>& out);
bool extract_bytes(PyObject* obj, std::string& out);  // a sequence of byte values; a str is refused
// A file-system path as Python's own functions take one: str, bytes or os.PathLike (os.fspath); a str
// is kept as its UTF-8 text, bytes as they are. Anything else: TypeError "expected str, bytes or
// os.PathLike object, not {type}".
bool extract_path(PyObject* obj, std::string& out);
bool extract_path(PyObject* obj, std::optional<std::string>& out);  // None leaves it empty
bool extract_path(PyObject* obj, std::vector<std::string>& out);    // a sequence of paths, not one path

// An optional argument: absent or None leaves `out` empty.
template <class T>
bool extract_optional(PyObject* obj, std::optional<T>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    T value{};
    if (!extract(obj, value)) return false;
    out = std::move(value);
    return true;
}

// Rewrites a pending TypeError as "argument '{name}': {message}"; other errors stay as they are.
// Always returns false, so `return extract(o, v) || argument("x");` reads naturally.
bool argument(const char* name);

// Extracts parameter `name`, prefixing a TypeError with the argument name.
template <class T>
bool extract_arg(PyObject* obj, const char* name, T& out) {
    return extract(obj, out) || argument(name);
}
template <class T>
bool extract_arg(PyObject* obj, const char* name, std::optional<T>& out) {
    return extract_optional(obj, out) || argument(name);
}
// A path parameter (extract_path); absent leaves an optional empty.
template <class T>
bool extract_path_arg(PyObject* obj, const char* name, T& out) {
    return obj == nullptr || extract_path(obj, out) || argument(name);
}

// New references.
Ref to_py(std::string_view text);
// Without this overload a string literal would pick to_py(bool).
inline Ref to_py(const char* text) { return to_py(std::string_view(text)); }
Ref to_py(bool value);
Ref to_py_u64(std::uint64_t value);
Ref to_py_i64(std::int64_t value);
Ref to_py_optional(const std::optional<std::string>& text);

// `json.loads(text)` and `json.dumps(value)` with the json module's defaults; errors unchanged.
Ref json_string_to_py(std::string_view text);
bool py_to_json_string(PyObject* value, std::string& out);

// The text in double quotes as a debug view writes it: \" \\ \t \r \n \0 escaped, and every other
// character that does not print (controls, format characters, line and paragraph separators, spaces
// other than the blank, unassigned or private code points) as \u{hex}. Invalid UTF-8 shows as \u{fffd}.
std::string debug_literal(std::string_view text);

// At most `max_bytes` bytes cut at a character boundary, "..." appended when cut.
std::string preview(std::string_view text, std::size_t max_bytes);

}  // namespace zelvor::python::bind
