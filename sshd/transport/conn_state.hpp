#pragma once
// State shared between a connection's own thread, the only one that calls libssh for it, and
// the handler threads that use its channels. One mutex guards all of it; handlers never call
// libssh: they queue commands and data here and wake the connection thread through an eventfd.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "shared/util/unique_fd.hpp"
#include "sshd/transport/handles.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class Session;

// Items waiting to be taken by a Stream, and whether more can come.
template <class T>
struct Queue {
  std::deque<std::unique_ptr<T>> items;
  bool ended = false;
};

// What a handler asked to send on a channel, kept in order so that a close never overtakes
// the data written before it.
struct OutItem {
  enum class Kind { Data, Stderr, Eof, Request, Close };
  Kind kind = Kind::Data;
  std::string bytes{};                                 // data, or the request's payload
  std::size_t sent = 0;                                // data bytes already handed to libssh
  std::string name{};                                  // request name
  std::shared_ptr<std::promise<Result<void>>> done{};  // for everything but data
};

// One accepted channel, as the handlers see it. Readers and writers wait on conditions of
// their own, so that moving data wakes only the thread that waits for it.
struct ChannelState {
  static constexpr std::size_t kInputBound = 64 * 1024;
  static constexpr std::size_t kOutputBound = 128 * 1024;
  // Blocked writers are woken once the queue has drained to this, not on every packet: they
  // then queue several chunks per wake-up.
  static constexpr std::size_t kOutputResume = kOutputBound / 2;

  std::condition_variable readable;  // input arrived or ended, or the channel closed
  std::condition_variable writable;  // output drained to kOutputResume, or the channel closed

  std::string input;         // client data not yet read
  bool inputEnded = false;   // the client sent EOF and all its data is in `input`
  bool closed = false;       // closed by either side, or the connection ended
  bool eofQueued = false;    // CloseWrite called: no more data
  bool closeQueued = false;  // Close called: nothing more at all
  // Writers only append and the connection thread only takes from the front, so the front
  // item's bytes stay in place while libssh encrypts them outside the lock.
  std::deque<OutItem> output;
  std::size_t outputBytes = 0;  // data bytes queued and not yet handed to libssh
  Queue<SshRequest> requests;
};

class ConnState {
 public:
  // Commands run on the connection thread with its Session, or with nullptr once it has ended.
  using Command = std::function<void(Session*)>;

  static Result<std::shared_ptr<ConnState>> New();

  std::mutex mu;
  std::condition_variable cv;  // new offers, requests and global requests; the end
  bool ended = false;          // the connection thread is gone or going
  bool closeRequested = false;
  Queue<SshNewChannel> offers;
  Queue<SshRequest> globals;

  int WakeFd() const { return wakeFd_.Get(); }
  // Marks work for the connection thread and interrupts its wait. Caller holds `mu`.
  void WakeLocked();
  // Takes the pending mark: true when work arrived since the last call. Caller holds `mu`.
  bool TakePendingLocked() { return std::exchange(pending_, false); }
  bool PendingLocked() const { return pending_; }

  // Queues `cmd` for the connection thread; runs it at once with nullptr if that has ended.
  void Post(Command cmd);
  // Runs `fn` on the connection thread and waits for its result.
  template <class T>
  Result<T> Call(std::function<Result<T>(Session*)> fn) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    Post([promise, fn = std::move(fn)](Session* s) { promise->set_value(fn(s)); });
    return future.get();
  }

  // Moves the queued commands out. Caller holds `mu`.
  std::deque<Command> TakeCommandsLocked() { return std::exchange(commands_, {}); }
  // Marks the connection ended and hands back everything still queued, to be dropped or
  // failed outside the lock.
  std::deque<Command> EndLocked();

 private:
  explicit ConnState(util::UniqueFd wakeFd) : wakeFd_(std::move(wakeFd)) {}

  util::UniqueFd wakeFd_;
  bool pending_ = false;
  std::deque<Command> commands_;
};

// Ends a queue: waiters see its end. Returns the items nobody took, to be destroyed outside
// the lock (their destructors may post commands). Caller holds the connection's mutex.
template <class T>
std::deque<std::unique_ptr<T>> EndQueueLocked(Queue<T>& q) {
  q.ended = true;
  return std::exchange(q.items, {});
}

// A Stream over one of the queues above.
template <class T>
class QueueStream final : public Stream<T> {
 public:
  // `owner` keeps the queue alive; `queue` points into it.
  QueueStream(std::shared_ptr<ConnState> conn, std::shared_ptr<void> owner, Queue<T>* queue)
      : conn_(std::move(conn)), owner_(std::move(owner)), queue_(queue) {}

  std::unique_ptr<T> Next() override {
    std::unique_lock lock(conn_->mu);
    conn_->cv.wait(lock, [this] { return !queue_->items.empty() || queue_->ended; });
    if (queue_->items.empty()) return nullptr;
    auto item = std::move(queue_->items.front());
    queue_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<void> owner_;
  Queue<T>* queue_;
};

}  // namespace taskoro::sshd::transport
