#pragma once
// Keys of the session permissions map that a login attaches to its connection. The public key
// handlers write them; the channel request handlers and the request log read them.

namespace taskoro::sshd::handler {

inline constexpr char PermissionsKeySessionID[] = "PermissionsKeySessionID";
inline constexpr char PermissionsKeySpaceKey[] = "PermissionsKeySpaceKey";
inline constexpr char PermissionsKeySpaceID[] = "PermissionsKeySpaceID";
inline constexpr char PermissionsKeyUserID[] = "PermissionsKeyUserID";
inline constexpr char PermissionsKeyRemoteAddr[] = "PermissionsKeyRemoteAddr";

}  // namespace taskoro::sshd::handler
