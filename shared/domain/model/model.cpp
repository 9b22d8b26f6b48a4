/*
 * Tests an allow-list entry by parsing its address and mask as a network and checking the client
 * address against it.
 */
#include "shared/domain/model/model.hpp"

#include "shared/util/cidr.hpp"

namespace taskoro::model {

bool RemoteAddress::Contains(const std::string& ipAddress) const {
  const auto network = util::Cidr::FromAddressAndMask(IpAddress, Mask);
  return network && network->Contains(std::string_view(ipAddress));
}

}  // namespace taskoro::model
