#include "sshd/transport/requests.hpp"

#include "sshd/transport/session.hpp"

namespace taskoro::sshd::transport {
namespace {

constexpr const char* kConnectionClosed = "connection closed";
constexpr const char* kAnswered = "already answered";

}  // namespace

RequestImpl::~RequestImpl() {
  if (answered_) return;
  // A client that asked for a reply waits for one; after the channel's close this sends nothing.
  conn_->Post([ch = channelId_, id = requestId_](Session* s) {
    if (s != nullptr) (void)s->ReplyRequest(ch, id, false);
  });
}

Result<void> RequestImpl::Reply(bool ok, std::string_view) {
  if (std::exchange(answered_, true)) return util::Fail(kAnswered);
  auto sent = conn_->Call<void>([ok, ch = channelId_, id = requestId_](Session* s) -> Result<void> {
    if (s == nullptr) return util::Fail(kConnectionClosed);
    return s->ReplyRequest(ch, id, ok);
  });
  if (!sent && !wantReply_) return {};  // nothing had to be sent
  return sent;
}

GlobalRequestImpl::~GlobalRequestImpl() {
  if (answered_) return;
  conn_->Post([id = id_](Session* s) {
    if (s != nullptr) (void)s->ReplyGlobal(id, false);
  });
}

Result<void> GlobalRequestImpl::Reply(bool ok, std::string_view) {
  if (std::exchange(answered_, true)) return util::Fail(kAnswered);
  return conn_->Call<void>([ok, id = id_](Session* s) -> Result<void> {
    if (s == nullptr) return util::Fail(kConnectionClosed);
    return s->ReplyGlobal(id, ok);
  });
}

NewChannelImpl::~NewChannelImpl() {
  if (answered_) return;
  conn_->Post([id = offerId_](Session* s) {
    if (s != nullptr) (void)s->RejectChannel(id);
  });
}

Result<AcceptedChannel> NewChannelImpl::Accept() {
  if (std::exchange(answered_, true)) return util::Fail(kAnswered);
  return conn_->Call<AcceptedChannel>([id = offerId_](Session* s) -> Result<AcceptedChannel> {
    if (s == nullptr) return util::Fail(kConnectionClosed);
    return s->AcceptChannel(id);
  });
}

// libssh refuses every channel with reason 1 (administratively prohibited) and no text; it
// offers no way to send another reason or message.
Result<void> NewChannelImpl::Reject(RejectionReason, std::string_view) {
  if (std::exchange(answered_, true)) return util::Fail(kAnswered);
  return conn_->Call<void>([id = offerId_](Session* s) -> Result<void> {
    if (s == nullptr) return util::Fail(kConnectionClosed);
    return s->RejectChannel(id);
  });
}

}  // namespace taskoro::sshd::transport
