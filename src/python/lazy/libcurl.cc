// python/lazy — the HTTP library, loaded on first use instead of at import.
// The extension module defines the libcurl functions the core calls and forwards each one to the
// system's libcurl, which is opened (with its twenty-odd dependencies) the first time any of them
// runs: importing the module then maps none of it. Linux only; other platforms link libcurl as usual.
// If the library cannot be opened every call fails the way libcurl reports a failure (a null handle,
// an error code), and the error texts name the loader's message.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

// Stands in for libcurl at link time: the extern "C" functions below carry libcurl's own names,
// and each one asks library() for the real function of that name. The first such call opens the
// shared object and fills a table with one pointer per name in this list; later calls reuse the
// table, which is constant once built. If loading failed, a forwarder returns a failure value of
// its own kind, or does nothing where it has no result. A function added to the core's use of
// libcurl needs both an entry here and a forwarder below.
#define ZELVOR_CURL_FUNCTIONS(X)                                                                                    \
    X(curl_global_init)                                                                                             \
    X(curl_easy_init)                                                                                               \
    X(curl_easy_cleanup)                                                                                            \
    X(curl_easy_getinfo)                                                                                            \
    X(curl_easy_pause)                                                                                              \
    X(curl_easy_perform)                                                                                            \
    X(curl_easy_setopt)                                                                                             \
    X(curl_easy_strerror)                                                                                           \
    X(curl_free)                                                                                                    \
    X(curl_multi_add_handle)                                                                                        \
    X(curl_multi_assign)                                                                                            \
    X(curl_multi_cleanup)                                                                                           \
    X(curl_multi_info_read)                                                                                         \
    X(curl_multi_init)                                                                                              \
    X(curl_multi_remove_handle)                                                                                     \
    X(curl_multi_setopt)                                                                                            \
    X(curl_multi_socket_action)                                                                                     \
    X(curl_multi_strerror)                                                                                          \
    X(curl_slist_append)                                                                                            \
    X(curl_slist_free_all)                                                                                          \
    X(curl_url)                                                                                                     \
    X(curl_url_cleanup)                                                                                             \
    X(curl_url_get)                                                                                                 \
    X(curl_url_set)                                                                                                 \
    X(curl_url_strerror)

struct Library {
// The leading :: matters: the member has the same name as the global function, and the type must
// come from the function declared in curl.h. The entry curl_free becomes `decltype(&::curl_free)
// curl_free = nullptr;`.
#define ZELVOR_CURL_SLOT(name) decltype(&::name) name = nullptr;
    ZELVOR_CURL_FUNCTIONS(ZELVOR_CURL_SLOT)
#undef ZELVOR_CURL_SLOT
    bool loaded = false;
    std::string error;  // "libcurl could not be loaded: ..." when not loaded
};

// Opened once, by whichever thread calls first; kept for the life of the process.
const Library& library() {
    // A function-local static is initialised under a lock, so threads that arrive during the load
    // wait for it to finish. A failed load is kept just like a good one: later calls see the same
    // error and do not try again.
    static const Library lib = [] {
        Library out;
        // RTLD_NOW binds every symbol during the open, so an unresolved function shows up here as
        // a null handle and not in the middle of a transfer. RTLD_LOCAL keeps the library's
        // symbols out of the global scope. The handle is not closed, because the pointers taken
        // from it must stay valid.
        void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // dlerror() clears its message when read, so it is called once and kept; it may return
            // null, which must not reach the string concatenation.
            const char* why = dlerror();
            out.error = std::string("libcurl could not be loaded: ") + (why ? why : "unknown error");
            return out;
        }
        // Set before the lookups, since the macro below clears it at the first missing function
        // and then uses it to keep that first error text.
        out.loaded = true;
// Looking up through the handle searches libcurl and its dependencies, so a slot cannot pick up
// this module's forwarder of the same name and end up calling itself. One missing function turns
// the whole library off, even for the functions that were found: a forwarder can then test
// `loaded` alone and needs no null check on its slot.
#define ZELVOR_CURL_RESOLVE(name)                                                   \
    out.name = reinterpret_cast<decltype(out.name)>(dlsym(handle, #name));          \
    if (out.name == nullptr && out.loaded) {                                        \
        out.loaded = false;                                                         \
        out.error = "libcurl could not be loaded: it has no function " #name;       \
    }
        ZELVOR_CURL_FUNCTIONS(ZELVOR_CURL_RESOLVE)
#undef ZELVOR_CURL_RESOLVE
        return out;
    }();
    return lib;
}

// The argument after an option, read by the option's type as libcurl itself reads it.
enum class OptionArg { long_value, pointer, function, off_t_value };

OptionArg option_arg(int option) {
    // libcurl numbers its options in bands of 10000 by argument type, and the tests go upwards, so
    // each needs just an upper bound. CURLOPT_TIMEOUT (13) is a long, CURLOPT_URL (10002) a
    // pointer, CURLOPT_WRITEFUNCTION (20011) a function and CURLOPT_INFILESIZE_LARGE (30115) a
    // curl_off_t. Multi options use the same bands.
    if (option < CURLOPTTYPE_OBJECTPOINT) return OptionArg::long_value;
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return OptionArg::pointer;
    if (option < CURLOPTTYPE_OFF_T) return OptionArg::function;
    if (option < CURLOPTTYPE_BLOB) return OptionArg::off_t_value;
    // Blob options, from 40000 up, take a pointer to a curl_blob.
    return OptionArg::pointer;
}

using AnyFunction = void (*)();

// Passes on the one argument that follows `option` in `args`.
template <typename Code, typename Handle, typename Option, typename Fn>
Code forward_option(Fn fn, Handle* handle, Option option, va_list args) {
    // The type given to va_arg must match what the caller passed, and the value must go on with
    // that same type, because `fn` is variadic too and reads it again. Reading a curl_off_t as a
    // long would lose half of it where long has 32 bits. The caller does va_start and va_end.
    switch (option_arg(option)) {
        case OptionArg::long_value: return fn(handle, option, va_arg(args, long));
        case OptionArg::pointer: return fn(handle, option, va_arg(args, void*));
        case OptionArg::function: return fn(handle, option, va_arg(args, AnyFunction));
        case OptionArg::off_t_value: return fn(handle, option, va_arg(args, curl_off_t));
    }
    return fn(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    const Library& lib = library();
    if (lib.loaded) lib.curl_easy_cleanup(curl);
}

// A variadic argument list cannot be passed on as it is, so the one argument is taken out and
// handed over again. On a failed load the caller's output variable is left unwritten.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Library& lib = library();
    if (!lib.loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);  // every kind of information is written through a pointer
    va_end(args);
    return lib.curl_easy_getinfo(curl, info, out);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_perform(CURL* curl) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Library& lib = library();
    if (!lib.loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    // The result type is spelled out because it cannot be deduced from the arguments. The result
    // is held in `rc` so that va_end runs before the return.
    CURLcode rc = forward_option<CURLcode>(lib.curl_easy_setopt, curl, option, args);
    va_end(args);
    return rc;
}

const char* curl_easy_strerror(CURLcode code) {
    const Library& lib = library();
    // Without the library the code is ignored and the load error is returned, so printing the text
    // for CURLE_FAILED_INIT shows why loading failed. The pointer stays valid because the string
    // lives in the static Library.
    return lib.loaded ? lib.curl_easy_strerror(code) : lib.error.c_str();
}

void curl_free(void* p) {
    const Library& lib = library();
    // Memory handed out by libcurl has to go back through libcurl; when it was not loaded, it has
    // handed out none.
    if (lib.loaded) lib.curl_free(p);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t sockfd, void* sockp) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_multi_assign(multi, sockfd, sockp) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
    const Library& lib = library();
    if (lib.loaded) return lib.curl_multi_info_read(multi, msgs_in_queue);
    // The count is cleared on a failed load, so a caller that loops until the queue is empty stops
    // at once. The pointer is checked before it is written.
    if (msgs_in_queue) *msgs_in_queue = 0;
    return nullptr;
}

CURLM* curl_multi_init(void) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    const Library& lib = library();
    if (!lib.loaded) return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    CURLMcode rc = forward_option<CURLMcode>(lib.curl_multi_setopt, multi, option, args);
    va_end(args);
    return rc;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running_handles) {
    const Library& lib = library();
    // On a failed load running_handles is not written, so the return code has to be checked before
    // the count is used.
    return lib.loaded ? lib.curl_multi_socket_action(multi, s, ev_bitmask, running_handles) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_multi_strerror(code) : lib.error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    const Library& lib = library();
    if (lib.loaded) lib.curl_slist_free_all(list);
}

CURLU* curl_url(void) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    const Library& lib = library();
    if (lib.loaded) lib.curl_url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const Library& lib = library();
    // The URL functions have their own code type, so their load failure is reported as
    // CURLUE_OUT_OF_MEMORY; `part` is then left unwritten.
    return lib.loaded ? lib.curl_url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
    const Library& lib = library();
    return lib.loaded ? lib.curl_url_strerror(code) : lib.error.c_str();
}

}  // extern "C"
