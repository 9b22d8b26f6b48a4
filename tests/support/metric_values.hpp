#pragma once
// Reads single figures out of a metrics registry, for tests of the components that count.

#include <map>
#include <optional>
#include <string>

#include "sshd/metrics/registry.hpp"

namespace taskoro::testing {

// The counter or gauge value, or the histogram's sample count, of the series `name` with
// exactly `labels`; nullopt when there is no such series.
inline std::optional<double> MetricValue(const sshd::metrics::Registry& registry,
                                         const std::string& name,
                                         const std::map<std::string, std::string>& labels = {}) {
  for (const auto& family : registry.Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> have;
      for (const auto& label : metric.label) have[label.name] = label.value;
      if (have != labels) continue;
      switch (family.type) {
        case prometheus::MetricType::Counter:
          return metric.counter.value;
        case prometheus::MetricType::Gauge:
          return metric.gauge.value;
        case prometheus::MetricType::Histogram:
          return static_cast<double>(metric.histogram.sample_count);
        default:
          return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace taskoro::testing
