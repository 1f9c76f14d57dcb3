// Helpers shared by the runtime tests.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "base/rt/rt.h"

namespace zelvor::rt::rt_test {

using base::Error;
using base::ErrorKind;
using base::Result;

using namespace std::chrono_literals;

// Long enough never to end by itself during a test.
inline constexpr auto kForever = std::chrono::hours(1);
// Short deadline used only to show that something is blocked; a slow machine cannot make it pass
// wrongly, since what it waits for truly cannot happen.
inline constexpr auto kBlockedFor = 30ms;

// Sets its flag when destroyed: shows that a coroutine frame holding it is gone.
class DropFlag {
public:
    explicit DropFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    DropFlag(const DropFlag&) = delete;
    DropFlag& operator=(const DropFlag&) = delete;
    ~DropFlag() { flag_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

inline std::shared_ptr<std::atomic<bool>> new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Waits until `pred()` holds, yielding to the runtime between checks; false if it never does within a
// bound far beyond any test's needs.
template <typename Pred>
Task<bool> eventually(Pred pred) {
    for (int i = 0; i < 20000; ++i) {
        if (pred()) co_return true;
        co_await sleep(1ms);
    }
    co_return pred();
}

}  // namespace zelvor::rt::rt_test
