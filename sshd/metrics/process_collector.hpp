#pragma once
// The standard process_* metrics, read from /proc at each scrape.

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace taskoro::sshd::metrics {

class ProcessCollector final : public prometheus::Collectable {
 public:
  // `procDir` is the process's folder under /proc; tests may name another process's.
  explicit ProcessCollector(std::string procDir = "/proc/self");

  // A figure that cannot be read is left out of the scrape rather than shown as 0.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string procDir_;
};

}  // namespace taskoro::sshd::metrics
