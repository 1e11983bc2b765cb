#include "zadazi/keys/protocol_address.h"

namespace zadazi::keys {

std::optional<ProtocolAddress> status_address_of(const ProtocolAddress& address) {
  const std::string_view name = address.name();
  if (name.ends_with("@hosted") || name.ends_with("@hosted.lid")) return std::nullopt;
  ProtocolAddress status(address.device_id());
  status.assign_status_of(address);
  return status;
}

std::optional<std::string_view> status_address_base(std::string_view name) {
  constexpr std::string_view kSuffix = "_status";
  if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view base = name.substr(0, name.size() - kSuffix.size());
  auto jid = binary::parse_jid(base);
  if (!jid || (jid->server != binary::JidServer::Pn && jid->server != binary::JidServer::Lid)) return std::nullopt;
  return base;
}

}  // namespace zadazi::keys
