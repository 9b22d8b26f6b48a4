/*
 * Keeps each shared error as one function-local static matched with SameAs, and drains a request
 * stream by refusing the replies it asks for and re-arming NextThen from its own callback until
 * nullptr arrives.
 */
#include "sshd/transport/transport.hpp"

#include "sshd/transport/login.hpp"

namespace taskoro::sshd::transport {

const Error& ErrLoginTimeExceeded() {
  static const Error err("login time limit exceeded");
  return err;
}

const Error& ErrLoginCut() {
  static const Error err("login cut short by the server's stop");
  return err;
}

const Error& ErrEndOfStream() {
  static const Error err("EOF");
  return err;
}

bool IsEndOfStream(const Error& err) { return err.SameAs(ErrEndOfStream()); }

bool IsLoginTimeExceeded(const Error& err) { return err.SameAs(ErrLoginTimeExceeded()); }

void DiscardRequests(std::shared_ptr<RequestStream> requests) {
  // The reference is taken before the pointer moves into the callback, which then keeps the stream
  // alive while its NextThen is pending.
  auto& stream = *requests;
  stream.NextThen([requests = std::move(requests)](std::unique_ptr<SshRequest> req) mutable {
    if (!req) return;
    if (req->WantReply()) (void)req->Reply(false, "");
    DiscardRequests(std::move(requests));
  });
}

}  // namespace taskoro::sshd::transport
