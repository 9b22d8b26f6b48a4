/*
 * Counts connections that have not logged in yet. Admit refuses a connection either by an
 * early-drop chance over the total pending_ or by a cap per source string. Otherwise it hands out
 * a Ticket holding a shared_ptr back to the Admission, and releasing that ticket lowers both
 * counts. Move recounts a ticket under another source, such as one learned later. Every count is
 * guarded by mu_; SourceOf and SourceOfAddress turn an address into the source string.
 */
#include "sshd/server/admission.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <random>

namespace taskoro::sshd::server {
namespace {

std::string ipv4Text(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

// Each call seeds its own engine from random_device, and the mutable lambda keeps that engine's
// state between rolls. roll_ is called only from dropEarly under mu_.
Admission::Roll defaultRoll() {
  return [engine = std::minstd_rand(std::random_device{}())]() mutable {
    return static_cast<int>(std::uniform_int_distribution<int>(0, 99)(engine));
  };
}

}  // namespace

// Any family other than these two, such as AF_UNIX or AF_UNSPEC, gives the empty source, which
// countSourceLocked does not cap.
std::string SourceOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ipv4Text(reinterpret_cast<const sockaddr_in&>(addr).sin_addr);
  }
  if (addr.ss_family != AF_INET6) return {};
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
  // A mapped address ::ffff:a.b.c.d keeps its IPv4 address in the last four bytes, so it counts
  // together with native IPv4 clients.
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {
    in_addr v4{};
    std::memcpy(&v4, in6.s6_addr + 12, sizeof v4);
    return ipv4Text(v4);
  }
  // One /64 is what a single customer line or host usually gets.
  in6_addr prefix{};
  // Keeping the first 8 bytes and zeroing the rest turns 2001:db8:1:2:aa::1 into 2001:db8:1:2::,
  // which is returned as 2001:db8:1:2::/64.
  std::memcpy(prefix.s6_addr, in6.s6_addr, 8);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

std::string SourceOfAddress(std::string_view address) {
  sockaddr_storage addr{};
  std::string host;
  if (address.starts_with('[')) {
    host = address.substr(1, address.find(']') - 1);
  } else {
    host = address.substr(0, address.rfind(':'));
  }
  auto& in = reinterpret_cast<sockaddr_in&>(addr);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
    addr.ss_family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    addr.ss_family = AF_INET6;
  }
  return SourceOf(addr);
}

// Construction goes through shared_ptr because Admit calls shared_from_this. An empty roll falls
// back to the random one.
std::shared_ptr<Admission> Admission::New(const AdmissionLimits& limits, Roll roll) {
  return std::shared_ptr<Admission>(new Admission(limits, roll ? std::move(roll) : defaultRoll()));
}

std::expected<Admission::Ticket, Refusal> Admission::Admit(const std::string& source) {
  std::lock_guard lock(mu_);
  // The drop test sees the count before this connection is added. With Start 10, a connection
  // arriving while 9 are pending is never dropped.
  if (dropEarly(pending_)) return std::unexpected(Refusal{Refusal::Cause::Total, pending_});
  // A refusal leaves pending_ unchanged. Only a ticket that was handed out is undone later, by its
  // release.
  if (auto refused = countSourceLocked(source)) return std::unexpected(*refused);
  ++pending_;
  return Ticket(shared_from_this(), source);
}

// The new source is counted before the old one is forgotten, so moving a ticket to a full source
// it already has is refused. On refusal the old count stays as it was.
std::expected<void, Refusal> Admission::Move(Ticket& ticket, const std::string& source) {
  std::lock_guard lock(mu_);
  if (auto refused = countSourceLocked(source)) return std::unexpected(*refused);
  forgetSourceLocked(ticket.source_);
  ticket.source_ = source;
  return {};
}

std::int64_t Admission::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

// OpenSSH's rule: below Start nothing is dropped, from Full on everything; in between the chance
// rises linearly from Rate percent.
bool Admission::dropEarly(std::int64_t pending) const {
  // With Start 10, Rate 30 and Full 60, pending 35 gives 30 + 70 * 25 / 50 = 65, so rolls 0 to 64
  // drop. Division rounds down. When Full is not above Start, the second test returns before the
  // division is reached.
  if (pending < limits_.Start) return false;
  if (pending >= limits_.Full || limits_.Rate >= 100) return true;
  const auto percent = limits_.Rate + (100 - limits_.Rate) * (pending - limits_.Start) /
                                          (limits_.Full - limits_.Start);
  return roll_() < percent;
}

void Admission::release(const std::string& source) {
  std::lock_guard lock(mu_);
  --pending_;
  forgetSourceLocked(source);
}

std::optional<Refusal> Admission::countSourceLocked(const std::string& source) {
  // An empty source or a cap of 0 skips counting. forgetSourceLocked skips on the same test, so
  // increments and decrements stay paired.
  if (limits_.PerSource <= 0 || source.empty()) return std::nullopt;
  auto& fromSource = perSource_[source];
  if (fromSource >= limits_.PerSource) return Refusal{Refusal::Cause::PerSource, fromSource};
  ++fromSource;
  return std::nullopt;
}

void Admission::forgetSourceLocked(const std::string& source) {
  if (limits_.PerSource <= 0 || source.empty()) return;
  // Entries are erased at zero, so perSource_ holds only sources that still have connections
  // counted.
  if (auto it = perSource_.find(source); it != perSource_.end() && --it->second == 0) {
    perSource_.erase(it);
  }
}

// Releases the place this ticket held before taking over the other one's. The moved-from ticket
// has a null owner_ and releases nothing.
Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    source_ = std::move(other.source_);
  }
  return *this;
}

void Admission::Ticket::Release() {
  // Moving owner_ out first means a second Release, or the destructor after an explicit Release,
  // finds it empty and does nothing.
  if (auto owner = std::move(owner_)) owner->release(source_);
}

}  // namespace taskoro::sshd::server
