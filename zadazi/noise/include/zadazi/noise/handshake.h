// The client side of the chat connection's Noise handshakes: XX (full), IK (resumed with a cached
// server key) and XXfallback (the service refused the IK hello), over Curve25519, AES-256-GCM and
// SHA-256. Each state is used once, in calling order; private keys are wiped when a state ends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zadazi/noise/cert_chain.h"
#include "zadazi/noise/cipher.h"
#include "zadazi/noise/curve.h"
#include "zadazi/noise/errors.h"
#include "zadazi/noise/symmetric_state.h"

namespace zadazi::noise {

inline constexpr char kXxProtocol[] = "Noise_XX_25519_AESGCM_SHA256";
inline constexpr char kIkProtocol[] = "Noise_IK_25519_AESGCM_SHA256";
inline constexpr char kXxFallbackProtocol[] = "Noise_XXfallback_25519_AESGCM_SHA256";

struct HandshakeOutcome {
  std::optional<VerifiedServerCert> server_cert;  // none when signatures were skipped
  GcmCipher write;                                // client to service
  GcmCipher read;                                 // service to client
};

struct IkFallback {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> reply;
  KeyPair e;
  KeyPair s;
};

struct IkComplete {
  GcmCipher write;
  GcmCipher read;
};

class XxHandshake {
 public:
  // ephemeral: fixed key pair for tests; a fresh one is generated otherwise.
  [[nodiscard]] static XxHandshake create(const KeyPair& s, std::vector<uint8_t> payload,
                                          std::span<const uint8_t> prologue, CertTrust trust,
                                          std::optional<KeyPair> ephemeral = std::nullopt);
  [[nodiscard]] std::vector<uint8_t> write_client_hello();
  // Processes the server hello; returns the encoded client finish message.
  [[nodiscard]] std::expected<std::vector<uint8_t>, HandshakeError> read_server_hello(std::span<const uint8_t> reply);
  [[nodiscard]] std::expected<HandshakeOutcome, HandshakeError> finish() &&;
  [[nodiscard]] const SymmetricState& state() const { return state_; }
  ~XxHandshake();
  XxHandshake(XxHandshake&&) = default;

 private:
  friend class XxFallbackHandshake;
  XxHandshake(SymmetricState st, KeyPair e, KeyPair s, std::vector<uint8_t> payload, CertTrust trust);
  SymmetricState state_;
  KeyPair e_;
  KeyPair s_;
  std::vector<uint8_t> payload_;
  CertTrust trust_;
  std::optional<CertResult> cert_;
};

class IkHandshake {
 public:
  [[nodiscard]] static IkHandshake create(const KeyPair& s, std::span<const uint8_t, 32> server_static,
                                          std::vector<uint8_t> payload, std::span<const uint8_t> prologue,
                                          std::optional<KeyPair> ephemeral = std::nullopt);
  [[nodiscard]] std::expected<std::vector<uint8_t>, HandshakeError> write_client_hello();
  [[nodiscard]] std::expected<std::variant<IkComplete, IkFallback>, HandshakeError> read_server_hello(
      std::span<const uint8_t> reply) &&;
  [[nodiscard]] const SymmetricState& state() const { return state_; }
  ~IkHandshake();
  IkHandshake(IkHandshake&&) = default;

 private:
  IkHandshake(SymmetricState st, KeyPair e, KeyPair s, std::array<uint8_t, 32> rs, std::vector<uint8_t> payload);
  SymmetricState state_;
  KeyPair e_;
  KeyPair s_;
  std::array<uint8_t, 32> rs_;
  std::vector<uint8_t> payload_;
};

class XxFallbackHandshake {
 public:
  [[nodiscard]] static XxFallbackHandshake create(IkFallback fallback, std::span<const uint8_t> prologue,
                                                  CertTrust trust);
  [[nodiscard]] std::expected<std::vector<uint8_t>, HandshakeError> read_server_hello();
  [[nodiscard]] std::expected<HandshakeOutcome, HandshakeError> finish() &&;
  [[nodiscard]] const SymmetricState& state() const { return inner_.state(); }

 private:
  XxFallbackHandshake(XxHandshake inner, std::vector<uint8_t> reply);
  XxHandshake inner_;
  std::vector<uint8_t> reply_;
};

}  // namespace zadazi::noise
