/*
 * Starts pthreads with a chosen stack size and name. Each thread runs a std::function that it owns
 * and frees itself, and each thread is joined at most once. joinable_ records whether a join is
 * still owed; a move hands that duty to the new object, and move-assignment first joins the thread
 * it held before.
 */
#include "sshd/runtime/thread.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace taskoro::sshd::runtime {
namespace {

// Takes ownership of the heap function that Start passed in and deletes it whether the body
// returns or throws.
void* run(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // The body reports its own failures; nothing may unwind out of a pthread.
  }
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

util::Result<Thread> Thread::Start(std::function<void()> body, std::size_t stackSize,
                                   const char* name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  Thread t;
  // If creation fails, arg still owns the function and frees it on return.
  const int rc = pthread_create(&t.id_, &attr, run, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(util::Error::Errno("start thread", rc));
  }
  arg.release();  // the thread owns it now
  pthread_setname_np(t.id_, name);
  t.joinable_ = true;
  return t;
}

void Thread::Join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(id_, nullptr);
}

}  // namespace taskoro::sshd::runtime
