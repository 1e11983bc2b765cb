#include "orvalis/client/handshake_choice.h"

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

std::string ClientHandshakeError::message() const {
  using K = Kind;
  switch (kind) {
    case K::MobileDeviceRequiresProfile:
      return "Mobile-bound devices require an explicitly configured mobile handshake";
    case K::Transport:
      return "Transport error: " + detail;
    case K::Core:
      return "Core handshake error: " + (core ? core->message() : std::string());
    case K::Timeout:
      return "Timed out waiting for handshake response";
    case K::StreamClosed:
      return "Transport event stream closed before handshake completed";
    case K::Disconnected:
      return "Disconnected during handshake";
    case K::UnexpectedEvent:
      return "Unexpected event during handshake: " + detail;
  }
  return "unknown handshake error";
}

bool clears_cached_chain(const ClientHandshakeError& e, bool resume_attempted, bool fell_back) {
  if (!resume_attempted || fell_back || e.kind != ClientHandshakeError::Kind::Core || !e.core) return false;
  using H = noise::HandshakeError::Kind;
  using N = noise::NoiseError::Kind;
  switch (e.core->kind) {
    case H::ProtoDecode:
    case H::IncompleteResponse:
    case H::CertVerification:
    case H::InvalidLength:
    case H::InvalidKeyLength:
      return true;
    case H::Noise:
      if (!e.core->noise) return false;
      return e.core->noise->kind == N::Decrypt || e.core->noise->kind == N::CiphertextTooShort ||
             e.core->noise->kind == N::InvalidKeyLength;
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
