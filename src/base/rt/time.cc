#include "base/rt/time.h"

namespace zelvor::rt::detail {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zelvor::rt::detail
