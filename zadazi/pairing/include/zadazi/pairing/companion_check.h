// Whether a companion device (device number not 0) is vouched for by its account: the account key signs
// the device's identity key, and the device signs back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zadazi/binary/jid.h"

namespace zadazi::pairing {

enum class AdvCheckOutcome : std::uint8_t { Valid, Invalid, AccountKeyUnavailable };

// Which account key a Valid check verified under. A key the message itself carried, with none given,
// proves only that the identity is self-consistent: a self-made identity passes too. Callers that know
// the account's primary identity pass it; the others treat Embedded as first-use trust of that key.
enum class AdvKeySource : std::uint8_t { Given, Embedded };

struct AdvCheck {
  AdvCheckOutcome outcome = AdvCheckOutcome::Invalid;
  AdvKeySource key_source = AdvKeySource::Given;
  std::array<std::uint8_t, 32> account_key{};  // Valid only
};

// Hosted when the device's server is Hosted or HostedLid, or its device number is 99.
[[nodiscard]] bool is_hosted_device(const binary::Jid& device) noexcept;

[[nodiscard]] AdvCheck check_companion_device_identity(std::span<const std::uint8_t> device_identity,
                                                       std::span<const std::uint8_t, 32> device_identity_key,
                                                       const std::optional<std::array<std::uint8_t, 32>>& account_key,
                                                       const binary::Jid& device);
[[nodiscard]] inline AdvCheckOutcome verify_companion_device_identity(
    std::span<const std::uint8_t> device_identity, std::span<const std::uint8_t, 32> device_identity_key,
    const std::optional<std::array<std::uint8_t, 32>>& account_key, const binary::Jid& device) {
  return check_companion_device_identity(device_identity, device_identity_key, account_key, device).outcome;
}

}  // namespace zadazi::pairing
