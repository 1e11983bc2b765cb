#include "zadazi/keys/protocol_address.h"

namespace zadazi::keys {

std::optional<ProtocolAddress> status_address_of(const ProtocolAddress& address) {
  const std::string_view name = address.name();
  if (name.ends_with("@hosted") || name.ends_with("@hosted.lid")) return std::nullopt;
  ProtocolAddress status(address.device_id());
  status.assign_status_of(address);
  return status;
}

}  // namespace zadazi::keys
