// python — the channel an EventStream reads, shared with the receives it has started for asyncio.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/rt/channel.h"
#include "base/rt/mutex.h"
#include "base/rt/task.h"
#include "core/agent/events.h"
#include "python/binding/ref.h"

namespace zelvor::python {

struct EventChannel {
    explicit EventChannel(rt::Receiver<core::agent::AgentEvent> r) : receiver(std::move(r)) {}

    rt::Mutex mutex;  // one receive at a time, in the order they asked
    rt::Receiver<core::agent::AgentEvent> receiver;
    std::atomic<bool> done{false};  // set once the channel was found closed; only short-cuts later calls
    // Cancels the run the events come from (empty when there is none to cancel). Called without the GIL.
    std::function<void()> cancel_run;
};

// The next event, or none once every sender is gone and the queue is drained.
rt::Task<std::optional<core::agent::AgentEvent>> receive_event(std::shared_ptr<EventChannel> channel);

}  // namespace zelvor::python
