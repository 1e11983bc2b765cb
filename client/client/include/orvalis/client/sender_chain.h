// Sender keys of groups: the step that derives one message's key seed from a sender chain and advances the
// chain (the same for encrypting and for decrypting a group message), and the checks that a received
// sender-key distribution carries what a sender chain is built from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zadazi/base/dyn_error.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/libsignal/protocol/provider.h"

namespace orvalis::client {

struct SenderChain {
  std::uint32_t iteration = 0;
  zadazi::crypto::Secret32 chain_key;
};

struct SenderChainStep {
  std::uint32_t iteration = 0;
  zadazi::crypto::Secret32 seed;
};

// seed = HMAC-SHA256(chain key, 0x01), next chain key = HMAC-SHA256(chain key, 0x02); the chain moves on
// by one. A chain at the last iteration, or a failing provider, leaves the chain as it was.
[[nodiscard]] std::expected<SenderChainStep, zadazi::base::DynError> sender_chain_step(
    const zadazi::libsignal::protocol::CryptoProvider& provider, SenderChain& chain);

// "sender-key distribution is missing iteration", "... is missing chain_key", or "... chain_key must be 32
// bytes, got N".
[[nodiscard]] std::expected<void, zadazi::base::DynError> check_sender_key_distribution(
    std::optional<std::uint32_t> iteration, std::optional<std::span<const std::uint8_t>> chain_key);

}  // namespace orvalis::client
