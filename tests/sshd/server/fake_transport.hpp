#pragma once
// In-memory stand-ins for the SSH transport: connections, channel offers, channels and requests
// that a test scripts and inspects.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sshd/server/server.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::testing {

namespace transport = sshd::transport;

// Runs the callbacks of the fake streams as the transport does: on a worker, never on the
// thread that pushed the item or called NextThen, so that a step which relies on running on the
// caller's thread fails. A few threads, for the whole test program; a callback must not wait
// for another one.
class Deliveries {
 public:
  using Job = std::move_only_function<void()>;

  static Deliveries& Get() {
    static Deliveries deliveries;
    return deliveries;
  }
  void Post(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;

  Deliveries() {
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this](const std::stop_token& stop) { work(stop); });
    }
  }
  void work(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::vector<std::jthread> threads_;  // last: stopped and joined first
};

// A blocking queue that ends, once closed and drained, with nullptr. NextThen's callback gets
// the next item on a delivery worker, once there is one.
template <class T>
class Queue {
 public:
  using Take = std::function<void(std::unique_ptr<T>)>;

  void Push(std::unique_ptr<T> item) {
    Take waiter;
    {
      std::lock_guard lock(mu_);
      if (waiter_) {
        waiter = std::exchange(waiter_, nullptr);
      } else {
        items_.push_back(std::move(item));
      }
    }
    cv_.notify_all();
    if (waiter) deliver(std::move(waiter), std::move(item));
  }
  void Close() {
    Take waiter;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiter = std::exchange(waiter_, nullptr);
    }
    cv_.notify_all();
    if (waiter) deliver(std::move(waiter), nullptr);
  }
  void NextThen(Take take) {
    std::unique_ptr<T> item;
    {
      std::unique_lock lock(mu_);
      if (items_.empty() && !closed_) {
        waiter_ = std::move(take);
        return;
      }
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
      }
    }
    deliver(std::move(take), std::move(item));
  }
  std::unique_ptr<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return nullptr;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Whether the end of the queue has been handed to a NextThen callback, which has returned.
  bool EndTaken() const { return endTaken_->load(); }

 private:
  void deliver(Take take, std::unique_ptr<T> item) {
    Deliveries::Get().Post(
        [take = std::move(take), item = std::move(item), endTaken = endTaken_]() mutable {
          const bool end = item == nullptr;
          take(std::move(item));
          if (end) *endTaken = true;
        });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<T>> items_;
  bool closed_ = false;
  Take waiter_;
  // Shared with the deliveries, which may end after the queue.
  std::shared_ptr<std::atomic<bool>> endTaken_ = std::make_shared<std::atomic<bool>>(false);
};

template <class T>
class QueueStream final : public transport::Stream<T> {
 public:
  explicit QueueStream(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {}
  std::unique_ptr<T> Next() override { return q_->Pop(); }
  void NextThen(std::function<void(std::unique_ptr<T>)> take) override {
    q_->NextThen(std::move(take));
  }

 private:
  std::shared_ptr<Queue<T>> q_;
};

// What a fake request saw: its replies.
struct RequestRecord {
  std::mutex mu;
  std::vector<bool> replies;
  bool failReply = false;

  std::vector<bool> Replies() {
    std::lock_guard lock(mu);
    return replies;
  }
};

class FakeRequest final : public transport::SshRequest {
 public:
  FakeRequest(std::string type, bool wantReply, std::shared_ptr<RequestRecord> record = nullptr)
      : type_(std::move(type)),
        wantReply_(wantReply),
        record_(record ? std::move(record) : std::make_shared<RequestRecord>()) {}
  const std::string& Type() const override { return type_; }
  bool WantReply() const override { return wantReply_; }
  const std::string& Payload() const override { return payload_; }
  const std::map<std::string, std::string>& Env() const override { return env_; }
  util::Result<void> Reply(bool ok, std::string_view) override {
    std::lock_guard lock(record_->mu);
    if (record_->failReply) return util::Fail("reply failed");
    if (wantReply_) record_->replies.push_back(ok);
    return {};
  }

 private:
  std::string type_;
  bool wantReply_;
  std::string payload_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<RequestRecord> record_;
};

class FakeChannel final : public transport::SshChannel {
 public:
  transport::IoResult Read(std::span<char>) override { return {}; }
  transport::IoResult Write(std::span<const char> data) override { return {data.size(), {}}; }
  transport::IoResult WriteStderr(std::span<const char> data) override { return {data.size(), {}}; }
  util::Result<void> SendRequest(std::string_view, bool, std::string_view) override { return {}; }
  util::Result<void> Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return {};
  }
  util::Result<void> CloseWrite() override { return {}; }
  // No process runs on these channels: the pipes close at once, and the outcome comes on a
  // worker.
  void Pump(transport::ProcessPipes, transport::Pumped done) override {
    Deliveries::Get().Post([done = std::move(done)] { done({}); });
  }
  // Only request handlers call it; the server's own handling never does.
  void CloseAfterInput(std::chrono::milliseconds) override {}
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  int closes_ = 0;
};

// A channel offer; its requests are pushed through `requests` once accepted.
struct ChannelOffer {
  std::string type;
  bool failAccept = false;
  std::shared_ptr<Queue<transport::SshRequest>> requests =
      std::make_shared<Queue<transport::SshRequest>>();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();

  std::mutex mu;
  bool accepted = false;
  std::optional<transport::RejectionReason> rejected;
  std::string rejectMessage;
};

class FakeNewChannel final : public transport::SshNewChannel {
 public:
  explicit FakeNewChannel(std::shared_ptr<ChannelOffer> offer) : offer_(std::move(offer)) {}
  const std::string& ChannelType() const override { return offer_->type; }
  util::Result<transport::AcceptedChannel> Accept() override {
    std::lock_guard lock(offer_->mu);
    if (offer_->failAccept) return util::Fail("accept failed");
    offer_->accepted = true;
    return transport::AcceptedChannel{
        offer_->channel, std::make_unique<QueueStream<transport::SshRequest>>(offer_->requests)};
  }
  util::Result<void> Reject(transport::RejectionReason reason, std::string_view message) override {
    std::lock_guard lock(offer_->mu);
    offer_->rejected = reason;
    offer_->rejectMessage = message;
    return {};
  }

 private:
  std::shared_ptr<ChannelOffer> offer_;
};

class FakeMetadata final : public transport::SshConnMetadata {
 public:
  std::string User() const override { return "space"; }
  std::string SessionID() const override { return std::string("\x01\xab\xff", 3); }
  std::string ClientVersion() const override { return "SSH-2.0-Fake"; }
  std::string ServerVersion() const override { return "SSH-2.0-Test"; }
  std::string RemoteAddr() const override { return "192.0.2.7:4711"; }
  std::string LocalAddr() const override { return "192.0.2.1:22"; }
  std::optional<transport::HandshakeState> Handshake() const override { return std::nullopt; }
};

// The session identifier of FakeMetadata in hexadecimal.
inline constexpr const char* fakeSessionID = "01abff";

// One client connection as the server sees it after the handshake.
class FakeConn final : public transport::SshServerConn {
 public:
  FakeConn() { perms_.Extensions["PermissionsKeyUserID"] = "user-1"; }
  const transport::SshConnMetadata& Metadata() const override { return meta_; }
  const transport::SessionPermissions& Permissions() const override { return perms_; }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      ++closes_;
    }
    Hangup();
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  // Offers a channel of `type` and returns its record.
  std::shared_ptr<ChannelOffer> Offer(std::string type, bool failAccept = false) {
    auto offer = std::make_shared<ChannelOffer>();
    offer->type = std::move(type);
    offer->failAccept = failAccept;
    {
      std::lock_guard lock(mu_);
      offers_.push_back(offer);
    }
    channels->Push(std::make_unique<FakeNewChannel>(offer));
    return offer;
  }
  // The client hangs up: every stream of the connection ends.
  void Hangup() {
    channels->Close();
    global->Close();
    std::vector<std::shared_ptr<ChannelOffer>> offers;
    {
      std::lock_guard lock(mu_);
      offers = offers_;
    }
    // Outside the lock: the server may close the connection meanwhile, which calls this.
    for (const auto& offer : offers) offer->requests->Close();
  }

  std::shared_ptr<Queue<transport::SshNewChannel>> channels =
      std::make_shared<Queue<transport::SshNewChannel>>();
  std::shared_ptr<Queue<transport::SshRequest>> global =
      std::make_shared<Queue<transport::SshRequest>>();

 private:
  FakeMetadata meta_;
  transport::SessionPermissions perms_;
  std::mutex mu_;
  int closes_ = 0;
  std::vector<std::shared_ptr<ChannelOffer>> offers_;
};

// A handshake that hands out scripted connections in order, or fails with `err` when
// the script holds an error. Closes the socket it was given, as the transport would.
class FakeHandshakes {
 public:
  void Expect(std::shared_ptr<FakeConn> conn) { Push(std::move(conn)); }
  void ExpectFailure(util::Error err) { Push(std::move(err)); }

  sshd::server::Server::HandshakeFunc Func() {
    return [this](int fd, const std::string&, std::shared_ptr<const transport::ServerConfig>,
                  const transport::LoginBounds&, transport::Established done) {
      ::close(fd);
      auto next = scripted_.Pop();
      if (!next || !next->conn) {
        done(std::unexpected(next ? next->err : transport::ErrEndOfStream()));
        return;
      }
      done(transport::ServerConnection{
          next->conn, std::make_unique<QueueStream<transport::SshNewChannel>>(next->conn->channels),
          std::make_unique<QueueStream<transport::SshRequest>>(next->conn->global)});
    };
  }

 private:
  struct Scripted {
    std::shared_ptr<FakeConn> conn;
    util::Error err{""};
  };
  void Push(std::shared_ptr<FakeConn> conn) {
    auto s = std::make_unique<Scripted>();
    s->conn = std::move(conn);
    scripted_.Push(std::move(s));
  }
  void Push(util::Error err) {
    auto s = std::make_unique<Scripted>();
    s->err = std::move(err);
    scripted_.Push(std::move(s));
  }
  Queue<Scripted> scripted_;
};

// A listener that accepts what the test feeds it: socket pairs or errors with an errno.
class FakeListener final : public sshd::server::Listener {
 public:
  // One accepted connection; the test keeps the other end.
  util::UniqueFd FeedConn() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    Feed(std::make_unique<Item>(Item{util::UniqueFd(sv[0]), 0}));
    return util::UniqueFd(sv[1]);
  }
  void FeedError(int err) { Feed(std::make_unique<Item>(Item{{}, err})); }

  util::Result<util::UniqueFd> Accept() override {
    ++accepting_;
    auto item = items_.Pop();
    --accepting_;
    if (!item) return util::Fail("accept: use of closed network connection");
    if (item->err != 0) return std::unexpected(util::Error::System("accept4", item->err));
    return std::move(item->fd);
  }
  util::Result<void> Close() override {
    items_.Close();
    return {};
  }
  std::string Addr() const override { return "fake"; }
  // Whether an Accept is blocked waiting for the test.
  bool Accepting() const { return accepting_.load() > 0; }

 private:
  struct Item {
    util::UniqueFd fd;
    int err;
  };
  void Feed(std::unique_ptr<Item> item) { items_.Push(std::move(item)); }
  Queue<Item> items_;
  std::atomic<int> accepting_{0};
};

}  // namespace taskoro::testing
