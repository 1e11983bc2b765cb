// Phone-number pairing, the part that is data and cryptography: the eight-character code, the checks on the
// number and on a code the user chose, the ephemeral keys wrapped under a key derived from the code, the key
// bundle returned to the phone and the ADV secret that later authenticates pair-success.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/base/error.h"
#include "zadazi/crypto/errors.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::pairing {

// Not Crockford's alphabet (it has L and lacks 0), although the code error calls it that.
inline constexpr std::string_view kPairCodeAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
inline constexpr std::uint32_t kPairCodeIterations = 131072;  // part of the format, both sides use it
inline constexpr std::size_t kWrappedKeySize = 80;            // salt 32, counter block 16, key 32
inline constexpr std::size_t kWrappedBundleSize = 156;        // salt 32, nonce 12, ciphertext 96 + tag 16

class PairCodeError {
 public:
  enum class Kind : std::uint8_t {
    PhoneNumberRequired,
    PhoneNumberTooShort,
    PhoneNumberNotInternational,
    InvalidCustomCode,
    CodeAlreadyOutstanding,
    InvalidWrappedData,
    InvalidPrimaryEphemeralKey,
    InvalidPrimaryIdentityKey,
    EphemeralKeyAgreement,
    IdentityKeyAgreement,
    AdvSecretKeyDerivation,
    BundleKeyDerivation,
    BundleAead,
    NotWaiting,
    MissingPairingRef,
    Cancelled,
  };

  constexpr PairCodeError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit for the kinds without fields
  static PairCodeError code_already_outstanding(std::chrono::nanoseconds remaining) noexcept;
  static PairCodeError invalid_wrapped_data(std::size_t expected, std::size_t got) noexcept;
  static PairCodeError invalid_primary_ephemeral_key(crypto::CurveError cause) noexcept;
  static PairCodeError invalid_primary_identity_key(crypto::CurveError cause) noexcept;
  static PairCodeError ephemeral_key_agreement(crypto::CurveError cause) noexcept;
  static PairCodeError identity_key_agreement(crypto::CurveError cause) noexcept;
  static PairCodeError bundle_aead(crypto::CryptoError cause) noexcept;

  Kind kind() const noexcept { return kind_; }
  std::chrono::nanoseconds remaining() const noexcept { return remaining_; }
  std::size_t expected() const noexcept { return expected_; }
  std::size_t got() const noexcept { return got_; }

  std::string message() const;
  // The variant with its fields and causes, e.g. InvalidWrappedData { expected: 80, got: 79 }.
  std::string debug_string() const;
  // The curve or cipher error of the kinds that carry one; their messages do not show it.
  base::ErrorRef source() const noexcept;
  friend bool operator==(const PairCodeError&, const PairCodeError&) = default;

 private:
  static PairCodeError with_curve(Kind kind, crypto::CurveError cause) noexcept;
  Kind kind_;
  std::chrono::nanoseconds remaining_{0};
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
  crypto::CurveError curve_ = crypto::CurveError::Crypto;
  crypto::CryptoError cipher_ = crypto::CryptoError::BackendFailed;
};

std::string_view kind_name(PairCodeError::Kind kind) noexcept;
// A duration as "179.5s", or in ms, µs or ns below one second.
std::string format_duration(std::chrono::nanoseconds d);

using PairCode = std::string;  // 8 characters of the alphabet, upper case

// The 40 bits of `entropy`, five bits per character, most significant first.
[[nodiscard]] PairCode encode_pair_code(std::span<const std::uint8_t, 5> entropy);
[[nodiscard]] PairCode generate_pair_code();
// Exactly 8 bytes, each (ASCII lower case upper-cased first) in the alphabet.
[[nodiscard]] bool is_valid_custom_pair_code(std::string_view code) noexcept;
// The code as the stage-1 entry sends it (ASCII upper case), or InvalidCustomCode.
[[nodiscard]] std::expected<PairCode, PairCodeError> normalize_custom_pair_code(std::string_view code);
// The ASCII digits of the input, in order: at least 7, the first not 0.
[[nodiscard]] std::expected<std::string, PairCodeError> validate_pair_phone_number(std::string_view input);

// PBKDF2-HMAC-SHA256 over the code's 8 bytes and the salt, 131072 iterations. Slow by design: callers run
// it on the blocking pool.
[[nodiscard]] crypto::Secret<32> derive_pair_code_key(std::string_view code, std::span<const std::uint8_t, 32> salt);

// Salt, counter block, AES-256-CTR of the 32-byte key under the code key. No tag: a wrong code gives other
// bytes, not an error.
[[nodiscard]] std::array<std::uint8_t, kWrappedKeySize> wrap_companion_ephemeral_key(
    std::span<const std::uint8_t, 32> public_key, std::string_view code);
// The same with the salt and counter block given.
[[nodiscard]] std::array<std::uint8_t, kWrappedKeySize> wrap_companion_ephemeral_key(
    std::span<const std::uint8_t, 32> public_key, std::string_view code, std::span<const std::uint8_t, 32> salt,
    std::span<const std::uint8_t, 16> counter);
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, PairCodeError> unwrap_primary_ephemeral_key(
    std::span<const std::uint8_t> wrapped, std::string_view code);

struct PairCodeKeyBundle {
  std::array<std::uint8_t, kWrappedBundleSize> wrapped;  // for companion_finish
  crypto::Secret<32> adv_secret;                         // the HMAC key of pair-success
};

// The random inputs of the bundle, drawn by the caller-less form below.
struct BundleRandom {
  std::array<std::uint8_t, 32> adv_random{};
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 12> nonce{};
};

[[nodiscard]] std::expected<PairCodeKeyBundle, PairCodeError> build_pair_code_key_bundle(
    const libsignal::curve::KeyPair& ephemeral, std::span<const std::uint8_t, 32> primary_ephemeral_public,
    std::span<const std::uint8_t, 32> primary_identity_public, const libsignal::curve::KeyPair& identity);
[[nodiscard]] std::expected<PairCodeKeyBundle, PairCodeError> build_pair_code_key_bundle(
    const libsignal::curve::KeyPair& ephemeral, std::span<const std::uint8_t, 32> primary_ephemeral_public,
    std::span<const std::uint8_t, 32> primary_identity_public, const libsignal::curve::KeyPair& identity,
    const BundleRandom& random);

}  // namespace zadazi::pairing
