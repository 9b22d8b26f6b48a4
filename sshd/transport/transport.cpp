#include "sshd/transport/transport.hpp"

#include "sshd/transport/login.hpp"

namespace taskoro::sshd::transport {

bool IsEndOfStream(const Error& err) {
  return err.cause() == nullptr && err.message() == kEndOfStream;
}

bool IsLoginTimeExceeded(const Error& err) {
  return err.cause() == nullptr && err.message() == kLoginTimeExceeded;
}

void DiscardRequests(std::shared_ptr<RequestStream> requests) {
  auto& stream = *requests;
  stream.NextThen([requests = std::move(requests)](std::unique_ptr<SshRequest> req) mutable {
    if (!req) return;
    if (req->WantReply()) (void)req->Reply(false, "");
    DiscardRequests(std::move(requests));
  });
}

}  // namespace taskoro::sshd::transport
