#include "base/rt/cleanup.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvor::rt::detail {

namespace {

Task<void> run_timed(std::chrono::steady_clock::duration limit, Task<void> body, bool* in_time) {
    *in_time = co_await run_with_deadline(limit, std::move(body));
}

// The shielded section itself. The caller has switched off throwing on cancellation around this await.
Task<Ended> run_section(std::chrono::steady_clock::duration limit, Task<void> body, bool* in_time) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto unconnected = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    auto section = boost::asio::co_spawn(executor, capture_end(run_timed(limit, std::move(body), in_time)),
                                         std::move(unconnected));
    co_return co_await std::move(section);
}

}  // namespace

Task<bool> run_shielded(std::chrono::steady_clock::duration limit, Task<void> body) {
    bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    bool in_time = false;
    Ended out;
    try {
        out = co_await run_section(limit, std::move(body), &in_time);
    } catch (...) {
        out.error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (out.error) std::rethrow_exception(out.error);
    co_return in_time;
}

Task<base::Result<void>> shielded_void(std::chrono::steady_clock::duration limit, Task<void> task) {
    bool in_time = co_await run_shielded(limit, std::move(task));
    if (!in_time) co_return base::Error::timed_out();
    co_return base::ok();
}

Task<void> run_with_cleanup(Task<void> work, Task<void> cleanup, std::chrono::steady_clock::duration limit) {
    Ended out = co_await capture_end(std::move(work));
    // `work` may have ended because this task is being cancelled: from here every await would fail
    // at once, so the clean-up is awaited with that switched off.
    bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    try {
        bool in_time = false;
        (void)co_await run_section(limit, std::move(cleanup), &in_time);
    } catch (...) {
        // The clean-up could not even start (out of memory): nothing to add to work's outcome.
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (out.error) std::rethrow_exception(out.error);
}

}  // namespace zelvor::rt::detail
