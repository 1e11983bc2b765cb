// Curve25519 keys in Montgomery form, the one key family of the whole tree (identity keys, pre-keys, ratchet
// and base keys, sender signing keys, the Noise static and ephemeral keys): public keys (u-coordinates,
// serialised with the type byte 0x05), private keys (32 bytes, clamped on every use, wiped on release, with
// their signing expansion kept once computed), key pairs (the public key, then the private key), X25519
// agreement and XEdDSA signatures. Agreement and signing run in constant time; verification works on public
// data only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "zadazi/crypto/errors.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/libsignal/curve/edwards.h"

namespace zadazi::libsignal::curve {

using crypto::CurveError;

inline constexpr std::uint8_t kKeyTypeDjb = 0x05;

using Signature = std::array<std::uint8_t, 64>;
using SharedSecret = crypto::Secret<32>;

// Byte 0 AND 0xF8; byte 31 AND 0x3F, OR 0x40.
void clamp(std::span<std::uint8_t, 32> key) noexcept;

class PublicKey {
 public:
  PublicKey() noexcept = default;
  explicit PublicKey(const std::array<std::uint8_t, 32>& bytes) noexcept : bytes_(bytes) {}
  explicit PublicKey(std::span<const std::uint8_t, 32> bytes) noexcept;

  // 33 bytes 0x05 + key, or exactly 32 bytes of key. Nothing else is checked here.
  [[nodiscard]] static std::expected<PublicKey, CurveError> decode(std::span<const std::uint8_t> bytes) noexcept;
  // 0x05 followed by the 32 key bytes.
  [[nodiscard]] std::array<std::uint8_t, 33> serialize() const noexcept;

  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }
  // The key bytes as a range, so that a key reads wherever bytes are expected.
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return 32; }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return bytes_.data() + 32; }
  operator std::span<const std::uint8_t, 32>() const noexcept { return bytes_; }  // NOLINT: reads as its bytes

  // XEdDSA verification; one answer (false) for every cause of failure.
  [[nodiscard]] bool verify_signature(std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t, 64> signature) const noexcept;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The Edwards form of a Montgomery private key: scalar a (below l) then public key A (bit 255 clear).
class ExpandedSigningKey {
 public:
  ExpandedSigningKey() noexcept = default;
  [[nodiscard]] static ExpandedSigningKey from_private(std::span<const std::uint8_t, 32> private_key) noexcept;

  [[nodiscard]] std::expected<Signature, crypto::RandomError> sign(std::span<const std::uint8_t> message,
                                                                   crypto::RandomSource& random) const;
  // Signs with the 64 random bytes already drawn.
  [[nodiscard]] Signature sign_with_nonce(std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t, 64> random) const noexcept;

  [[nodiscard]] const crypto::Secret<64>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, 32> scalar_bytes() const noexcept {
    return std::span<const std::uint8_t, 64>(bytes_.array()).first<32>();
  }
  [[nodiscard]] std::span<const std::uint8_t, 32> edwards_public() const noexcept {
    return std::span<const std::uint8_t, 64>(bytes_.array()).last<32>();
  }

 private:
  crypto::Secret<64> bytes_;
};

class PrivateKey {
 public:
  PrivateKey() noexcept = default;
  explicit PrivateKey(const std::array<std::uint8_t, 32>& bytes) noexcept : bytes_(bytes) {}
  explicit PrivateKey(std::span<const std::uint8_t, 32> bytes) noexcept : bytes_(bytes) {}
  PrivateKey(const PrivateKey& other) noexcept;
  PrivateKey& operator=(const PrivateKey& other) noexcept;
  ~PrivateKey() = default;

  // Exactly 32 bytes, stored as they come (clamped on every use).
  [[nodiscard]] static std::expected<PrivateKey, CurveError> decode(std::span<const std::uint8_t> bytes) noexcept;

  [[nodiscard]] const crypto::Secret<32>& bytes() const noexcept { return bytes_; }
  // Overwrites the key bytes and the signing expansion ahead of release (the handshake's keys, once used).
  void wipe() noexcept;

  // X25519(k, 9), computed on the Edwards curve.
  [[nodiscard]] PublicKey public_key() const noexcept;
  // X25519 with the peer's key; an all-zero result (small-order peer) is CurveError::Crypto.
  [[nodiscard]] std::expected<SharedSecret, CurveError> agree(const PublicKey& peer) const noexcept;
  // The XEdDSA expansion, computed on first use and kept (thread-safe).
  [[nodiscard]] const ExpandedSigningKey& signing_key() const noexcept;
  [[nodiscard]] bool has_signing_key() const noexcept { return slot_state_.load(std::memory_order_acquire) == 2; }
  [[nodiscard]] std::expected<Signature, crypto::RandomError> sign(std::span<const std::uint8_t> message,
                                                                   crypto::RandomSource& random) const {
    return signing_key().sign(message, random);
  }

  // Constant-time comparison of the key bytes.
  friend bool operator==(const PrivateKey& a, const PrivateKey& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  crypto::Secret<32> bytes_;
  mutable ExpandedSigningKey slot_;
  mutable std::atomic<std::uint8_t> slot_state_{0};  // 0 empty, 1 being computed, 2 computed
};

struct KeyPair {
  PublicKey public_key;
  PrivateKey private_key;

  // 32 bytes from the thread's generator, clamped.
  [[nodiscard]] static KeyPair generate() noexcept;
  // 32 bytes (eight words) from the block generator, which seeds itself on first use.
  [[nodiscard]] static KeyPair generate(crypto::ChaChaBlockRng& rng) noexcept;
  // 32 bytes (eight words taken in order from its block buffer) from the stream generator.
  [[nodiscard]] static KeyPair generate(crypto::ChaChaRng& rng) noexcept;
  // The key as it comes, with its public key.
  [[nodiscard]] static KeyPair from_private(const PrivateKey& key) noexcept;
  // 32 raw bytes, clamped first, so that the stored bytes are the scalar actually used.
  [[nodiscard]] static KeyPair from_private(std::span<const std::uint8_t, 32> scalar) noexcept;
};

// X25519 of raw bytes (RFC 7748), without the all-zero check.
[[nodiscard]] std::array<std::uint8_t, 32> x25519(std::span<const std::uint8_t, 32> scalar,
                                                  std::span<const std::uint8_t, 32> u) noexcept;

// Draws 64 random bytes, expands the key without keeping the expansion and signs.
[[nodiscard]] std::expected<Signature, crypto::RandomError> sign_with_private_key(
    std::span<const std::uint8_t, 32> private_key, std::span<const std::uint8_t> message, crypto::RandomSource& random);

// A cached expansion of a sender signing key, with the key it was made from.
struct SigningKeyCacheEntry {
  ExpandedSigningKey signing_key;
  PublicKey public_key;
  crypto::Secret<32> private_key;

  [[nodiscard]] static std::shared_ptr<const SigningKeyCacheEntry> make(std::span<const std::uint8_t, 32> private_key);
};

// Uses the entry when its private key equals the given one (constant-time), else sign_with_private_key.
[[nodiscard]] std::expected<Signature, crypto::RandomError> sign_with_cached_key(
    const SigningKeyCacheEntry* entry, std::span<const std::uint8_t, 32> private_key,
    std::span<const std::uint8_t> message, crypto::RandomSource& random);

// A public key decoded and checked once for many verifications.
class VerifyingKey {
 public:
  // None when the key is not canonical, has no Edwards image or is of small order.
  [[nodiscard]] static std::optional<VerifyingKey> prepare(const PublicKey& key) noexcept;
  [[nodiscard]] bool verify(std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t, 64> signature) const noexcept;

 private:
  VerifyingKey() = default;
  std::array<std::uint8_t, 32> edwards_even_{};         // compressed A with sign 0
  EdwardsPoint point_even_ = EdwardsPoint::identity();  // the point with sign 0
};

}  // namespace zadazi::libsignal::curve
