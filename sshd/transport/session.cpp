#include "sshd/transport/session.hpp"

#include <poll.h>

#include <algorithm>

#include "sshd/transport/channel.hpp"
#include "sshd/transport/disconnect.hpp"
#include "sshd/transport/messages.hpp"
#include "sshd/transport/requests.hpp"
#include "sshd/transport/wire.hpp"

namespace taskoro::sshd::transport {
namespace {

constexpr const char* kChannelClosed = "channel closed";
constexpr const char* kClosedByServer = "closed by server";
// Data handed to libssh per call; it cuts the packets itself.
constexpr std::size_t kMaxWrite = 32 * 1024;
// Data sent to an OpenSSH client and not yet acknowledged by a window adjustment. That client
// grows its buffers by copying them, so letting it hold its whole window (2 MiB) costs it several
// times the work of the data itself. It adjusts the window once more than three packets (96 KiB)
// are unacknowledged and something was consumed, so this bound never stalls it. Other clients may
// wait for half their window to be consumed first: they get the whole window.
constexpr std::size_t kMaxInFlight = 256 * 1024;
// Channel offers, channel requests and global requests handed on and not answered yet, over the
// whole connection. The server answers each as soon as a worker takes it (offers beyond its
// session cap with a refusal), so a client that floods them faster is refused at once instead
// of having its messages queued without end.
constexpr std::size_t kMaxUnanswered = 16;
// Rounds of work one connection gets before the other connections of its loop.
constexpr int kRoundsPerTurn = 16;

// Fails the promises of items that will never be sent.
void failAll(std::deque<OutItem>& items) {
  for (auto& item : items) {
    if (item.done) item.done->set_value(util::Fail(kChannelClosed));
  }
}

}  // namespace

Session::Session(SessionPtr session, std::shared_ptr<ConnState> conn, AcceptedEnv acceptEnv,
                 runtime::EventLoop& loop, Orphanage& orphans, std::function<void()> kick)
    : session_(std::move(session)),
      event_(ssh_event_new()),
      loop_(loop),
      orphans_(orphans),
      kick_(std::move(kick)),
      conn_(std::move(conn)),
      acceptEnv_(std::move(acceptEnv)),
      pacedClient_(ssh_get_openssh_version(session_.get()) > 0) {
  if (event_ && ssh_event_add_session(event_.get(), session_.get()) != SSH_OK) event_.reset();
}

Session::~Session() {
  // Messages and channels go before the session they belong to.
  offers_.clear();
  globals_.clear();
  channels_.clear();
  if (event_) {
    ssh_event_remove_session(event_.get(), session_.get());
    event_.reset();
  }
  if (ssh_is_connected(session_.get()) != 0) {
    Linger(loop_, Disconnect(session_.get(), kClosedByServer));
  }
}

// ---- callbacks: they only record what happened; all sending happens outside them, so that a
// callback run from inside ssh_channel_write never writes again.

int Session::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                    void* userdata) noexcept {
  auto& c = *static_cast<Channel*>(userdata);
  c.owner->progress_ = true;
  // Data that crossed our close stays unconsumed with libssh until the client's close frees the
  // channel: consuming it would make libssh open the window, a message for a channel that the
  // client may have forgotten already, which it takes for a protocol error that ends the
  // connection with all its sessions.
  if (c.closeSent) return 0;
  // A client's stderr stream means nothing here, nor data after the end of a refusal.
  if (isStderr != 0 || c.closeAfterInput) return static_cast<int>(len);
  if (c.pump) return static_cast<int>(c.pump->Deliver({static_cast<const char*>(data), len}));
  try {
    std::lock_guard lock(c.owner->conn_->mu);
    auto& st = *c.state;
    if (st.closed) return 0;
    const std::size_t room =
        ChannelState::kInputBound - std::min(ChannelState::kInputBound, st.input.size());
    const std::size_t n = std::min<std::size_t>(len, room);
    st.input.append(static_cast<const char*>(data), n);
    if (n < len) c.leftover = true;  // libssh keeps the rest and opens no window for it
    if (n > 0) st.readable.notify_all();
    return static_cast<int>(n);
  } catch (...) {
    c.leftover = true;
    return 0;
  }
}

void Session::onEof(ssh_session, ssh_channel, void* userdata) noexcept {
  auto& c = *static_cast<Channel*>(userdata);
  c.owner->progress_ = true;
  c.remoteEof = true;
}

void Session::onClose(ssh_session, ssh_channel, void* userdata) noexcept {
  auto& c = *static_cast<Channel*>(userdata);
  c.owner->progress_ = true;
  c.remoteEof = true;
  c.remoteClosed = true;
}

// ---- the loop

bool Session::Turn(bool socketReady) {
  loop_.AssertInLoop();
  if (ended_) return false;
  // libssh reads and writes the socket in its poll callback; this poll does not wait.
  if (socketReady && event_) ssh_event_dopoll(event_.get(), 0);
  // A busy connection yields after a few rounds, so that the others of its loop get theirs.
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    progress_ = false;
    runCommands();
    // Messages may already be queued, from the login or from packets read inside other libssh
    // calls: take them before waiting on the socket.
    drainMessages();
    reapChannels();
    serviceChannels();
    if (!event_ || over()) {
      endConnection();
      ended_ = true;
      return false;
    }
    // Work queued from now on asks for a turn of its own.
    if (!progress_) return true;
  }
  kick_();
  return true;
}

bool Session::WantsWrite() const {
  return (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0;
}

bool Session::over() {
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->closeRequested) return true;
  }
  const int status = ssh_get_status(session_.get());
  return (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(session_.get()) == 0;
}

void Session::runCommands() {
  std::deque<ConnState::Command> commands;
  {
    std::lock_guard lock(conn_->mu);
    commands = conn_->TakeCommandsLocked();
  }
  if (!commands.empty()) progress_ = true;
  for (auto& cmd : commands) cmd(this);
}

void Session::drainMessages() {
  while (ssh_message m = ssh_message_get(session_.get())) {
    progress_ = true;
    dispatch(MessagePtr(m));
  }
}

Session::Channel* Session::find(ssh_channel handle) {
  for (auto& [id, c] : channels_) {
    if (c->handle.get() == handle) return c.get();
  }
  return nullptr;
}

std::size_t Session::unanswered() const {
  std::size_t n = offers_.size() + globals_.size();
  for (const auto& [id, c] : channels_) n += c->requests.size();
  return n;
}

void Session::dispatch(MessagePtr msg) {
  ssh_message m = msg.get();
  const int type = ssh_message_type(m);
  const bool queued =
      type == SSH_REQUEST_CHANNEL_OPEN || type == SSH_REQUEST_CHANNEL || type == SSH_REQUEST_GLOBAL;
  if (queued && unanswered() >= kMaxUnanswered) {
    // An open failure, or a request failure when a reply was asked for.
    ssh_message_reply_default(m);
    return;
  }
  switch (type) {
    case SSH_REQUEST_CHANNEL_OPEN: {
      const auto id = nextId_++;
      auto offer = std::make_unique<NewChannelImpl>(conn_, id, ChannelOpenType(m));
      offers_[id] = std::move(msg);
      std::lock_guard lock(conn_->mu);
      conn_->PushLocked(conn_->offers, std::unique_ptr<SshNewChannel>(std::move(offer)));
      return;
    }
    case SSH_REQUEST_CHANNEL: {
      Channel* c = find(ssh_message_channel_request_channel(m));
      if (c == nullptr || c->closeSent) return;  // its channel is gone: nobody waits for an answer
      auto info = DescribeChannelRequest(m);
      if (takeEnv(*c, m, info)) return;
      const auto id = nextId_++;
      c->requests[id] = std::move(msg);
      auto req = std::make_unique<RequestImpl>(conn_, c->id, id, std::move(info.type),
                                               info.wantReply, std::move(info.payload), c->env);
      std::lock_guard lock(conn_->mu);
      conn_->PushLocked(c->state->requests, std::unique_ptr<SshRequest>(std::move(req)));
      return;
    }
    case SSH_REQUEST_GLOBAL: {
      auto info = DescribeGlobalRequest(m);
      const auto id = nextId_++;
      globals_[id] = std::move(msg);
      auto req = std::make_unique<GlobalRequestImpl>(conn_, id, std::move(info.type),
                                                     std::move(info.payload));
      std::lock_guard lock(conn_->mu);
      conn_->PushLocked(conn_->globals, std::unique_ptr<SshRequest>(std::move(req)));
      return;
    }
    default:
      // Late authentication or service requests: libssh's default answers.
      ssh_message_reply_default(m);
      return;
  }
}

bool Session::takeEnv(Channel& c, ssh_message m, const RequestInfo& info) {
  if (info.type != "env") return false;
  std::size_t pos = 0;
  const auto name = wire::ReadString(info.payload, pos);
  const auto value = wire::ReadString(info.payload, pos);
  if (!name || !value) return false;
  const auto accepted = acceptEnv_.find(*name);
  if (accepted == acceptEnv_.end() || !accepted->second(*value)) return false;
  c.env.insert_or_assign(std::string(*name), std::string(*value));
  // Sends nothing when the client wanted no reply.
  (void)ssh_message_channel_request_reply_success(m);
  return true;
}

// ---- commands

Result<AcceptedChannel> Session::AcceptChannel(std::uint64_t offerId) {
  loop_.AssertInLoop();
  auto it = offers_.find(offerId);
  if (it == offers_.end()) return util::Fail("channel offer already answered");
  MessagePtr msg = std::move(it->second);
  offers_.erase(it);
  ChannelPtr handle(ssh_message_channel_request_open_reply_accept(msg.get()));
  if (!handle) return util::Fail(ssh_get_error(session_.get()));

  auto c = std::make_unique<Channel>();
  c->owner = this;
  c->id = nextId_++;
  c->handle = std::move(handle);
  c->state = std::make_shared<ChannelState>();
  ssh_callbacks_init(&c->callbacks);
  c->callbacks.userdata = c.get();
  c->callbacks.channel_data_function = onData;
  c->callbacks.channel_eof_function = onEof;
  c->callbacks.channel_close_function = onClose;
  ssh_set_channel_callbacks(c->handle.get(), &c->callbacks);

  AcceptedChannel accepted;
  accepted.Channel = std::make_shared<ChannelImpl>(conn_, c->state, c->id);
  accepted.Requests =
      std::make_unique<QueueStream<SshRequest>>(conn_, c->state, &c->state->requests);
  channels_[c->id] = std::move(c);
  return accepted;
}

Result<void> Session::RejectChannel(std::uint64_t offerId) {
  loop_.AssertInLoop();
  auto it = offers_.find(offerId);
  if (it == offers_.end()) return util::Fail("channel offer already answered");
  const int rc = ssh_message_reply_default(it->second.get());
  offers_.erase(it);
  if (rc != SSH_OK) return util::Fail(ssh_get_error(session_.get()));
  return {};
}

Result<void> Session::ReplyRequest(std::uint64_t channelId, std::uint64_t requestId, bool ok) {
  loop_.AssertInLoop();
  auto ch = channels_.find(channelId);
  if (ch == channels_.end() || ch->second->closeSent) return util::Fail(kChannelClosed);
  auto& requests = ch->second->requests;
  auto it = requests.find(requestId);
  if (it == requests.end()) return util::Fail(kChannelClosed);
  MessagePtr msg = std::move(it->second);
  requests.erase(it);
  // Both send nothing when the client wanted no reply.
  const int rc = ok ? ssh_message_channel_request_reply_success(msg.get())
                    : ssh_message_reply_default(msg.get());
  if (rc != SSH_OK) return util::Fail(ssh_get_error(session_.get()));
  return {};
}

Result<void> Session::ReplyGlobal(std::uint64_t id, bool ok) {
  loop_.AssertInLoop();
  auto it = globals_.find(id);
  if (it == globals_.end()) return util::Fail("global request already answered");
  MessagePtr msg = std::move(it->second);
  globals_.erase(it);
  const int rc = ok ? ssh_message_global_request_reply_success(msg.get(), 0)
                    : ssh_message_reply_default(msg.get());
  if (rc != SSH_OK) return util::Fail(ssh_get_error(session_.get()));
  return {};
}

void Session::StartPump(std::uint64_t channelId, ProcessPipes pipes, ProcessPump::Done done) {
  loop_.AssertInLoop();
  auto it = channels_.find(channelId);
  if (it == channels_.end() || it->second->closeSent) {
    done({0, Error(kChannelClosed)});
    return;
  }
  auto& c = *it->second;
  if (c.pump) {
    done({0, Error("the channel already carries a process")});
    return;
  }
  std::string early;
  {
    std::lock_guard lock(conn_->mu);
    early = std::exchange(c.state->input, {});
  }
  c.pump = std::make_unique<ProcessPump>(loop_, kick_, c.handle.get(), std::move(pipes),
                                         std::move(early), c.leftover, std::move(done));
  c.leftover = false;
  progress_ = true;
}

void Session::CloseAfterInput(std::uint64_t channelId, std::chrono::milliseconds grace) {
  loop_.AssertInLoop();
  auto it = channels_.find(channelId);
  if (it == channels_.end() || it->second->closeSent) return;
  auto& c = *it->second;
  c.closeAfterInput = true;
  {
    // What the client sent and nobody read is dropped with it.
    std::lock_guard lock(conn_->mu);
    c.state->input.clear();
  }
  c.closeTimer = loop_.At(runtime::Clock::now() + grace, [conn = conn_, channelId] {
    conn->Post([channelId](Session* s) {
      if (s == nullptr) return;
      auto found = s->channels_.find(channelId);
      if (found != s->channels_.end()) s->finish(*found->second);
    });
  });
  progress_ = true;
}

// ---- channels

void Session::reapChannels() {
  std::erase_if(channels_, [](const auto& entry) {
    const auto& c = *entry.second;
    return c.closeSent && c.remoteClosed;
  });
}

void Session::serviceChannels() {
  for (auto& [id, c] : channels_) {
    if (c->closeSent) continue;
    if (c->closeAfterInput) {
      dropInput(*c);
    } else if (c->pump) {
      if (c->pump->PullInput(c->remoteEof)) progress_ = true;
    } else {
      pullInput(*c);
    }
    pushOutput(*c);
    if (c->pump && !c->closeSent) pumpOutput(*c);
    const bool inputOver = c->remoteEof || c->remoteClosed;
    if ((c->remoteClosed || (c->closeAfterInput && inputOver)) && !c->closeSent) finish(*c);
  }
}

void Session::dropInput(Channel& c) {
  if (!c.leftover) return;
  // Data libssh kept back before the drop began: read and forgotten, so the window opens.
  auto lease = util::bufPool().Get();
  auto buf = lease.Bytes();
  while (ssh_channel_poll(c.handle.get(), 0) > 0) {
    if (ssh_channel_read_nonblocking(c.handle.get(), buf.data(), static_cast<uint32_t>(buf.size()),
                                     0) <= 0) {
      break;
    }
  }
  c.leftover = false;
}

void Session::pullInput(Channel& c) {
  if (!c.leftover && !c.remoteEof) return;
  std::size_t room = 0;
  {
    std::lock_guard lock(conn_->mu);
    if (c.state->inputEnded || c.state->closed) return;
    room = ChannelState::kInputBound - std::min(ChannelState::kInputBound, c.state->input.size());
  }
  if (room == 0) return;
  const int available = ssh_channel_poll(c.handle.get(), 0);
  if (available == SSH_EOF || (available == 0 && c.remoteEof)) {
    c.leftover = false;
    std::lock_guard lock(conn_->mu);
    c.state->inputEnded = true;
    c.state->readable.notify_all();
    return;
  }
  if (available <= 0) {
    c.leftover = false;
    return;
  }
  auto lease = util::bufPool().Get();
  auto buf = lease.Bytes();
  const auto want = std::min({room, static_cast<std::size_t>(available), buf.size()});
  const int n =
      ssh_channel_read_nonblocking(c.handle.get(), buf.data(), static_cast<uint32_t>(want), 0);
  if (n <= 0) return;
  progress_ = true;  // there may be more behind it
  std::lock_guard lock(conn_->mu);
  c.state->input.append(buf.data(), static_cast<std::size_t>(n));
  c.state->readable.notify_all();
}

void Session::pushOutput(Channel& c) {
  for (;;) {
    OutItem* front = nullptr;
    OutItem control;
    {
      std::lock_guard lock(conn_->mu);
      auto& out = c.state->output;
      if (out.empty()) return;
      if (out.front().kind == OutItem::Kind::Data || out.front().kind == OutItem::Kind::Stderr) {
        front = &out.front();
      } else {
        control = std::move(out.front());
        out.pop_front();
      }
    }
    if (front == nullptr) {
      auto sent = sendControl(c, control);
      if (control.done) control.done->set_value(std::move(sent));
      if (c.closeSent) return;
      continue;
    }
    const std::size_t room = sendRoom(c);
    if (room == 0) return;
    const std::size_t len = std::min(front->bytes.size() - front->sent, room);
    const char* data = front->bytes.data() + front->sent;
    const int n = front->kind == OutItem::Kind::Stderr
                      ? ssh_channel_write_stderr(c.handle.get(), data, len)
                      : ssh_channel_write(c.handle.get(), data, len);
    if (n < 0) {
      finish(c);
      return;
    }
    {
      std::lock_guard lock(conn_->mu);
      front->sent += static_cast<std::size_t>(n);
      c.state->outputBytes -= static_cast<std::size_t>(n);
      if (front->sent == front->bytes.size()) c.state->output.pop_front();
      if (c.state->outputBytes <= ChannelState::kOutputResume) c.state->writable.notify_all();
    }
    // A short write means the peer's window is full: the rest stays queued for later.
    if (static_cast<std::size_t>(n) < len) return;
  }
}

void Session::pumpOutput(Channel& c) {
  {
    std::lock_guard lock(conn_->mu);
    if (!c.state->output.empty()) {
      c.pump->HoldOutput();
      return;
    }
  }
  switch (c.pump->PushOutput([&] { return sendRoom(c); })) {
    case ProcessPump::Sent::Some:
      progress_ = true;  // there may be more behind it
      return;
    case ProcessPump::Sent::ChannelFailed:
      finish(c);
      return;
    case ProcessPump::Sent::Nothing:
      return;
  }
}

std::size_t Session::sendRoom(Channel& c) {
  // Keep libssh's socket buffer short: the next packet waits until the last one left.
  if ((ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0) return 0;
  const uint32_t window = ssh_channel_window_size(c.handle.get());
  c.windowSeen = std::max(c.windowSeen, window);
  const std::size_t inFlight = c.windowSeen - window;
  if (pacedClient_ && inFlight >= kMaxInFlight) return 0;
  return std::min(kMaxWrite, static_cast<std::size_t>(window));
}

Result<void> Session::sendControl(Channel& c, const OutItem& item) {
  ssh_channel ch = c.handle.get();
  int rc = SSH_ERROR;
  switch (item.kind) {
    case OutItem::Kind::Eof:
      rc = ssh_channel_send_eof(ch);
      break;
    case OutItem::Kind::Close:
      finish(c);
      return {};
    case OutItem::Kind::Request:
      if (item.name == "exit-status") {
        const auto code = wire::DecodeExitStatus(item.bytes);
        if (!code) return util::Fail("malformed exit-status payload");
        rc = ssh_channel_request_send_exit_status(ch, static_cast<int>(*code));
      } else if (item.name == "exit-signal") {
        const auto sig = wire::DecodeExitSignal(item.bytes);
        if (!sig) return util::Fail("malformed exit-signal payload");
        rc = ssh_channel_request_send_exit_signal(ch, sig->name.c_str(), sig->coreDumped ? 1 : 0,
                                                  sig->message.c_str(), sig->language.c_str());
      } else {
        return util::Fail("unsupported channel request " + item.name);
      }
      break;
    default:
      return util::Fail("not a control item");
  }
  if (rc != SSH_OK) return util::Fail(ssh_get_error(session_.get()));
  return {};
}

void Session::finish(Channel& c) {
  if (c.pump) ProcessPump::Orphan(std::move(c.pump), orphans_);
  loop_.Cancel(std::exchange(c.closeTimer, 0));
  std::deque<OutItem> unsent;
  {
    std::lock_guard lock(conn_->mu);
    c.state->closed = true;
    unsent = std::exchange(c.state->output, {});
    c.state->outputBytes = 0;
    // Requests that came before the close are still handed out; their replies then fail.
    conn_->EndQueueLocked(c.state->requests);
    c.state->readable.notify_all();
    c.state->writable.notify_all();
  }
  failAll(unsent);
  c.requests.clear();
  if (!c.closeSent) {
    ssh_channel_close(c.handle.get());
    c.closeSent = true;
  }
}

void Session::endConnection() {
  std::deque<ConnState::Command> commands;
  std::deque<std::unique_ptr<SshNewChannel>> offers;
  std::deque<std::unique_ptr<SshRequest>> globals;
  std::deque<OutItem> unsent;
  {
    std::lock_guard lock(conn_->mu);
    commands = conn_->EndLocked();
    // The offers and global requests nobody took are refused as they go.
    offers = std::exchange(conn_->offers.items, {});
    globals = std::exchange(conn_->globals.items, {});
    conn_->EndQueueLocked(conn_->offers);
    conn_->EndQueueLocked(conn_->globals);
    for (auto& [id, c] : channels_) {
      c->state->closed = true;
      conn_->EndQueueLocked(c->state->requests);
      c->state->readable.notify_all();
      c->state->writable.notify_all();
      for (auto& item : c->state->output) unsent.push_back(std::move(item));
      c->state->output.clear();
      c->state->outputBytes = 0;
    }
  }
  // Outside the lock: these may post commands, which now run at once with no session.
  for (auto& cmd : commands) cmd(nullptr);
  failAll(unsent);
  for (auto& [id, c] : channels_) {
    if (c->pump) ProcessPump::Orphan(std::move(c->pump), orphans_);
    loop_.Cancel(std::exchange(c->closeTimer, 0));
  }
}

}  // namespace taskoro::sshd::transport
