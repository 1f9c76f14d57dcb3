// lane — local metrics: named counters, gauges and histograms kept in memory.
// Owns: MetricsBackend, LocalMetrics, HistogramStats, MetricsSnapshot, QueueMetrics.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zelvor::lane {

struct HistogramStats {
    std::uint64_t count = 0;
    double sum = 0;
    double min = 1.7976931348623157e308;  // the largest finite double until a sample lowers it
    double max = -1.7976931348623157e308;
    double mean = 0;
    double p50 = 0;
    double p90 = 0;
    double p95 = 0;
    double p99 = 0;
};

struct MetricsSnapshot {
    std::map<std::string, std::uint64_t> counters;
    std::map<std::string, double> gauges;
    std::map<std::string, HistogramStats> histograms;
};

// A metrics store, shared and thread-safe. No operation fails.
class MetricsBackend {
public:
    virtual ~MetricsBackend() = default;
    virtual void increment_counter(const std::string& name, std::uint64_t amount) = 0;
    virtual void set_gauge(const std::string& name, double value) = 0;
    virtual void record_histogram(const std::string& name, double value) = 0;
    virtual std::optional<std::uint64_t> get_counter(const std::string& name) const = 0;
    virtual std::optional<double> get_gauge(const std::string& name) const = 0;
    virtual std::optional<HistogramStats> get_histogram_stats(const std::string& name) const = 0;
    virtual void reset() = 0;
    virtual MetricsSnapshot snapshot() const = 0;
};

// Keeps every histogram sample for its lifetime; percentiles are recomputed on every sample.
class LocalMetrics final : public MetricsBackend {
public:
    void increment_counter(const std::string& name, std::uint64_t amount) override;
    void set_gauge(const std::string& name, double value) override;
    void record_histogram(const std::string& name, double value) override;
    std::optional<std::uint64_t> get_counter(const std::string& name) const override;
    std::optional<double> get_gauge(const std::string& name) const override;
    std::optional<HistogramStats> get_histogram_stats(const std::string& name) const override;
    void reset() override;
    // Consistent across the three maps: locks counters, gauges, histograms in that order.
    MetricsSnapshot snapshot() const override;

private:
    struct Histogram {
        std::vector<double> samples;  // in recording order
        HistogramStats stats;
    };
    mutable std::shared_mutex counters_mutex_;
    std::map<std::string, std::uint64_t> counters_;
    mutable std::shared_mutex gauges_mutex_;
    std::map<std::string, double> gauges_;
    mutable std::shared_mutex histograms_mutex_;
    std::map<std::string, Histogram> histograms_;
};

// The metrics handle a queue manager keeps.
class QueueMetrics {
public:
    explicit QueueMetrics(std::shared_ptr<MetricsBackend> backend) : backend_(std::move(backend)) {}
    static QueueMetrics local() { return QueueMetrics(std::make_shared<LocalMetrics>()); }

    const std::shared_ptr<MetricsBackend>& backend() const { return backend_; }
    MetricsSnapshot snapshot() const { return backend_->snapshot(); }

private:
    std::shared_ptr<MetricsBackend> backend_;
};

}  // namespace zelvor::lane
