#pragma once
// Reusable 32 KiB copy buffers shared by every stream copy of the process, so that a copy
// allocates no buffer of its own. Safe for concurrent use.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace taskoro::util {

class BufPool {
 public:
  static constexpr std::size_t BufferSize = 32 * 1024;
  using Buffer = std::array<char, BufferSize>;

  // A buffer taken from the pool; it goes back when the lease ends.
  class Lease {
   public:
    Lease(BufPool& pool, std::unique_ptr<Buffer> buf) : pool_(&pool), buf_(std::move(buf)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buf_) pool_->put(std::move(buf_));
    }
    std::span<char> Bytes() { return *buf_; }

   private:
    BufPool* pool_;
    std::unique_ptr<Buffer> buf_;
  };

  // An idle buffer, or a new one when none is idle.
  Lease Get();

 private:
  // Idle buffers beyond this many are freed instead of kept.
  static constexpr std::size_t maxIdle = 64;

  void put(std::unique_ptr<Buffer> buf);

  std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> idle_;
};

// The one pool of the process.
BufPool& bufPool();

}  // namespace taskoro::util
