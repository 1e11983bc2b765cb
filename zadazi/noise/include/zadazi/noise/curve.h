// Curve25519 key pairs and agreement for the handshake. Private keys wipe themselves.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

namespace zadazi::noise {

using PublicKey = std::array<uint8_t, 32>;

class PrivateKey {
 public:
  PrivateKey() { bytes_.fill(0); }
  explicit PrivateKey(std::span<const uint8_t, 32> bytes);
  ~PrivateKey();
  PrivateKey(const PrivateKey& other) : PrivateKey(std::span<const uint8_t, 32>(other.bytes_)) {}
  PrivateKey& operator=(const PrivateKey& other);
  [[nodiscard]] std::span<const uint8_t, 32> bytes() const { return bytes_; }
  void wipe();

 private:
  std::array<uint8_t, 32> bytes_;
};

struct KeyPair {
  PublicKey public_key{};
  PrivateKey private_key;

  // 32 fresh random bytes, clamped, with the public key derived.
  [[nodiscard]] static KeyPair generate();
  // The key pair whose private key is the given 32 bytes (clamped as X25519 does).
  [[nodiscard]] static KeyPair from_private(std::span<const uint8_t, 32> private_key);
};

// X25519(private, public); fails on an all-zero result (a low-order public key).
[[nodiscard]] std::expected<std::array<uint8_t, 32>, int> x25519(const PrivateKey& private_key,
                                                                 std::span<const uint8_t, 32> public_key);

}  // namespace zadazi::noise
