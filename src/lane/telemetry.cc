/*
 * Publishes one set of instruments through an atomic pointer, so recording takes no lock here; the
 * mutex only orders competing installs.
 */
#include "lane/telemetry.h"

#include <atomic>
#include <mutex>

namespace zelvor::lane::telemetry {

namespace {
std::atomic<Instruments*> g_slot{nullptr};
std::mutex g_install_mutex;
std::shared_ptr<Instruments> g_owner;  // keeps the installed instruments alive for the process
}  // namespace

bool install(std::shared_ptr<Instruments> instruments) {
    // A null argument is refused without using up the single install.
    if (!instruments) return false;
    std::lock_guard lock(g_install_mutex);
    if (g_owner) return false;
    g_owner = std::move(instruments);
    // Stored after g_owner holds the object; release pairs with the recorders' acquire, so whoever
    // sees the pointer sees the instruments fully built.
    g_slot.store(g_owner.get(), std::memory_order_release);
    return true;
}

void record_submit(std::string_view lane) {
    if (Instruments* i = g_slot.load(std::memory_order_acquire)) i->submitted(lane);
}

void record_complete(std::string_view lane, double seconds) {
    if (Instruments* i = g_slot.load(std::memory_order_acquire)) {
        i->completed(lane);
        i->run_time(lane, seconds);
    }
}

void record_failure(std::string_view lane) {
    if (Instruments* i = g_slot.load(std::memory_order_acquire)) i->failed(lane);
}

}  // namespace zelvor::lane::telemetry
