/*
 * Turns libssh's parsed messages back into the request names and raw payloads that handlers see.
 * Each Describe function switches on the message subtype to pick a name, then rebuilds the payload
 * from libssh's getters with the wire helpers, field by field. A public key is exported as base64,
 * decoded back into its binary blob, and typed from that blob.
 */
#include "sshd/transport/messages.hpp"

#include "sshd/transport/wire.hpp"

// libssh 0.10 marks the getters for public keys and terminal requests deprecated, with no
// replacement for a server that takes messages itself; they are used here and nowhere else.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace taskoro::sshd::transport {
namespace {

// libssh getters may return null; turning that into an empty string keeps std::string from being
// built from a null pointer, and the field still encodes as an empty wire string.
std::string text(const char* s) { return s != nullptr ? s : ""; }

// The getters return int, and the value is cast to the unsigned 32-bit field that the wire format
// uses.
std::string u32(int v) { return wire::Uint32(static_cast<std::uint32_t>(v)); }

}  // namespace

std::string ChannelOpenType(ssh_message msg) {
  // Only these five subtypes get a name; every other subtype maps to "unknown".
  switch (ssh_message_subtype(msg)) {
    case SSH_CHANNEL_SESSION:
      return "session";
    case SSH_CHANNEL_DIRECT_TCPIP:
      return "direct-tcpip";
    case SSH_CHANNEL_FORWARDED_TCPIP:
      return "forwarded-tcpip";
    case SSH_CHANNEL_X11:
      return "x11";
    case SSH_CHANNEL_AUTH_AGENT:
      return "auth-agent@openssh.com";
    default:
      return "unknown";
  }
}

RequestInfo DescribeChannelRequest(ssh_message msg) {
  RequestInfo info;
  // Shell and unknown requests keep an empty payload, because no case below fills one for them.
  switch (ssh_message_subtype(msg)) {
    case SSH_CHANNEL_REQUEST_EXEC:
      info.type = "exec";
      info.payload = wire::String(text(ssh_message_channel_request_command(msg)));
      break;
    case SSH_CHANNEL_REQUEST_SHELL:
      info.type = "shell";
      break;
    case SSH_CHANNEL_REQUEST_PTY:
      info.type = "pty-req";
      // The terminal modes are not exposed; they go out empty.
      info.payload = wire::String(text(ssh_message_channel_request_pty_term(msg))) +
                     u32(ssh_message_channel_request_pty_width(msg)) +
                     u32(ssh_message_channel_request_pty_height(msg)) +
                     u32(ssh_message_channel_request_pty_pxwidth(msg)) +
                     u32(ssh_message_channel_request_pty_pxheight(msg)) + wire::String("");
      break;
    case SSH_CHANNEL_REQUEST_ENV:
      info.type = "env";
      info.payload = wire::String(text(ssh_message_channel_request_env_name(msg))) +
                     wire::String(text(ssh_message_channel_request_env_value(msg)));
      break;
    case SSH_CHANNEL_REQUEST_SUBSYSTEM:
      info.type = "subsystem";
      info.payload = wire::String(text(ssh_message_channel_request_subsystem(msg)));
      break;
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      info.type = "window-change";
      info.payload = u32(ssh_message_channel_request_pty_width(msg)) +
                     u32(ssh_message_channel_request_pty_height(msg)) +
                     u32(ssh_message_channel_request_pty_pxwidth(msg)) +
                     u32(ssh_message_channel_request_pty_pxheight(msg));
      break;
    case SSH_CHANNEL_REQUEST_X11:
      info.type = "x11-req";
      // The single-connection flag becomes one byte, 1 or 0, placed ahead of the protocol, the
      // cookie and the screen number.
      info.payload = std::string(1, ssh_message_channel_request_x11_single_connection(msg) != 0) +
                     wire::String(text(ssh_message_channel_request_x11_auth_protocol(msg))) +
                     wire::String(text(ssh_message_channel_request_x11_auth_cookie(msg))) +
                     u32(ssh_message_channel_request_x11_screen_number(msg));
      break;
    default:
      info.type = "unknown";
      break;
  }
  // Whether a reply is wanted is decided from the type name by the wire helper, not read from the
  // message.
  info.wantReply = wire::ChannelRequestWantsReply(info.type);
  return info;
}

RequestInfo DescribeGlobalRequest(ssh_message msg) {
  RequestInfo info;
  switch (ssh_message_subtype(msg)) {
    case SSH_GLOBAL_REQUEST_TCPIP_FORWARD:
      info.type = "tcpip-forward";
      break;
    case SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD:
      info.type = "cancel-tcpip-forward";
      break;
    case SSH_GLOBAL_REQUEST_KEEPALIVE:
      info.type = "keepalive@openssh.com";
      break;
    default:
      info.type = "unknown";
      break;
  }
  // Only "tcpip-forward" and "cancel-tcpip-forward" end with this suffix, so keepalive and unknown
  // requests return with an empty payload and wantReply false.
  if (!info.type.ends_with("tcpip-forward")) return info;
  info.payload = wire::String(text(ssh_message_global_request_address(msg))) +
                 u32(ssh_message_global_request_port(msg));
  // Both forwarding requests are marked as wanting a reply, whatever the message says.
  info.wantReply = true;
  return info;
}

std::optional<PublicKeyRequest> DescribePublicKeyRequest(ssh_message msg) {
  ssh_key key = ssh_message_auth_pubkey(msg);
  if (key == nullptr) return std::nullopt;
  // libssh 0.10 exports a public key's wire encoding only as base64.
  char* b64 = nullptr;
  // A failed export or a null result gives nullopt, as does base64 that fails to decode.
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  auto blob = wire::Base64Decode(b64);
  // The exported string is freed before the decode result is checked, so it is released on both
  // outcomes.
  ssh_string_free_char(b64);
  if (!blob) return std::nullopt;
  PublicKeyRequest req;
  req.user = text(ssh_message_auth_user(msg));
  req.key.Blob = std::move(*blob);
  // The type comes from the name inside the blob when the helper finds one, otherwise from
  // libssh's name for the key type.
  req.key.Type =
      wire::KeyTypeOfBlob(req.key.Blob).value_or(text(ssh_key_type_to_char(ssh_key_type(key))));
  // Only a signature that libssh found valid counts; a request with no signature, or a rejected
  // one, gives false.
  req.verified = ssh_message_auth_publickey_state(msg) == SSH_PUBLICKEY_STATE_VALID;
  return req;
}

}  // namespace taskoro::sshd::transport
