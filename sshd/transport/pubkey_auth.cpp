#include "sshd/transport/pubkey_auth.hpp"

namespace taskoro::sshd::transport {

const Result<SessionPermissions>* PublicKeyAuth::known(const std::string& user,
                                                       const SshPublicKey& key) const {
  for (const auto& r : remembered_) {
    if (r.user == user && r.blob == key.Blob) return &r.result;
  }
  return nullptr;
}

void PublicKeyAuth::Learn(const std::string& user, const SshPublicKey& key,
                          Result<SessionPermissions> result) {
  if (remembered_.size() == kRememberedResults) remembered_.pop_front();
  remembered_.push_back(Remembered{user, key.Blob, std::move(result)});
}

PublicKeyAuth::Verdict PublicKeyAuth::refuse() {
  ++failures_;
  return failures_ >= kMaxFailures ? Verdict::TooManyFailures : Verdict::Refused;
}

PublicKeyAuth::Verdict PublicKeyAuth::OnPublicKey(const std::string& user, const SshPublicKey& key,
                                                  bool verified) {
  began_ = true;
  const auto* known = this->known(user, key);
  if (known == nullptr) return Verdict::LookUp;
  const auto& result = *known;
  if (!result) {
    // Another key would meet the same failing service; the user is told, not refused.
    if (result.error().kind() == util::Error::Kind::Unavailable) return Verdict::Unavailable;
    return refuse();
  }
  if (!verified) return Verdict::KeyAcceptable;
  // Only here, with the signature checked, does a key log the connection in.
  permissions_ = *result;
  user_ = user;
  return Verdict::LoggedIn;
}

PublicKeyAuth::Verdict PublicKeyAuth::OnOtherMethod(bool isNone) {
  began_ = true;
  // Clients start with "none" to learn the methods; that first probe costs nothing.
  if (isNone && failures_ == 0) return Verdict::Refused;
  return refuse();
}

}  // namespace taskoro::sshd::transport
