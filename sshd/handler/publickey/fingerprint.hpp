#pragma once
// The key fingerprint under which the service stores a user's public keys.

#include <string>
#include <string_view>

namespace taskoro::sshd::handler::publickey {

// MD5 fingerprint of RFC 4716 section 4 over a key's wire encoding: the 16 digest bytes in
// lower-case hexadecimal joined by ":" ("c1:b1:...:2f", 47 characters).
std::string fingerprintMD5(std::string_view keyBlob);

}  // namespace taskoro::sshd::handler::publickey
