// The key bundle a device puts into its retry receipt (<registration>, and <keys> with its identity, a
// one-time pre-key, a signed pre-key and, for a companion, its signed device identity), read and checked in
// the order the service's rules give. Verifying the device identity against the account and building the
// session are the client's steps after this one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/prekeys/prekey_fetch.h"

namespace zadazi::send {

struct RetryKeyBundle {
  std::uint32_t registration_id = 0;
  std::array<std::uint8_t, 32> identity{};
  std::optional<prekeys::PreKeyPublic> one_time;  // absent only from a bot's primary device
  prekeys::SignedPreKeyPublic signed_pre_key;
  std::optional<std::vector<std::uint8_t>> device_identity;  // a companion's ADVSignedDeviceIdentity
};

// 1 to 4 bytes, big-endian, right-aligned; none when missing, empty, longer, not bytes or 0.
[[nodiscard]] std::optional<std::uint32_t> read_registration_id(const binary::Node* registration);

// None when the receipt carries no <keys> (the existing session stays). Errors: "regular retry key bundle
// missing one-time prekey", "Invalid registration ID in retry receipt", "Missing identity key in retry
// receipt", "invalid Curve25519 key encoding", "retry companion key bundle omits device identity", "Missing
// signed prekey in retry receipt", and the pre-key readers' own.
[[nodiscard]] std::expected<std::optional<RetryKeyBundle>, base::DynError> read_retry_key_bundle(
    const binary::Node& receipt, const binary::Jid& requester, bool requester_is_bot_primary);

}  // namespace zadazi::send
