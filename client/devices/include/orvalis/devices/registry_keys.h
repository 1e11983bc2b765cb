// The keys a user's device list is stored under: the LID user when the mapping is known, else the user as
// given, with the phone-number user as the second key; and the device addresses a stored list stands for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalis/store/protocol_backend.h"
#include "zadazi/binary/jid.h"
#include "zadazi/runtime/runtime.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::devices {

using zadazi::store::LearningSource;
using zadazi::store::LidPnCache;
using zadazi::store::LidPnEntry;

struct RegistryKeys {
  enum class Kind : std::uint8_t { FromLid, FromPn, Unmapped };
  Kind kind = Kind::Unmapped;
  std::string primary;                   // the LID user, or the user as given when unmapped
  std::optional<std::string> secondary;  // the phone-number user

  friend bool operator==(const RegistryKeys&, const RegistryKeys&) = default;
};

// Both directions, LID first.
zadazi::runtime::Task<RegistryKeys> registry_keys_for_user(LidPnCache& cache, std::string user);
// The address's server picks the direction: LID asks for a phone number, phone user for a LID, any other
// server both.
zadazi::runtime::Task<RegistryKeys> registry_keys_for_jid(LidPnCache& cache, zadazi::binary::Jid jid);
// [primary] or [primary, phone-number key].
zadazi::runtime::Task<std::vector<std::string>> registry_key_strings(LidPnCache& cache, std::string user);

// One address per device; on the user servers a hosted device moves to the hosted server of its kind.
[[nodiscard]] std::vector<zadazi::binary::Jid> device_jids_for_user(const zadazi::binary::Jid& user,
                                                                    std::span<const store::DeviceInfo> devices);

}  // namespace orvalis::devices
