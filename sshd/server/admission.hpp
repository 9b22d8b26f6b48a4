#pragma once
// Admission of connections that have not logged in yet: a random early drop over all of them
// (OpenSSH's MaxStartups) and a cap per source, an IPv4 address or an IPv6 /64. The caller
// names the source, so that a connection can be judged again by an address learned later.

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace taskoro::sshd::server {

// The source a connection is counted under: "192.0.2.7" or "2001:db8:1:2::/64" (an IPv4 address
// mapped into IPv6 counts as IPv4); empty for an address without one, such as a Unix socket's.
std::string SourceOf(const sockaddr_storage& addr);
// The same for an address as text, "192.0.2.7:5000" or "[2001:db8::1]:5000" (or without the
// port); empty when it is none of these.
std::string SourceOfAddress(std::string_view address);

struct AdmissionLimits {
  std::int64_t Start = 0;  // from this many connections not logged in on, drops begin
  std::int64_t Rate = 0;   // percent dropped at Start, rising to 100 at Full
  std::int64_t Full = 0;
  std::int64_t PerSource = 0;  // 0: no cap per source
};

// Why a connection was not admitted, and how many were logging in then.
struct Refusal {
  enum class Cause { Total, PerSource } Why;
  std::int64_t Count;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // A number from 0 to 99, uniformly at random.
  using Roll = std::function<int()>;

  // The place a connection holds until it has logged in or ended; moving it moves the place.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { Release(); }
    void Release();

   private:
    friend class Admission;
    Ticket(std::shared_ptr<Admission> owner, std::string source)
        : owner_(std::move(owner)), source_(std::move(source)) {}
    std::shared_ptr<Admission> owner_;
    std::string source_;
  };

  static std::shared_ptr<Admission> New(const AdmissionLimits& limits, Roll roll = {});

  // Counts a new connection from `source` (see SourceOf), or tells why it is dropped.
  std::expected<Ticket, Refusal> Admit(const std::string& source);
  // Counts the connection of `ticket` under `source` from now on (it is counted in the total
  // already), or tells why it is dropped; the ticket then keeps its old place until released.
  std::expected<void, Refusal> Move(Ticket& ticket, const std::string& source);
  // Connections not logged in yet, in all.
  std::int64_t Pending() const;

 private:
  Admission(const AdmissionLimits& limits, Roll roll) : limits_(limits), roll_(std::move(roll)) {}
  bool dropEarly(std::int64_t pending) const;
  void release(const std::string& source);
  // One connection more counted under `source`, or why the cap refuses it.
  std::optional<Refusal> countSourceLocked(const std::string& source);
  // One connection fewer counted under `source`.
  void forgetSourceLocked(const std::string& source);

  const AdmissionLimits limits_;
  const Roll roll_;
  mutable std::mutex mu_;
  std::int64_t pending_ = 0;
  std::unordered_map<std::string, std::int64_t> perSource_;  // sources with at least one
};

}  // namespace taskoro::sshd::server
