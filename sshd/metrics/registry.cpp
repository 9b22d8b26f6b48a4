/*
 * Merges prometheus-cpp's families with our own collectables into one list for a scrape, with
 * prometheus-cpp's families first.
 */
#include "sshd/metrics/registry.hpp"

namespace taskoro::sshd::metrics {

void Registry::Add(std::shared_ptr<prometheus::Collectable> collectable) {
  collectables_.push_back(std::move(collectable));
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  auto families = families_.Collect();
  for (const auto& c : collectables_) {
    for (auto& family : c->Collect()) families.push_back(std::move(family));
  }
  return families;
}

}  // namespace taskoro::sshd::metrics
