#include "base/rt/park_op.h"

namespace zelvor::rt::detail {

Task<void> park_on(std::shared_ptr<void> owner, std::mutex& mutex, ParkedQueue<>& queue, ParkReady ready,
                   std::uint64_t arg) {
    std::mutex* m = &mutex;
    ParkedQueue<>* q = &queue;
    return park(
        [owner, m, q, ready, arg](const ParkedPtr<>& node) {
            std::lock_guard lock(*m);
            if (ready(owner.get(), arg)) return true;
            q->push_back(node);
            return false;
        },
        [owner, m, q](const ParkedPtr<>& node) {
            std::lock_guard lock(*m);
            return q->remove(node);
        });
}

}  // namespace zelvor::rt::detail
