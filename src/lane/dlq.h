// lane — the dead-letter queue: a bounded in-memory record of commands that failed for good.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/fields.h"
#include "base/util/clock.h"
#include "lane/time_codec.h"

namespace zelvor::lane {

struct DeadLetter {
    std::string command_id;
    std::string command_type;
    std::string lane_id;
    std::string error;  // display text of the final LaneError
    std::uint32_t attempts = 0;
    base::util::UtcTime failed_at{};

    static constexpr auto fields = json::fields(
        json::required("command_id", &DeadLetter::command_id),
        json::required("command_type", &DeadLetter::command_type),
        json::required("lane_id", &DeadLetter::lane_id),
        json::required("error", &DeadLetter::error),
        json::required("attempts", &DeadLetter::attempts),
        json::required("failed_at", &DeadLetter::failed_at).with<Rfc3339Codec>());

    friend bool operator==(const DeadLetter&, const DeadLetter&) = default;
};

// A copyable handle: copies share the letters. Holds at most max(max_size, 1) letters; a push onto a
// full queue drops the oldest. Thread-safe.
class DeadLetterQueue {
public:
    explicit DeadLetterQueue(std::size_t max_size) : state_(std::make_shared<State>(max_size)) {}

    void push(DeadLetter letter) const;
    // Copies, oldest first; nothing is removed.
    std::vector<DeadLetter> list() const;
    std::size_t size() const;
    std::size_t max_size() const { return state_->max_size; }

private:
    struct State {
        explicit State(std::size_t max) : max_size(max) {}
        const std::size_t max_size;
        mutable std::mutex mutex;
        std::deque<DeadLetter> letters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zelvor::lane
