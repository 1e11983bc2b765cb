#include "zadazi/send/group_addresses.h"

namespace zadazi::send {

std::expected<std::vector<binary::Jid>, base::DynError> resolve_group_encryption_addresses(
    std::span<const binary::Jid> devices, const PreResolvedAddresses& resolved) {
  std::vector<binary::Jid> out;
  out.reserve(devices.size());
  for (const binary::Jid& device : devices) {
    const auto it = resolved.find(device);
    if (it == resolved.end())
      return std::unexpected(base::make_error("a pre-resolved group encryption address is missing"));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace zadazi::send
