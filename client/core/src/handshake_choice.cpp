#include "orvalis/core/handshake_choice.h"

namespace orvalis::client {

namespace noise = zadazi::noise;

HandshakeChoice choose_handshake(const HandshakeInputs& in) {
  HandshakeChoice choice;
  if (in.always_full_handshake || !in.paired || in.resume_failure_count != 0 || !in.cached_chain) return choice;
  if (!noise::cert_valid_at(*in.cached_chain, in.now_unix_seconds)) return choice;
  choice.pattern = HandshakePattern::Resume;
  choice.server_static = in.cached_chain->leaf_key;
  return choice;
}

bool clears_cached_chain(const ClientHandshakeError& e, bool resume_attempted, bool fell_back) {
  const noise::HandshakeError* core = e.core_error();
  if (!resume_attempted || fell_back || e.kind() != ClientHandshakeError::Kind::Core || !core) return false;
  using H = noise::HandshakeError::Kind;
  using N = noise::NoiseError::Kind;
  switch (core->kind) {
    case H::ProtoDecode:
    case H::IncompleteResponse:
    case H::CertVerification:
    case H::InvalidLength:
    case H::InvalidKeyLength:
      return true;
    case H::Noise:
      if (!core->noise) return false;
      return core->noise->kind == N::Decrypt || core->noise->kind == N::CiphertextTooShort ||
             core->noise->kind == N::InvalidKeyLength;
    case H::Crypto:
      return false;
  }
  return false;
}

std::optional<noise::VerifiedServerCert> chain_to_store(const std::optional<noise::VerifiedServerCert>& verified,
                                                        bool paired) {
  if (!paired || !verified) return std::nullopt;
  return verified;
}

}  // namespace orvalis::client
