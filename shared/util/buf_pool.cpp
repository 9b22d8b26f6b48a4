#include "shared/util/buf_pool.hpp"

namespace taskoro::util {

BufPool::Lease BufPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto buf = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(buf));
    }
  }
  return Lease(*this, std::make_unique<Buffer>());
}

void BufPool::put(std::unique_ptr<Buffer> buf) {
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle) idle_.push_back(std::move(buf));
}

BufPool& bufPool() {
  // Never destroyed: a connection thread may still hold a lease while the process exits.
  static BufPool* const pool = new BufPool;
  return *pool;
}

}  // namespace taskoro::util
