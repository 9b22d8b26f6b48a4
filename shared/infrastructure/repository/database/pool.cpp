/*
 * Hands out connections made by the Connector and takes them back. acquire reuses the most
 * recently returned idle connection, opens a new one under the open limit, or queues a Waiter.
 * release gives a returned connection to the first waiter or to the idle list, or else closes it.
 * numOpen_ counts connections that are open or still being opened, and mu_ guards it. The methods
 * ending in Locked expect mu_ to be held. Each `doomed` vector is declared before its lock, so the
 * connections in it are destroyed after the lock is released.
 */
#include "shared/infrastructure/repository/database/pool.hpp"

#include <algorithm>

namespace taskoro::repository::database {
namespace {

constexpr const char* kClosedMessage = "database is closed";
constexpr const char* kWaitTimedOutMessage = "timed out waiting for a free database connection";

}  // namespace

Pool::Pool(Connector connect, Clock now) : connect_(std::move(connect)), now_(std::move(now)) {}

Pool::~Pool() { Close(); }

util::Result<Rows> Pool::Query(std::string_view sql, const Params& params) {
  // A reused connection may have been dropped by the server while it sat idle; the statement
  // then gets one more try on a connection that is opened for it.
  for (bool retry = false;; retry = true) {
    auto lease = acquire(retry);
    if (!lease) return std::unexpected(lease.error());
    auto rows = lease->pooled.conn->Query(sql, params);
    const bool broken = lease->pooled.conn->Broken();
    release(std::move(lease->pooled), broken);
    // Only the first try on a reused connection that broke is repeated. A stale idle connection
    // fails and reports Broken; the loop then calls acquire(true), and that result is returned
    // whatever it is.
    if (rows || !broken || !lease->reused || retry) return rows;
  }
}

util::Result<Pool::Lease> Pool::acquire(bool mustBeNew) {
  std::vector<Pooled> doomed;  // closed after the lock is let go
  std::unique_lock lock(mu_);
  if (closed_) return util::Fail(kClosedMessage);
  trimIdleLocked(doomed);
  // Taking from the back reuses the connection returned most recently, while older ones age at the
  // front.
  if (!mustBeNew && !idle_.empty()) {
    Pooled p = std::move(idle_.back());
    idle_.pop_back();
    return Lease{std::move(p), true};
  }
  if (maxOpen_ > 0 && numOpen_ >= maxOpen_ && !idle_.empty()) {
    // A fresh connection is wanted at the open limit: an idle one, as suspect as the broken one
    // was, makes room for it.
    doomed.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --numOpen_;
  }
  if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
    ++numOpen_;
    // The connection is opened without the lock, so a slow server does not block other threads.
    lock.unlock();
    return openNew();
  }

  // The Waiter lives on this stack. release, handSlotLocked and Close remove it from waiters_
  // under mu_ before setting ready, and a timed-out waiter removes itself.
  Waiter w;
  waiters_.push_back(&w);
  ++waitCount_;
  const auto ready = [&w] { return w.ready; };
  if (maxWait_.count() <= 0) {
    w.cv.wait(lock, ready);
  } else if (!w.cv.wait_for(lock, maxWait_, ready)) {
    std::erase(waiters_, &w);
    return util::Fail(kWaitTimedOutMessage);
  }
  if (w.handed) {
    // A handed connection is checked again because it may have passed its lifetime since it was
    // opened.
    if (!expiredLocked(*w.handed)) return Lease{std::move(*w.handed), true};
    ++maxLifetimeClosed_;
    doomed.push_back(std::move(*w.handed));  // its slot is ours now
  } else if (!w.slot) {
    // Neither a connection nor a slot means Close woke this waiter.
    return util::Fail(kClosedMessage);
  }
  lock.unlock();
  return openNew();
}

// Runs with an open slot already counted for the caller.
util::Result<Pool::Lease> Pool::openNew() {
  auto conn = connect_();
  if (!conn) {
    std::lock_guard lock(mu_);
    --numOpen_;
    // The slot given up by the failed connect goes to the first waiter, so no waiter sleeps while
    // a slot is free.
    handSlotLocked();
    return std::unexpected(conn.error());
  }
  return Lease{Pooled{std::move(*conn), now_()}, false};
}

void Pool::release(Pooled pooled, bool broken) {
  std::vector<Pooled> doomed;
  std::lock_guard lock(mu_);
  const bool expired = expiredLocked(pooled);
  if (broken || closed_ || expired) {
    // Only closings caused by age are counted; broken connections and a closed pool are not.
    if (expired && !broken && !closed_) ++maxLifetimeClosed_;
    --numOpen_;
    doomed.push_back(std::move(pooled));
    handSlotLocked();
    return;
  }
  // A waiter is served before the idle list. numOpen_ stays the same because the connection
  // remains open.
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->handed = std::move(pooled);
    w->ready = true;
    w->cv.notify_one();  // under the lock: the waiter's condition variable lives on its stack
    return;
  }
  // maxIdle_ starts at 0, so until SetMaxIdleConns is called a returned connection with no waiter
  // is closed.
  if (static_cast<std::int64_t>(idle_.size()) < maxIdle_) {
    idle_.push_back(std::move(pooled));
    return;
  }
  ++maxIdleClosed_;
  --numOpen_;
  doomed.push_back(std::move(pooled));
}

bool Pool::expiredLocked(const Pooled& p) const {
  // createdAt is set when the connection opens, so the age counts from the connect and not from
  // the last use.
  return maxLifetime_.count() > 0 && now_() - p.createdAt >= maxLifetime_;
}

bool Pool::handSlotLocked() {
  if (closed_ || waiters_.empty()) return false;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  // The slot is counted here for the waiter, which then opens its connection through openNew.
  ++numOpen_;
  w->slot = true;
  w->ready = true;
  w->cv.notify_one();
  return true;
}

void Pool::trimIdleLocked(std::vector<Pooled>& doomed) {
  const auto before = idle_.size();
  // stable_partition keeps the unexpired connections at the front, in their existing order.
  auto expired = std::stable_partition(idle_.begin(), idle_.end(),
                                       [this](const Pooled& p) { return !expiredLocked(p); });
  maxLifetimeClosed_ += idle_.end() - expired;
  std::move(expired, idle_.end(), std::back_inserter(doomed));
  idle_.erase(expired, idle_.end());
  while (static_cast<std::int64_t>(idle_.size()) > maxIdle_) {
    ++maxIdleClosed_;
    doomed.push_back(std::move(idle_.front()));  // the oldest go first
    idle_.erase(idle_.begin());
  }
  // Everything removed above, whether expired or beyond the limit, is taken off the open count at
  // once.
  numOpen_ -= static_cast<std::int64_t>(before - idle_.size());
}

void Pool::SetMaxOpenConns(std::int64_t n) {
  std::vector<Pooled> doomed;
  std::lock_guard lock(mu_);
  maxOpen_ = n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  trimIdleLocked(doomed);
  // A raised limit gives new slots to waiters until the limit is reached or no waiter is left.
  while ((maxOpen_ <= 0 || numOpen_ < maxOpen_) && handSlotLocked()) {
  }
}

void Pool::SetMaxIdleConns(std::int64_t n) {
  std::vector<Pooled> doomed;
  std::lock_guard lock(mu_);
  // A negative value keeps no idle connections, and neither does 0.
  maxIdle_ = std::max<std::int64_t>(n, 0);
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  trimIdleLocked(doomed);
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<Pooled> doomed;
  std::lock_guard lock(mu_);
  maxLifetime_ = d;
  trimIdleLocked(doomed);
}

void Pool::SetMaxWait(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  maxWait_ = d;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  const auto idle = static_cast<std::int64_t>(idle_.size());
  // InUse also counts connections that openNew is still opening.
  return PoolStats{maxOpen_,   numOpen_,       numOpen_ - idle,   idle,
                   waitCount_, maxIdleClosed_, maxLifetimeClosed_};
}

void Pool::Close() {
  std::vector<Pooled> doomed;
  std::lock_guard lock(mu_);
  closed_ = true;
  // Connections in use stay counted until release closes them.
  numOpen_ -= static_cast<std::int64_t>(idle_.size());
  std::move(idle_.begin(), idle_.end(), std::back_inserter(doomed));
  idle_.clear();
  // Waiters wake with neither `handed` nor `slot`, so acquire fails them as closed.
  for (Waiter* w : waiters_) {
    w->ready = true;
    w->cv.notify_one();
  }
  waiters_.clear();
}

}  // namespace taskoro::repository::database
