// Check of the service's two-level certificate chain: structure, serials, the leaf naming the static
// key decrypted in the handshake, both validity periods against the caller's clock, and both XEdDSA
// signatures. Skipping the signature checks is possible only through a test-only library.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "zadazi/noise/errors.h"

namespace zadazi::noise {

namespace testing {
struct SignatureSkipAccess;  // defined only in the test-support library
}

class SignatureChecks {
 public:
  static constexpr SignatureChecks verify() { return SignatureChecks(false); }
  [[nodiscard]] constexpr bool skipped() const { return skip_; }

 private:
  friend struct testing::SignatureSkipAccess;
  constexpr explicit SignatureChecks(bool skip) : skip_(skip) {}
  bool skip_;
};

// XEdDSA verification of message under a Curve25519 public key.
using XeddsaVerifier = bool (*)(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                                std::span<const uint8_t, 64> signature);

// XEdDSA verification by the Signal engine's curve code.
[[nodiscard]] bool xeddsa_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                                 std::span<const uint8_t, 64> signature);

// Serial of the service's root key, which every intermediate names as its issuer. Not known here: set
// the real value in this one place.
inline constexpr uint32_t kServiceRootSerial = 0;

struct CertTrust {
  // The instant is required: a default of 0 would refuse every real chain.
  explicit CertTrust(uint64_t now) : now_unix_seconds(now) {}

  std::array<uint8_t, 32> root_key{};
  uint32_t root_serial = 0;
  XeddsaVerifier verifier = &xeddsa_verify;  // null: every signature fails
  uint64_t now_unix_seconds;                 // both certificates must be valid at this instant
  SignatureChecks checks = SignatureChecks::verify();

  // The service's root key and serial, checked at now_unix_seconds.
  [[nodiscard]] static CertTrust service(uint64_t now_unix_seconds);
};

struct VerifiedServerCert {
  std::array<uint8_t, 32> intermediate_key{};
  std::array<uint8_t, 32> leaf_key{};
  uint64_t intermediate_not_before = 0;
  uint64_t intermediate_not_after = 0;
  uint64_t leaf_not_before = 0;
  uint64_t leaf_not_after = 0;
  friend bool operator==(const VerifiedServerCert&, const VerifiedServerCert&) = default;
};

struct SignaturesSkipped {
  friend bool operator==(const SignaturesSkipped&, const SignaturesSkipped&) = default;
};

using CertResult = std::variant<VerifiedServerCert, SignaturesSkipped>;

[[nodiscard]] std::expected<CertResult, HandshakeError> verify_cert_chain(std::span<const uint8_t> chain,
                                                                          std::span<const uint8_t> server_static_key,
                                                                          const CertTrust& trust);

[[nodiscard]] std::expected<void, HandshakeError> verify_cert_signature(
    std::span<const uint8_t, 32> public_key, std::span<const uint8_t> details,
    std::optional<std::span<const uint8_t>> signature, const char* label, const CertTrust& trust);

// The IK resumption rule: both cached certificates valid at now (not_before <= now < not_after).
[[nodiscard]] bool cert_valid_at(const VerifiedServerCert& cert, uint64_t now_unix_seconds);

}  // namespace zadazi::noise
