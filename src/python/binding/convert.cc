/*
 * Reads native values out of Python objects and builds Python objects back. A reader returns false
 * with a Python exception set, and writes its output only once the whole value has converted, so a
 * failure halfway through a list leaves the caller's variable as it was. The container readers
 * call the scalar ones for each element, and argument() runs after them, on the error they left
 * pending. JSON goes through Python's json module, so only text crosses over. The last two
 * functions touch no Python object and shape text for display.
 */
#include "python/binding/convert.h"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zelvor::python::bind {

// A failed lookup is cleared and tp_name used instead, because callers want this name for an error
// of their own and must not find another one pending.
std::string type_name(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (utf8 == nullptr) {
        PyErr_Clear();
        return Py_TYPE(obj)->tp_name;
    }
    // The pointer belongs to the str held by `name`; the returned string copies the text before
    // that reference is dropped.
    return utf8;
}

void set_conversion_error(PyObject* obj, std::string_view target) {
    std::string msg = "'" + type_name(obj) + "' object cannot be converted to '" + std::string(target) + "'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
}

bool extract(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        set_conversion_error(obj, "PyString");
        return false;
    }
    Py_ssize_t size = 0;
    // A str holding a lone surrogate has no UTF-8 form and fails here with UnicodeEncodeError,
    // which argument() leaves alone because it is no TypeError. Taking the size as well keeps
    // embedded NULs.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool extract(PyObject* obj, bool& out) {
    // Truthiness is not consulted: 1 or "yes" is refused. bool cannot be subclassed, so comparing
    // with Py_True settles the value.
    if (!PyBool_Check(obj)) {
        set_conversion_error(obj, "PyBool");
        return false;
    }
    out = obj == Py_True;
    return true;
}

namespace {

// The integer value of an object through __index__, as a Python int.
Ref index_of(PyObject* obj) { return Ref::steal(PyNumber_Index(obj)); }

bool out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

}  // namespace

// Going through __index__ refuses a float such as 2.0 but takes True as 1. In the integer readers
// -1 is both a real value and the failure mark, so only a pending exception tells them apart.
bool extract(PyObject* obj, std::int64_t& out) {
    Ref i = index_of(obj);
    if (!i) return false;
    long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// A negative int is refused by the conversion itself, with OverflowError, rather than wrapped to a
// large value.
bool extract(PyObject* obj, std::uint64_t& out) {
    Ref i = index_of(obj);
    if (!i) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool extract(PyObject* obj, std::uint32_t& out) {
    Ref i = index_of(obj);
    if (!i) return false;
    long v = PyLong_AsLong(i.get());
    if (v == -1 && PyErr_Occurred()) return false;
    // Checked in the wider type before the cast: 4294967296 would otherwise become 0, and -1 would
    // become 4294967295.
    if (v < 0 || v > 0xFFFFFFFFL) return out_of_range();
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool extract(PyObject* obj, std::int32_t& out) {
    Ref i = index_of(obj);
    if (!i) return false;
    long v = PyLong_AsLong(i.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < INT32_MIN || v > INT32_MAX) return out_of_range();
    out = static_cast<std::int32_t>(v);
    return true;
}

// Takes ints and objects with __float__ as well as floats; a str is a TypeError, as it is not
// parsed.
bool extract(PyObject* obj, double& out) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

namespace {

// A list or other sequence of texts, each read by `item`; a str is refused rather than taken as a
// list of its characters.
template <class Item>
bool extract_texts(PyObject* obj, std::vector<std::string>& out, Item item) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(obj)) {
        set_conversion_error(obj, "Sequence");
        return false;
    }
    // The size is read once. If an element's own Python code shortens the list meanwhile, a later
    // PySequence_GetItem fails with IndexError and the whole extraction fails with it.
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    std::vector<std::string> items;
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // An owned reference keeps the element alive even if its __fspath__ removes it from the
        // list.
        Ref element = Ref::steal(PySequence_GetItem(obj, i));
        if (!element) return false;
        std::string text;
        if (!item(element.get(), text)) return false;
        items.push_back(std::move(text));
    }
    out = std::move(items);
    return true;
}

}  // namespace

bool extract(PyObject* obj, std::vector<std::string>& out) {
    return extract_texts(obj, out, [](PyObject* item, std::string& text) { return extract(item, text); });
}

bool extract(PyObject* obj, std::map<std::string, std::string>& out) {
    if (!PyDict_Check(obj)) {
        set_conversion_error(obj, "PyDict");
        return false;
    }
    std::map<std::string, std::string> items;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its references and needs the dict unchanged during the walk; reading a str
    // as UTF-8 runs no Python code that could change it. The result is ordered by key, not by
    // insertion.
    while (PyDict_Next(obj, &pos, &key, &value)) {
        std::string k, v;
        if (!extract(key, k) || !extract(value, v)) return false;
        items.insert_or_assign(std::move(k), std::move(v));
    }
    out = std::move(items);
    return true;
}

bool extract_bytes(PyObject* obj, std::string& out) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    // bytes and bytearray are copied whole, NULs included. Other sequences go element by element,
    // so [72, 105] gives "Hi", while 256 or -1 raises OverflowError.
    if (PyBytes_Check(obj)) {
        out.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        out.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
        return true;
    }
    if (!PySequence_Check(obj)) {
        set_conversion_error(obj, "Sequence");
        return false;
    }
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(obj, i));
        if (!item) return false;
        std::uint32_t v = 0;
        if (!extract(item.get(), v)) return false;
        if (v > 255) return out_of_range();
        bytes.push_back(static_cast<char>(v));
    }
    out = std::move(bytes);
    return true;
}

bool extract_path(PyObject* obj, std::string& out) {
    Ref path = Ref::steal(PyOS_FSPath(obj));
    if (!path) return false;
    if (PyBytes_Check(path.get())) {
        out.assign(PyBytes_AS_STRING(path.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.get())));
        return true;
    }
    // os.fspath yields only str or bytes, so a str is what remains here.
    return extract(path.get(), out);
}

bool extract_path(PyObject* obj, std::optional<std::string>& out) {
    if (obj == Py_None) {
        out.reset();
        return true;
    }
    std::string path;
    if (!extract_path(obj, path)) return false;
    out = std::move(path);
    return true;
}

bool extract_path(PyObject* obj, std::vector<std::string>& out) {
    return extract_texts(obj, out, [](PyObject* item, std::string& text) { return extract_path(item, text); });
}

// Call only with an exception pending. For name "model" and a value of 5 where a str is wanted,
// the result is "argument 'model': 'int' object cannot be converted to 'PyString'". A subclass of
// TypeError becomes a plain TypeError, and the old traceback is dropped.
bool argument(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching clears the pending error and hands over its references, so str() below can run
    // Python code with none set. Normalising makes the value a real exception instance.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), traceback = Ref::steal(tb);
    Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // When the message cannot be read, that second error is discarded and the argument name is
    // still reported.
    if (message == nullptr) {
        PyErr_Clear();
        message = "";
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, message);
    return false;
}

// Invalid bytes become U+FFFD instead of raising, so bad text from the core does not fail a call.
Ref to_py(std::string_view text) {
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
Ref to_py(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref to_py_u64(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref to_py_i64(std::int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref to_py_optional(const std::optional<std::string>& text) {
    return text ? to_py(*text) : Ref::borrow(Py_None);
}

namespace {

// Looked up on each call; after the first import Python answers from sys.modules.
Ref json_function(const char* name) {
    Ref module = Ref::steal(PyImport_ImportModule("json"));
    if (!module) return {};
    return Ref::steal(PyObject_GetAttrString(module.get(), name));
}

}  // namespace

Ref json_string_to_py(std::string_view text) {
    Ref loads = json_function("loads");
    if (!loads) return {};
    Ref arg = to_py(text);
    if (!arg) return {};
    return Ref::steal(PyObject_CallOneArg(loads.get(), arg.get()));
}

bool py_to_json_string(PyObject* value, std::string& out) {
    Ref dumps = json_function("dumps");
    if (!dumps) return false;
    Ref text = Ref::steal(PyObject_CallOneArg(dumps.get(), value));
    if (!text) return false;
    return extract(text.get(), out);
}

namespace {

bool prints(UChar32 c) {
    // The blank belongs to U_SPACE_SEPARATOR, refused below, so it must be let through first.
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE: return false;
        default: return true;
    }
}

}  // namespace

std::string debug_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    // No increment here: U8_NEXT moves `i` past the character it decodes, and the `continue`
    // inside the switch goes on with this loop.
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0) {
            c = 0xFFFD;
        } else if (prints(c)) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
    }
    out.push_back('"');
    return out;
}

std::string preview(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // Steps back while the first byte left out is a UTF-8 continuation byte. "aéb" is 61 C3 A9 62:
    // with a limit of 2, byte 2 is A9, so the cut moves to 1 and gives "a...". The dots come on
    // top of the limit.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace zelvor::python::bind
