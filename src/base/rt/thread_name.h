// base/rt — naming the calling thread (the one platform seam of the runtime).
#pragma once
#include <string_view>

namespace zelvor::rt::detail {

// Best effort: names longer than the platform allows are cut (Linux keeps 15 bytes).
void set_current_thread_name(std::string_view name);

}  // namespace zelvor::rt::detail
