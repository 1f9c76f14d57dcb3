// zelvor_code.FileMemoryStore, FileSessionStore, MemorySessionStore and DefaultSecurityProvider:
// markers that pick, by their class and a directory, the store or security component of a future
// session. Nothing is opened or created until a session is built from the options.
#include <fmt/format.h>

#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {

// Constructor for the classes whose one required argument is a directory. Each instantiation has
// its own static signature, so errors carry the class name of the Rec in use.
template <class Rec>
PyObject* create_with_dir(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{Rec::kClassName, {"dir"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    Rec rec;
    // Uses the path conversion, as the rw_path property below does, so the constructor and a later
    // assignment to dir go through the same kind of check. Whether the directory exists is not
    // looked at.
    if (!path_arg(a[0], "dir", rec.dir)) return nullptr;
    return construct(type, std::move(rec));
}

// Constructor for classes without settings: the type of the record alone says which component is
// wanted.
template <class Rec>
PyObject* create_empty(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{Rec::kClassName, {}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    return construct(type, Rec{});
}

// Reads dir at the time of the call, so a value assigned after construction is the one shown.
template <class Rec>
PyObject* repr_with_dir(PyObject* self) {
    return text_result(fmt::format("{}(dir={})", Rec::kClassName, debug(bind::unbox<Rec>(self).dir)));
}

// Ignores the object, since there is no state in which two instances could differ.
template <class Rec>
PyObject* repr_empty(PyObject*) {
    return text_result(std::string(Rec::kClassName) + "()");
}

// `dir` is the only property; type errors name it.
PyGetSetDef memory_getset[] = {rw_path<FileMemoryStoreRec, &FileMemoryStoreRec::dir>("dir"), getset_end()};
// A table of its own, although it looks like the one above: each accessor is bound to one record
// type and unboxes the object as that type, so the two file stores cannot share one.
PyGetSetDef session_getset[] = {rw_path<FileSessionStoreRec, &FileSessionStoreRec::dir>("dir"), getset_end()};

// Takes the constructor and repr from the same Rec, so these always agree on what the object
// contains. The getset table comes in as a plain pointer: the caller must pass one built for this
// Rec, as the compiler cannot tell. It must also have static lifetime, because the class goes on
// using it.
template <class Rec>
bool register_dir_class(PyObject* module, const char* qualified, const char* doc, PyGetSetDef* getset) {
    return register_record<Rec>(module, {qualified,
                                         {
                                             {Py_tp_doc, const_cast<char*>(doc)},
                                             {Py_tp_new, reinterpret_cast<void*>(create_with_dir<Rec>)},
                                             {Py_tp_repr, reinterpret_cast<void*>(repr_with_dir<Rec>)},
                                             {Py_tp_getset, getset},
                                         },
                                         true});
}

// Leaves out the property slot because the record has nothing to expose.
template <class Rec>
bool register_empty_class(PyObject* module, const char* qualified, const char* doc) {
    return register_record<Rec>(module, {qualified,
                                         {
                                             {Py_tp_doc, const_cast<char*>(doc)},
                                             {Py_tp_new, reinterpret_cast<void*>(create_empty<Rec>)},
                                             {Py_tp_repr, reinterpret_cast<void*>(repr_empty<Rec>)},
                                         },
                                         true});
}

}  // namespace

// Python splits the dotted name at the last dot into the module and the class name, so the prefix
// must stay in step with the module the class is added to.
bool register_file_memory_store(PyObject* module) {
    return register_dir_class<FileMemoryStoreRec>(module, "zelvor_code.FileMemoryStore",
                                                  "FileMemoryStore(dir)\n--\n\n"
                                                  "File-backed long-term memory store.\n\n"
                                                  "Example:\n"
                                                  "    opts = SessionOptions()\n"
                                                  "    opts.memory_store = FileMemoryStore(\"./memory\")",
                                                  memory_getset);
}

// The dash in the text is written as its UTF-8 bytes. A space follows the last escape, so the
// literal need not be split here.
bool register_file_session_store(PyObject* module) {
    return register_dir_class<FileSessionStoreRec>(
        module, "zelvor_code.FileSessionStore",
        "FileSessionStore(dir)\n--\n\n"
        "File-backed session store \xe2\x80\x94 persists sessions to disk for later resumption.\n\n"
        "Example:\n"
        "    opts = SessionOptions()\n"
        "    opts.session_store = FileSessionStore(\"./sessions\")",
        session_getset);
}

// The object itself holds no sessions; it is only a request for this kind of store, to be assigned
// to session_store.
bool register_memory_session_store(PyObject* module) {
    return register_empty_class<MemorySessionStoreRec>(
        module, "zelvor_code.MemorySessionStore",
        "MemorySessionStore()\n--\n\n"
        "In-memory (non-persistent) session store.\n\n"
        "Useful for testing, ephemeral runs, and CI pipelines where no disk state is needed.\n\n"
        "Example:\n"
        "    opts = SessionOptions()\n"
        "    opts.session_store = MemorySessionStore()");
}

// Follows the same pattern as the in-memory store, but is meant for the security_provider property
// of the options.
bool register_default_security_provider(PyObject* module) {
    return register_empty_class<DefaultSecurityProviderRec>(
        module, "zelvor_code.DefaultSecurityProvider",
        "DefaultSecurityProvider()\n--\n\n"
        "Default security provider: input taint tracking + output sanitisation.\n\n"
        "Example:\n"
        "    opts = SessionOptions()\n"
        "    opts.security_provider = DefaultSecurityProvider()");
}

}  // namespace zelvor::python::opts
