#include "sshd/transport/channel.hpp"

#include <algorithm>
#include <cstring>

#include "sshd/transport/session.hpp"

namespace taskoro::sshd::transport {
namespace {

constexpr const char* kClosed = "channel closed";
// Small writes of one kind are joined into one item, and so into fewer packets.
constexpr std::size_t kCoalesceBelow = 32 * 1024;

}  // namespace

IoResult ChannelImpl::Read(std::span<char> buf) {
  std::unique_lock lock(conn_->mu);
  state_->readable.wait(lock, [this] {
    return !state_->input.empty() || state_->inputEnded || state_->closed || conn_->ended;
  });
  if (state_->input.empty() || buf.empty()) return {};
  const bool wasFull = state_->input.size() >= ChannelState::kInputBound;
  const std::size_t n = std::min(buf.size(), state_->input.size());
  std::memcpy(buf.data(), state_->input.data(), n);
  state_->input.erase(0, n);
  // A full buffer made libssh keep the rest of the client's data: ask for it now.
  if (wasFull) conn_->Wake();
  return {n, std::nullopt};
}

IoResult ChannelImpl::write(OutItem::Kind kind, std::span<const char> data) {
  std::size_t done = 0;
  std::unique_lock lock(conn_->mu);
  while (done < data.size()) {
    state_->writable.wait(lock, [this] {
      return state_->closed || state_->eofQueued || state_->closeQueued || conn_->ended ||
             state_->outputBytes < ChannelState::kOutputBound;
    });
    if (state_->closed || state_->eofQueued || state_->closeQueued || conn_->ended) {
      return {done, Error(kClosed)};
    }
    const std::size_t n =
        std::min(data.size() - done, ChannelState::kOutputBound - state_->outputBytes);
    // The front item may be in libssh's hands outside the lock: only a later one grows.
    auto& out = state_->output;
    if (out.size() >= 2 && out.back().kind == kind && out.back().bytes.size() < kCoalesceBelow) {
      out.back().bytes.append(data.data() + done, n);
    } else {
      out.push_back(OutItem{.kind = kind, .bytes = std::string(data.data() + done, n)});
    }
    state_->outputBytes += n;
    done += n;
    conn_->Wake();
  }
  return {done, std::nullopt};
}

Result<void> ChannelImpl::sendInOrder(OutItem item) {
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto sent = promise->get_future();
  item.done = promise;
  {
    std::lock_guard lock(conn_->mu);
    const bool isClose = item.kind == OutItem::Kind::Close;
    if (isClose && (state_->closed || state_->closeQueued || conn_->ended)) return {};
    if (state_->closed || state_->closeQueued || conn_->ended) return util::Fail(kClosed);
    if (item.kind == OutItem::Kind::Eof) state_->eofQueued = true;
    if (item.kind == OutItem::Kind::Close) state_->closeQueued = true;
    state_->output.push_back(std::move(item));
    conn_->Wake();
  }
  return sent.get();
}

Result<void> ChannelImpl::SendRequest(std::string_view name, bool wantReply,
                                      std::string_view payload) {
  if (wantReply) return util::Fail("channel requests that want a reply are not supported");
  return sendInOrder(OutItem{
      .kind = OutItem::Kind::Request, .bytes = std::string(payload), .name = std::string(name)});
}

Result<void> ChannelImpl::Close() {
  auto closed = sendInOrder(OutItem{.kind = OutItem::Kind::Close});
  // Racing a close by the peer or the end of the connection is no failure of Close.
  if (!closed) {
    std::lock_guard lock(conn_->mu);
    if (state_->closed || conn_->ended) return {};
  }
  return closed;
}

Result<void> ChannelImpl::CloseWrite() {
  {
    std::lock_guard lock(conn_->mu);
    if (state_->eofQueued) return {};
  }
  return sendInOrder(OutItem{.kind = OutItem::Kind::Eof});
}

void ChannelImpl::Pump(ProcessPipes pipes, Pumped done) {
  // The outcome goes to a worker: the loop never runs a handler's code.
  auto onWorker = [conn = conn_, done = std::move(done)](IoResult result) {
    conn->RunOnWorker([done, result = std::move(result)] { done(result); });
  };
  // Commands are copyable functions: the pipes travel behind a shared pointer.
  auto shared = std::make_shared<ProcessPipes>(std::move(pipes));
  conn_->Post([id = id_, onWorker = std::move(onWorker), shared](Session* s) {
    if (s == nullptr) {
      onWorker({0, Error(kClosed)});
      return;
    }
    s->StartPump(id, std::move(*shared), onWorker);
  });
}

void ChannelImpl::CloseAfterInput(std::chrono::milliseconds grace) {
  conn_->Post([id = id_, grace](Session* s) {
    if (s != nullptr) s->CloseAfterInput(id, grace);
  });
}

}  // namespace taskoro::sshd::transport
