#pragma once
// The event loop's side of an established connection: only the loop that owns it calls libssh
// for the session. The loop takes a turn whenever the socket or a child's pipe is ready or a
// handler queued work: a turn runs queued commands, hands new messages on as offers and
// requests, moves channel data between libssh and the shared buffers or a child's pipes, and
// releases channels both sides have closed.

#include <libssh/callbacks.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sshd/transport/conn_state.hpp"
#include "sshd/transport/handles.hpp"
#include "sshd/transport/messages.hpp"
#include "sshd/transport/process_pump.hpp"

namespace taskoro::sshd::transport {

class Session {
 public:
  // `kick` asks the loop for another turn soon.
  // `orphans` takes the pumps whose channel ends before their child.
  Session(SessionPtr session, std::shared_ptr<ConnState> conn, AcceptedEnv acceptEnv,
          runtime::EventLoop& loop, Orphanage& orphans, std::function<void()> kick);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves what is ready now; `socketReady`: the socket was reported ready. Returns false once
  // the connection has ended; every stream has ended then.
  bool Turn(bool socketReady);
  // Whether libssh holds output that waits for the socket to take it.
  bool WantsWrite() const;
  // The socket; -1 once libssh has closed it.
  int Fd() const { return ssh_get_fd(session_.get()); }

  // Commands from handler threads.
  Result<AcceptedChannel> AcceptChannel(std::uint64_t offerId);
  Result<void> RejectChannel(std::uint64_t offerId);
  Result<void> ReplyRequest(std::uint64_t channelId, std::uint64_t requestId, bool ok);
  Result<void> ReplyGlobal(std::uint64_t id, bool ok);
  void StartPump(std::uint64_t channelId, ProcessPipes pipes, ProcessPump::Done done);
  void CloseAfterInput(std::uint64_t channelId, std::chrono::milliseconds grace);

 private:
  struct Channel {
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    // libssh keeps a channel freed while open until the peer's close arrives: it must not
    // call back into this entry after it is gone.
    ~Channel() {
      if (handle) ssh_remove_channel_callbacks(handle.get(), &callbacks);
    }

    Session* owner = nullptr;
    std::uint64_t id = 0;
    ChannelPtr handle;
    std::shared_ptr<ChannelState> state;
    ssh_channel_callbacks_struct callbacks{};
    std::map<std::uint64_t, MessagePtr> requests;  // unanswered, by request id
    std::map<std::string, std::string> env;        // accepted "env" requests, the latest value
    bool leftover = false;  // libssh holds client data that did not fit into `input`
    bool remoteEof = false;
    bool remoteClosed = false;
    bool closeSent = false;
    bool closeAfterInput = false;  // closes at the client's end of data; its data is dropped
    runtime::EventLoop::Id closeTimer = 0;
    std::uint32_t windowSeen = 0;       // the largest window the client granted
    std::unique_ptr<ProcessPump> pump;  // a child's pipes joined to the channel
  };

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                    void* userdata) noexcept;
  static void onEof(ssh_session, ssh_channel, void* userdata) noexcept;
  static void onClose(ssh_session, ssh_channel, void* userdata) noexcept;

  bool over();
  void runCommands();
  void drainMessages();
  void dispatch(MessagePtr msg);
  // Keeps and answers an "env" request that the server accepts; false for any other request.
  bool takeEnv(Channel& c, ssh_message m, const RequestInfo& info);
  std::size_t unanswered() const;
  void reapChannels();
  void serviceChannels();
  void pullInput(Channel& c);
  void dropInput(Channel& c);
  void pushOutput(Channel& c);
  void pumpOutput(Channel& c);
  // How much data the channel may send now: nothing while libssh's socket buffer still holds
  // data, at most one write's worth, within the window and the bound of data in flight.
  std::size_t sendRoom(Channel& c);
  Result<void> sendControl(Channel& c, const OutItem& item);
  // The channel is closed, by either side: no more traffic, and our close goes out. A child
  // still running is left to finish on its own.
  void finish(Channel& c);
  void endConnection();
  Channel* find(ssh_channel handle);

  SessionPtr session_;
  EventPtr event_;  // the session's socket alone, for libssh to serve it without waiting
  runtime::EventLoop& loop_;
  Orphanage& orphans_;
  std::function<void()> kick_;
  std::shared_ptr<ConnState> conn_;
  const AcceptedEnv acceptEnv_;
  std::map<std::uint64_t, std::unique_ptr<Channel>> channels_;
  std::map<std::uint64_t, MessagePtr> offers_;
  std::map<std::uint64_t, MessagePtr> globals_;
  std::uint64_t nextId_ = 1;
  const bool pacedClient_;  // an OpenSSH client: data in flight is kept short
  bool progress_ = false;   // something arrived during this turn: look again before waiting
  bool ended_ = false;
};

}  // namespace taskoro::sshd::transport
