#pragma once
// Every metric family of the daemon, collected together for a scrape: prometheus-cpp's own
// families (counters, gauges) and collectables of ours (histograms without locks, figures read
// at scrape time).

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <vector>

namespace taskoro::sshd::metrics {

class Registry {
 public:
  prometheus::Registry& Families() { return families_; }
  // At start only, before the first Collect.
  void Add(std::shared_ptr<prometheus::Collectable> collectable);
  std::vector<prometheus::MetricFamily> Collect() const;

 private:
  prometheus::Registry families_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables_;
};

using RegistryPtr = std::shared_ptr<Registry>;

}  // namespace taskoro::sshd::metrics
