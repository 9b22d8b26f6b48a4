#include "sshd/handler/publickey/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>

namespace taskoro::sshd::handler::publickey {

std::string fingerprintMD5(std::string_view keyBlob) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // MD5 is what the stored fingerprints use; it identifies a key here, it does not protect one.
  EVP_Digest(keyBlob.data(), keyBlob.size(), digest.data(), &size, EVP_md5(), nullptr);

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace taskoro::sshd::handler::publickey
