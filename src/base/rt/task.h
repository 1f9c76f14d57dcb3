// base/rt — the asynchronous runtime vocabulary of the system.
// Task<T> is the coroutine type every asynchronous operation returns.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace zelvor::rt {

// A lazily started coroutine; awaiting it runs it on the awaiting coroutine's executor. Nothing of its
// body runs before that, so references it was given must stay valid until the await (see rt.h).
template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace zelvor::rt
