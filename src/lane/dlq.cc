/*
 * Letters are added, copied and counted under the mutex of the state that all copies of a handle
 * share.
 */
#include "lane/dlq.h"

namespace zelvor::lane {

void DeadLetterQueue::push(DeadLetter letter) const {
    std::lock_guard lock(state_->mutex);
    // With max_size 0 the empty check avoids popping an empty deque, and the new letter is still
    // stored.
    if (!state_->letters.empty() && state_->letters.size() >= state_->max_size) state_->letters.pop_front();
    state_->letters.push_back(std::move(letter));
}

std::vector<DeadLetter> DeadLetterQueue::list() const {
    std::lock_guard lock(state_->mutex);
    return {state_->letters.begin(), state_->letters.end()};
}

std::size_t DeadLetterQueue::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->letters.size();
}

}  // namespace zelvor::lane
