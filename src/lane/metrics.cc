/*
 * Keeps named counters, gauges and histograms in memory, each group under its own shared mutex.
 * Recording a histogram value refreshes its statistics at once, so the getters and the snapshot
 * only copy finished results. Operations that need all three groups take the locks in one fixed
 * order.
 */
#include "lane/metrics.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zelvor::lane {

void LocalMetrics::increment_counter(const std::string& name, std::uint64_t amount) {
    std::unique_lock lock(counters_mutex_);
    // A new name starts at zero, and the unsigned sum wraps on overflow.
    counters_[name] += amount;
}

void LocalMetrics::set_gauge(const std::string& name, double value) {
    std::unique_lock lock(gauges_mutex_);
    gauges_[name] = value;
}

namespace {
// The smaller / larger operand, where a NaN on either side yields the other one.
double min_of(double a, double b) {
    // A NaN sample therefore leaves the minimum and maximum alone, although it turns the sum and
    // mean into NaN for good.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
double max_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}
}  // namespace

void LocalMetrics::record_histogram(const std::string& name, double value) {
    std::unique_lock lock(histograms_mutex_);
    Histogram& h = histograms_[name];
    // Samples are kept until reset(), so memory grows with every call, and so does the cost of the
    // copy and sort below.
    h.samples.push_back(value);
    HistogramStats& s = h.stats;
    s.count += 1;
    s.sum += value;
    s.min = min_of(s.min, value);
    s.max = max_of(s.max, value);
    s.mean = s.sum / static_cast<double>(s.count);
    std::vector<double> sorted = h.samples;
    // NaN compares as equal to everything, as the stable order of a partial comparison does.
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
    std::size_t n = sorted.size();
    auto at = [&](double q) {
        // Truncates the rank without interpolating: 10 samples give index 5 for p50 and index 9,
        // the largest, for p90, p95 and p99. The sample pushed above ensures n is at least 1, so n
        // - 1 can't wrap.
        std::size_t i = static_cast<std::size_t>(static_cast<double>(n) * q);
        return sorted[std::min(n - 1, i)];
    };
    s.p50 = at(0.5);
    s.p90 = at(0.9);
    s.p95 = at(0.95);
    s.p99 = at(0.99);
}

std::optional<std::uint64_t> LocalMetrics::get_counter(const std::string& name) const {
    std::shared_lock lock(counters_mutex_);
    auto it = counters_.find(name);
    // An absent name yields nullopt, which keeps it distinct from a counter at zero.
    if (it == counters_.end()) return std::nullopt;
    return it->second;
}

std::optional<double> LocalMetrics::get_gauge(const std::string& name) const {
    std::shared_lock lock(gauges_mutex_);
    auto it = gauges_.find(name);
    if (it == gauges_.end()) return std::nullopt;
    return it->second;
}

std::optional<HistogramStats> LocalMetrics::get_histogram_stats(const std::string& name) const {
    std::shared_lock lock(histograms_mutex_);
    auto it = histograms_.find(name);
    if (it == histograms_.end()) return std::nullopt;
    return it->second.stats;
}

void LocalMetrics::reset() {
    // All three locks are held together, so no snapshot sees a half-finished reset. snapshot()
    // locks in the same order; a different order in either could deadlock.
    std::unique_lock c(counters_mutex_);
    std::unique_lock g(gauges_mutex_);
    std::unique_lock h(histograms_mutex_);
    counters_.clear();
    gauges_.clear();
    histograms_.clear();
}

MetricsSnapshot LocalMetrics::snapshot() const {
    std::shared_lock c(counters_mutex_);
    std::shared_lock g(gauges_mutex_);
    std::shared_lock h(histograms_mutex_);
    MetricsSnapshot out;
    out.counters = counters_;
    out.gauges = gauges_;
    // Copies only the statistics; the raw samples stay behind.
    for (const auto& [name, histogram] : histograms_) out.histograms.emplace(name, histogram.stats);
    return out;
}

}  // namespace zelvor::lane
