// base/script — the engine's allocations counted against a run's budget. The engine's own limit
// covers only its collected heap; array elements, buffer contents and string characters are plain
// heap allocations outside it, and the young generation lies outside both. The engine library's
// allocation entry points (heap blocks and anonymous memory mappings) are redirected to counting
// ones, which refuse an allocation that would take a run past its budget (the engine then reports
// its out-of-memory error) and give the bytes back when the memory is freed, on any thread.
// Internal to base/script; the redirection is platform work (engine_allocator.cc).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace zelvor::base::script::detail {

// What one run may allocate; shared with every thread that frees its memory.
//
// A large heap block that would take the run past its limit is refused, where the engine reports its
// out-of-memory error. Small blocks and memory mappings are never refused (the engine cannot recover
// from every failed allocation, nor from any while it collects): one that takes the run past its limit
// is counted and reported through `exceeded`, and the run ends at its next chance.
struct AllocationBudget {
    std::size_t limit = 0;
    std::atomic<std::size_t> used{0};   // heap blocks and memory mappings counted for the run
    std::atomic<int> collecting{0};     // collections in progress on the run's thread: nothing is refused
    std::atomic<bool> refused{false};   // an allocation was refused for want of room
    // Told on the allocating thread: `pressure` once the counted memory reaches `pressure_mark` (the
    // callee sets the next mark), `exceeded` once it has gone past the limit.
    void (*pressure)(void* arg) = nullptr;
    void (*exceeded)(void* arg) = nullptr;
    void* arg = nullptr;
    std::atomic<std::size_t> pressure_mark{std::numeric_limits<std::size_t>::max()};
};

// Heap blocks of at least this size may be refused.
inline constexpr std::size_t kRefusableBlockBytes = 64u << 10;
// Redirects the engine library's allocations to the counting ones, once per process; call before the
// engine is initialised. False (with `error` set) where this platform or library build cannot have it:
// runs are then limited by the engine's own heap limit only.
bool install_engine_allocator(std::string& error);

// While alive, the engine's allocations made on this thread count against `budget`. The destructor
// forgets every allocation still counted for it (the run's memory is gone by then), so the budget
// may be destroyed afterwards.
class BudgetScope {
public:
    explicit BudgetScope(AllocationBudget& budget);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    AllocationBudget& budget_;
    AllocationBudget* previous_;
};

}  // namespace zelvor::base::script::detail
