// base/rt — the typed end of the runtime's type-erased operations (internal to base/rt).
//
// Spawning, joining, time-outs, shielded sections, races and blocking calls are written once, over
// Task<void>, and compiled in base/rt's own sources. A Task<T> enters them wrapped by fill(): a
// small coroutine that awaits it and puts its value in a slot the typed caller owns, so that only
// this wrapper and the caller's own coroutine are made anew for each T.
#pragma once
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/rt/task.h"

namespace zelvor::rt::detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Awaits `task` and stores its value in `slot`; an exception escaping `task` propagates and leaves the
// slot empty. `slot` must outlive the returned task's run.
template <typename T>
Task<void> fill_slot(Task<T> task, std::optional<T>* slot) {
    slot->emplace(co_await std::move(task));
}

// The Task<void> that runs `task` for an erased operation: `task` itself when it has no value.
template <typename T>
Task<void> fill(Task<T> task, std::optional<Stored<T>>* slot) {
    if constexpr (std::is_void_v<T>) {
        return task;
    } else {
        return fill_slot(std::move(task), slot);
    }
}

}  // namespace zelvor::rt::detail
