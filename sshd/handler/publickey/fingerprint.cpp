#include "sshd/handler/publickey/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>

#include "shared/util/hex.hpp"

namespace taskoro::sshd::handler::publickey {

std::string fingerprintMD5(std::string_view keyBlob) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // MD5 is what the stored fingerprints use; it identifies a key here, it does not protect one.
  EVP_Digest(keyBlob.data(), keyBlob.size(), digest.data(), &size, EVP_md5(), nullptr);
  return util::HexString({reinterpret_cast<const char*>(digest.data()), size}, ":");
}

}  // namespace taskoro::sshd::handler::publickey
