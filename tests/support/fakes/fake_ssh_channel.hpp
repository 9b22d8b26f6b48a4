#pragma once
// An in-memory SshChannel: records what handlers write, send and close, hands out the input a
// test feeds, and fails on demand. Safe for a handler task and a copy task at once. Pump
// returns at once, as the transport's does: a thread of the channel's own carries the process's
// streams (small inputs only) and calls `done` there; the channel joins its threads when it goes.
//
// Journal events: "data:<bytes>", "stderr:<bytes>", "request:<name>", "close", "close-write",
// "close-after-input".

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sshd/transport/transport.hpp"
#include "tests/support/fakes/journal.hpp"

namespace taskoro::testing {

struct SentRequest {
  std::string name;
  bool wantReply = false;
  std::string payload;
};

class FakeSshChannel : public sshd::transport::SshChannel {
 public:
  using IoResult = sshd::transport::IoResult;

  FakeSshChannel() = default;
  FakeSshChannel(const FakeSshChannel&) = delete;
  FakeSshChannel& operator=(const FakeSshChannel&) = delete;
  // Joins the pump threads. One of them may be the caller, when its `done` held the last
  // reference to the channel: that one only returns after this, and is let go.
  ~FakeSshChannel() override {
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps = std::move(pumps_);
    }
    for (auto& pump : pumps) {
      if (pump.get_id() == std::this_thread::get_id()) pump.detach();
    }
  }

  // --- set up by the test (before the channel is used) ---
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::optional<std::size_t> writeLimit;  // Write accepts at most this many bytes per call
  std::optional<util::Error> writeError;  // Write (after accepting up to writeLimit) fails with it
  std::optional<util::Error> stderrError;
  std::optional<util::Error> sendRequestError;
  std::optional<util::Error> closeError;

  // Client input: Read hands it out and blocks for more until EndInput or Close.
  void Feed(const std::string& bytes) {
    std::lock_guard lock(mu_);
    input_ += bytes;
    cv_.notify_all();
  }
  void EndInput() {
    std::lock_guard lock(mu_);
    inputEnded_ = true;
    cv_.notify_all();
  }

  // --- what the channel saw ---
  std::string Data() const { return locked(data_); }
  std::string Stderr() const { return locked(stderr_); }
  std::vector<SentRequest> Requests() const { return locked(requests_); }
  int Closes() const { return locked(closes_); }
  int CloseWrites() const { return locked(closeWrites_); }
  // The graces of the CloseAfterInput calls, in order.
  std::vector<std::chrono::milliseconds> ClosesAfterInput() const {
    return locked(closesAfterInput_);
  }

  IoResult Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !input_.empty() || inputEnded_ || closes_ > 0; });
    const std::size_t n = std::min(buf.size(), input_.size());
    std::copy_n(input_.begin(), n, buf.begin());
    input_.erase(0, n);
    return {n, std::nullopt};
  }

  IoResult Write(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    const std::size_t n = writeLimit ? std::min(*writeLimit, data.size()) : data.size();
    const std::string bytes(data.data(), n);
    data_ += bytes;
    journal->Add("data:" + bytes);
    return {n, writeError};
  }

  IoResult WriteStderr(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    if (stderrError) return {0, stderrError};
    const std::string bytes(data.data(), data.size());
    stderr_ += bytes;
    journal->Add("stderr:" + bytes);
    return {data.size(), std::nullopt};
  }

  util::Result<void> SendRequest(std::string_view name, bool wantReply,
                                 std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (sendRequestError) return std::unexpected(*sendRequestError);
    requests_.push_back({std::string(name), wantReply, std::string(payload)});
    journal->Add("request:" + std::string(name));
    return {};
  }

  util::Result<void> Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    journal->Add("close");
    cv_.notify_all();
    if (closeError) return std::unexpected(*closeError);
    return {};
  }

  util::Result<void> CloseWrite() override {
    std::lock_guard lock(mu_);
    ++closeWrites_;
    journal->Add("close-write");
    return {};
  }

  void CloseAfterInput(std::chrono::milliseconds grace) override {
    std::lock_guard lock(mu_);
    closesAfterInput_.push_back(grace);
    journal->Add("close-after-input");
  }

  // The input fed so far goes in whole (the pipe holds it), ended if the test ended it; the
  // outputs go through Write and WriteStderr, so that their limits and errors apply. With a
  // pidfd, `done` also waits for the child's exit.
  void Pump(sshd::transport::ProcessPipes pipes, sshd::transport::Pumped done) override {
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, pipes = std::move(pipes), done = std::move(done)]() mutable {
      done(carry(std::move(pipes)));
    });
  }

 private:
  template <class T>
  T locked(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }

  IoResult carry(sshd::transport::ProcessPipes pipes) {
    std::string input;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      input = std::exchange(input_, {});
      ended = inputEnded_;
    }
    if (!input.empty() && ::write(pipes.Stdin.Get(), input.data(), input.size()) < 0) {
      return {0, util::Error::Errno("write to standard input", errno)};
    }
    if (ended) pipes.Stdin.Reset();
    IoResult result;
    result.in = input.size();
    std::array<pollfd, 2> fds{{{pipes.Stdout.Get(), POLLIN, 0}, {pipes.Stderr.Get(), POLLIN, 0}}};
    std::array<char, 4096> buf{};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        std::span<const char> rest(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        if (rest.empty()) fds[i].fd = -1;
        while (!rest.empty()) {
          const IoResult r = i == 0 ? Write(rest) : WriteStderr(rest);
          if (i == 0) result.n += r.n;
          rest = rest.subspan(r.n);
          if (r.err) {
            if (!result.err) result.err = r.err;
            fds[i].fd = -1;
            break;
          }
        }
      }
    }
    if (pipes.Exited.Valid()) {
      pollfd exited{pipes.Exited.Get(), POLLIN, 0};
      while (::poll(&exited, 1, -1) < 0) {
      }
    }
    return result;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
  bool inputEnded_ = false;
  std::string data_;
  std::string stderr_;
  std::vector<SentRequest> requests_;
  int closes_ = 0;
  int closeWrites_ = 0;
  std::vector<std::chrono::milliseconds> closesAfterInput_;
  std::vector<std::jthread> pumps_;  // joined by the destructor
};

}  // namespace taskoro::testing
