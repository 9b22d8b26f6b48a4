#pragma once
// A histogram family whose series are updated without a lock (prometheus-cpp's own histogram
// takes a mutex on every observation). Series are added at start, then only observed.

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace taskoro::sshd::metrics {

// One series: a count per bucket and the sum, each an atomic.
class AtomicHistogram {
 public:
  explicit AtomicHistogram(const std::vector<double>& bounds);
  AtomicHistogram(const AtomicHistogram&) = delete;
  AtomicHistogram& operator=(const AtomicHistogram&) = delete;

  void Observe(double value);
  // Cumulative buckets as the text format wants them; a scrape may see a sum that lags its
  // count by the observation in progress, which is harmless.
  prometheus::ClientMetric::Histogram Snapshot() const;

 private:
  const std::vector<double>& bounds_;
  std::vector<std::atomic<std::uint64_t>> buckets_;  // per bound, plus one for +Inf
  std::atomic<double> sum_{0};
};

class HistogramFamily final : public prometheus::Collectable {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<double> bounds);

  // The series with `labels`; call at start only, never concurrently with Collect.
  AtomicHistogram& Add(std::map<std::string, std::string> labels);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct series {
    explicit series(std::map<std::string, std::string> l, const std::vector<double>& bounds)
        : labels(std::move(l)), histogram(bounds) {}
    std::map<std::string, std::string> labels;
    AtomicHistogram histogram;
  };

  std::string name_;
  std::string help_;
  std::vector<double> bounds_;
  std::deque<series> series_;  // a deque keeps the addresses handed out by Add
};

}  // namespace taskoro::sshd::metrics
