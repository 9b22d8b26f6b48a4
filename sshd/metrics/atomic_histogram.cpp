/*
 * Keeps histogram series whose bucket counts and sum are plain atomics, and turns them into
 * prometheus-cpp families at scrape time. HistogramFamily sorts its bounds once, and each series
 * it adds keeps a reference to that sorted vector, so the family must outlive its series.
 */
#include "sshd/metrics/atomic_histogram.hpp"

#include <algorithm>
#include <limits>

namespace taskoro::sshd::metrics {

AtomicHistogram::AtomicHistogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(bounds.size() + 1) {}

void AtomicHistogram::Observe(double value) {
  // A bucket counts the values up to and including its bound.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

prometheus::ClientMetric::Histogram AtomicHistogram::Snapshot() const {
  prometheus::ClientMetric::Histogram h;
  std::uint64_t cumulative = 0;
  // Counts are summed as the loop goes, so each bucket reports every value at or under its bound,
  // and the last equals the total count.
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const double bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    h.bucket.push_back({cumulative, bound});
  }
  h.sample_count = cumulative;
  h.sample_sum = sum_.load(std::memory_order_relaxed);
  return h;
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), bounds_(std::move(bounds)) {
  // Sorted before any series exists, since the binary search in Observe needs ascending bounds.
  std::ranges::sort(bounds_);
}

AtomicHistogram& HistogramFamily::Add(std::map<std::string, std::string> labels) {
  return series_.emplace_back(std::move(labels), bounds_).histogram;
}

std::vector<prometheus::MetricFamily> HistogramFamily::Collect() const {
  prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Histogram, {}};
  for (const auto& s : series_) {
    prometheus::ClientMetric metric;
    for (const auto& [name, value] : s.labels) metric.label.push_back({name, value});
    metric.histogram = s.histogram.Snapshot();
    family.metric.push_back(std::move(metric));
  }
  return {std::move(family)};
}

}  // namespace taskoro::sshd::metrics
