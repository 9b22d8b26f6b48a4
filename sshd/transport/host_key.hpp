#pragma once
// The host key as libssh holds it. Every connection gets its own copy, since libssh takes
// ownership of the key it is given.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sshd/transport/handles.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class LibsshHostKey final : public HostKey {
 public:
  explicit LibsshHostKey(KeyPtr key) : key_(std::move(key)) {}
  std::string Type() const override;
  // A private copy for one connection; nullptr when libssh cannot copy it.
  KeyPtr Copy() const;

 private:
  mutable std::mutex mu_;  // libssh makes no promise about copying one key from many threads
  KeyPtr key_;
};

// Parses a private key file's content (PKCS #1, PKCS #8, SEC 1 or OpenSSH format). Encrypted
// keys and DSA keys are refused.
Result<std::shared_ptr<const HostKey>> ParsePrivateKey(std::string_view pem);

}  // namespace taskoro::sshd::transport
