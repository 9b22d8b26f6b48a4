#pragma once
// State shared between a connection's event loop, the only thread that calls libssh for it, and
// the workers that run its handlers. One mutex guards all of it; handlers never call libssh:
// they queue commands and data here and ask the loop for a turn of the connection.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sshd/runtime/worker_pool.hpp"
#include "sshd/transport/handles.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class Session;

// Items waiting to be taken by a Stream, and whether more can come.
template <class T>
struct Queue {
  using Take = std::function<void(std::unique_ptr<T>)>;
  std::deque<std::unique_ptr<T>> items;
  bool ended = false;
  Take waiter;  // a NextThen that found nothing queued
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
  // Commands run on the loop with the connection's Session, or with nullptr once it has ended.
  using Command = std::function<void(Session*)>;

  // `wake` asks the loop for a turn of the connection, from any thread; it posts at most one
  // turn at a time, so asking again before the turn ran costs nothing. NextThen's callbacks run
  // on `workers`.
  ConnState(std::function<void()> wake, runtime::WorkerPool& workers)
      : wake_(std::move(wake)), workers_(workers) {}

  std::mutex mu;
  std::condition_variable cv;  // new offers, requests and global requests; the end
  bool ended = false;          // the connection thread is gone or going
  bool closeRequested = false;
  Queue<SshNewChannel> offers;
  Queue<SshRequest> globals;

  // Asks the loop for a turn: work for it is queued here.
  void Wake() { wake_(); }

  // Queues `cmd` for the loop; runs it at once with nullptr if the connection has ended.
  void Post(Command cmd);
  // Runs `job` on a worker; a stopped pool drops it.
  void RunOnWorker(runtime::WorkerPool::Job job) { (void)workers_.Submit(std::move(job)); }
  // Runs `fn` on the loop and waits for its result. Never called on the loop itself.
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

  // Adds `item` to `q`, or hands it to the NextThen that waits for it. Caller holds `mu`.
  template <class T>
  void PushLocked(Queue<T>& q, std::unique_ptr<T> item) {
    if (q.waiter) {
      deliverLocked(std::exchange(q.waiter, nullptr), std::move(item));
    } else {
      q.items.push_back(std::move(item));
    }
    cv.notify_all();
  }
  // Ends `q` after the items queued already: waiters see its end. Caller holds `mu`.
  template <class T>
  void EndQueueLocked(Queue<T>& q) {
    q.ended = true;
    // A waiter means that nothing is queued.
    if (q.waiter) deliverLocked(std::exchange(q.waiter, nullptr), std::unique_ptr<T>());
    cv.notify_all();
  }
  // Hands the next item of `q`, or nullptr at its end, to `take` on a worker.
  template <class T>
  void NextThen(Queue<T>& q, typename Queue<T>::Take take) {
    std::lock_guard lock(mu);
    if (q.items.empty() && !q.ended) {
      q.waiter = std::move(take);
      return;
    }
    std::unique_ptr<T> item;
    if (!q.items.empty()) {
      item = std::move(q.items.front());
      q.items.pop_front();
    }
    deliverLocked(std::move(take), std::move(item));
  }

 private:
  // A worker runs `take(item)`; the pool takes no lock of ours, so submitting here is safe.
  template <class T>
  void deliverLocked(typename Queue<T>::Take take, std::unique_ptr<T> item) {
    auto job = std::make_shared<runtime::WorkerPool::Job>(
        [take = std::move(take), item = std::make_shared<std::unique_ptr<T>>(std::move(item))] {
          take(std::move(*item));
        });
    // Without a worker the item is dropped with the connection state, not here: its
    // destructor takes the lock that is held now.
    if (!workers_.Submit([job] { (*job)(); })) undelivered_.push_back(std::move(job));
  }

  std::function<void()> wake_;
  runtime::WorkerPool& workers_;
  std::vector<std::shared_ptr<runtime::WorkerPool::Job>> undelivered_;
  std::deque<Command> commands_;
};

// A Stream over one of the queues above.
template <class T>
class QueueStream final : public Stream<T> {
 public:
  // `owner` keeps the queue alive; `queue` points into it.
  QueueStream(std::shared_ptr<ConnState> conn, std::shared_ptr<void> owner, Queue<T>* queue)
      : conn_(std::move(conn)), owner_(std::move(owner)), queue_(queue) {}

  void NextThen(typename Queue<T>::Take take) override {
    conn_->NextThen(*queue_, std::move(take));
  }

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
