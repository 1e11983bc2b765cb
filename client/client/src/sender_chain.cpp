#include "orvalis/client/sender_chain.h"

#include <array>
#include <limits>

namespace orvalis::client {

namespace {

using zadazi::base::make_error;
using zadazi::libsignal::protocol::CryptoProvider;

bool chain_hmac(const CryptoProvider& provider, const zadazi::crypto::Secret32& key, std::uint8_t label,
                zadazi::crypto::Secret32& out) {
  const std::array<std::uint8_t, 1> message{label};
  const std::array<zadazi::crypto::ByteView, 1> parts{message};
  return provider.hmac_sha256(key.view(), parts, out.span()) == CryptoProvider::kHmacOk;
}

}  // namespace

std::expected<SenderChainStep, zadazi::base::DynError> sender_chain_step(const CryptoProvider& provider,
                                                                         SenderChain& chain) {
  if (chain.iteration == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(make_error("sender chain cannot advance past its last iteration"));
  SenderChainStep step;
  step.iteration = chain.iteration;
  if (!chain_hmac(provider, chain.chain_key, 0x01, step.seed))
    return std::unexpected(make_error("sender chain message key derivation failed"));
  zadazi::crypto::Secret32 next;
  if (!chain_hmac(provider, chain.chain_key, 0x02, next))
    return std::unexpected(make_error("sender chain key derivation failed"));
  chain.chain_key = std::move(next);
  ++chain.iteration;
  return step;
}

std::expected<void, zadazi::base::DynError> check_sender_key_distribution(
    std::optional<std::uint32_t> iteration, std::optional<std::span<const std::uint8_t>> chain_key) {
  if (!iteration) return std::unexpected(make_error("sender-key distribution is missing iteration"));
  if (!chain_key) return std::unexpected(make_error("sender-key distribution is missing chain_key"));
  if (chain_key->size() != 32)
    return std::unexpected(make_error("sender-key distribution chain_key must be 32 bytes, got {}", chain_key->size()));
  return {};
}

}  // namespace orvalis::client
