// core/agent/loop — calling one of several concurrent provider calls on the run's own task.
// When a run asks all its context providers at once, the first call is awaited where the run is
// and only the others are spawned: they still all run at once, with one task and two thread
// hand-offs fewer. The first call's outcome reads like a joined task's.
#pragma once
#include <exception>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/error/result.h"
#include "base/rt/task.h"

namespace zelvor::core::agent {

// `call` awaited here. Outer error: an exception escaped it ("task panicked: {what}", as a spawned
// task reports it); inner: what it returned. A cancellation of the run itself passes through.
template <class T>
rt::Task<base::Result<base::Result<T>>> call_here(rt::Task<base::Result<T>> call) {
    std::optional<base::Error> panicked;
    try {
        base::Result<T> value = co_await std::move(call);
        co_return base::Result<base::Result<T>>(std::move(value));
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::exception& e) {
        panicked.emplace(fmt::format("task panicked: {}", e.what()));
    } catch (...) {
        panicked.emplace("task panicked: unknown exception");
    }
    co_return std::move(*panicked);
}

}  // namespace zelvor::core::agent
