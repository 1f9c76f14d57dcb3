// python — what an EventStream shares with the BlockingRecv callables it hands to asyncio.
#pragma once
#include <atomic>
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
};

// The next event, or none once every sender is gone and the queue is drained.
rt::Task<std::optional<core::agent::AgentEvent>> receive_event(std::shared_ptr<EventChannel> channel);

// One blocking receive with the GIL released, as the next item: an AgentEvent, or null with
// `stop_type` ("stream exhausted") raised at the end of the stream, or with the wait's own failure.
bind::Ref next_event(const std::shared_ptr<EventChannel>& channel, PyObject* stop_type);

// BlockingRecv: a one-shot callable for `run_in_executor`, holding the stream's channel.
bind::Ref make_blocking_recv(std::shared_ptr<EventChannel> channel);
bool register_blocking_recv(PyObject* module);

}  // namespace zelvor::python
