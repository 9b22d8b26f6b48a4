#pragma once
// A pool of database connections, safe for any number of threads.
//
// Rules: at most MaxOpenConns connections (0 or less: no limit), further statements wait for one
// at most MaxWait (0 or less: no limit) and then fail; at most MaxIdleConns idle connections are
// kept (0 or less: none), never more than the open limit; a connection older than ConnMaxLifetime
// (0 or less: no limit) is closed instead of being reused; a statement that meets a broken reused
// connection is run once more on a new one. Making the pool opens no connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "shared/infrastructure/repository/database/connection.hpp"

namespace taskoro::repository::database {

struct PoolStats {
  std::int64_t MaxOpenConnections = 0;
  std::int64_t OpenConnections = 0;  // in use and idle
  std::int64_t InUse = 0;
  std::int64_t Idle = 0;
  std::int64_t WaitCount = 0;  // statements that had to wait for a connection
  std::int64_t MaxIdleClosed = 0;
  std::int64_t MaxLifetimeClosed = 0;
};

class Pool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Pool(Connector connect, Clock now = std::chrono::steady_clock::now);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  util::Result<Rows> Query(std::string_view sql, const Params& params);

  void SetMaxOpenConns(std::int64_t n);
  void SetMaxIdleConns(std::int64_t n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetMaxWait(std::chrono::nanoseconds d);
  PoolStats Stats() const;

  // Closes the idle connections; connections in use are closed when they come back, and waiting
  // or later statements fail.
  void Close();

 private:
  struct Pooled {
    ConnectionPtr conn;
    std::chrono::steady_clock::time_point createdAt;
  };
  // A statement waiting for a connection: it is handed either a connection or the right to
  // open a new one in a slot that was freed.
  struct Waiter {
    std::condition_variable cv;
    bool ready = false;
    std::optional<Pooled> handed;
    bool slot = false;  // may open a new connection; neither this nor `handed`: pool closed
  };
  struct Lease {
    Pooled pooled;
    bool reused;
  };

  util::Result<Lease> acquire(bool mustBeNew);
  util::Result<Lease> openNew();
  void release(Pooled pooled, bool broken);
  bool expiredLocked(const Pooled& p) const;
  // Gives a freed open slot to the first waiter, if any. Returns whether one took it.
  bool handSlotLocked();
  void trimIdleLocked(std::vector<Pooled>& doomed);

  Connector connect_;
  Clock now_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::int64_t maxOpen_ = 0;
  std::int64_t maxIdle_ = 0;
  std::chrono::nanoseconds maxLifetime_{0};
  std::chrono::nanoseconds maxWait_{0};
  std::int64_t numOpen_ = 0;
  std::int64_t waitCount_ = 0;
  std::int64_t maxIdleClosed_ = 0;
  std::int64_t maxLifetimeClosed_ = 0;
  std::vector<Pooled> idle_;
  std::deque<Waiter*> waiters_;
};

}  // namespace taskoro::repository::database
