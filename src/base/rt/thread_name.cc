#include "base/rt/thread_name.h"

#include <pthread.h>

#include <string>

namespace zelvor::rt::detail {

void set_current_thread_name(std::string_view name) {
#if defined(__APPLE__)
    // macOS names only the calling thread and allows 63 bytes.
    std::string cut(name.substr(0, 63));
    pthread_setname_np(cut.c_str());
#elif defined(__linux__)
    // Linux refuses (ERANGE) rather than truncates names over 15 bytes, so cut it here.
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
#else
    (void)name;
#endif
}

}  // namespace zelvor::rt::detail
