#include "sshd/transport/host_key.hpp"

#include <string>

namespace taskoro::sshd::transport {
namespace {

// Passphrases are never asked for: an encrypted key is refused.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

bool isEncryptedPem(std::string_view pem) {
  return pem.find("Proc-Type: 4,ENCRYPTED") != pem.npos ||
         pem.find("BEGIN ENCRYPTED PRIVATE KEY") != pem.npos;
}

// libssh dropped DSA (ssh-dss) in 0.11; OpenSSH clients have refused it by default since 7.0.
bool isDsaPem(std::string_view pem) { return pem.find("BEGIN DSA PRIVATE KEY") != pem.npos; }

}  // namespace

std::string LibsshHostKey::Type() const {
  std::lock_guard lock(mu_);
  const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
  return name != nullptr ? name : "";
}

KeyPtr LibsshHostKey::Copy() const {
  std::lock_guard lock(mu_);
  return KeyPtr(ssh_key_dup(key_.get()));
}

Result<std::shared_ptr<const HostKey>> ParsePrivateKey(std::string_view pem) {
  if (isEncryptedPem(pem)) return util::Fail("encrypted private keys are not supported");
  if (isDsaPem(pem)) {
    return util::Fail("DSA keys are not supported: use an Ed25519, ECDSA or RSA host key");
  }
  const std::string text(pem);  // libssh wants a terminated string
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, nullptr, &key) !=
          SSH_OK ||
      key == nullptr) {
    return util::Fail("not a supported unencrypted private key");
  }
  KeyPtr owned(key);
  if (ssh_key_is_private(owned.get()) == 0) return util::Fail("not a private key");
  return std::make_shared<const LibsshHostKey>(std::move(owned));
}

}  // namespace taskoro::sshd::transport
