#pragma once
// Reads the PROXY header off a connected socket, leaving every byte after it unread.

#include <chrono>

#include "shared/util/error.hpp"
#include "sshd/proxyproto/header.hpp"

namespace taskoro::sshd::proxyproto {

// Reads the header at the start of the blocking socket `fd` by exactly the bytes it consists
// of (TLVs read and dropped), giving up at `deadline`, at the end of the stream or at anything
// that is not a valid header.
util::Result<Header> ReadHeader(int fd, std::chrono::steady_clock::time_point deadline);

// Whether ReadHeader failed because the peer went away before sending a byte or with a reset:
// what a balancer's health check does that only connects, or ends with a reset.
bool IsPeerGone(const util::Error& err);

}  // namespace taskoro::sshd::proxyproto
