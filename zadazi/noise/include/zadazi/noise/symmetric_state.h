// The Noise symmetric state of one handshake (h, ck, k, n) over SHA-256, HMAC-SHA-256 and AES-256-GCM,
// and the split into the two transport ciphers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zadazi/noise/cipher.h"
#include "zadazi/noise/curve.h"
#include "zadazi/noise/errors.h"

namespace zadazi::noise {

using Hash = std::array<uint8_t, 32>;

// Noise HKDF with two outputs; without input key material the first HMAC is over the empty message.
[[nodiscard]] std::pair<Hash, Hash> noise_hkdf(std::span<const uint8_t, 32> chaining_key,
                                               std::span<const uint8_t> input);

class SymmetricState {
 public:
  [[nodiscard]] static SymmetricState initialize(std::string_view protocol_name, std::span<const uint8_t> prologue);
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState&) = default;

  void mix_hash(std::span<const uint8_t> data);
  // X25519 agreement, then the key mix: n = 0, (ck, k) = HKDF(ck, shared).
  [[nodiscard]] std::expected<void, HandshakeError> mix_dh(const PrivateKey& private_key,
                                                           std::span<const uint8_t> public_key);
  // Sets n = 0, (ck, k) = HKDF(ck, input key material).
  void mix_key(std::span<const uint8_t, 32> input_key_material);
  [[nodiscard]] std::expected<std::vector<uint8_t>, NoiseError> encrypt_and_hash(std::span<const uint8_t> plaintext);
  [[nodiscard]] std::expected<std::vector<uint8_t>, NoiseError> decrypt_and_hash(std::span<const uint8_t> ciphertext);
  // (write cipher, read cipher) from HKDF(ck, empty); the state is left unchanged.
  [[nodiscard]] std::pair<GcmCipher, GcmCipher> split() const;

  [[nodiscard]] const Hash& h() const { return h_; }
  [[nodiscard]] const Hash& ck() const { return ck_; }
  [[nodiscard]] const Hash& k() const { return k_; }
  [[nodiscard]] uint32_t n() const { return n_; }
  void set_counter_for_tests(uint32_t n) { n_ = n; }

 private:
  SymmetricState() = default;
  Hash h_{};
  Hash ck_{};
  Hash k_{};
  uint32_t n_ = 0;
};

}  // namespace zadazi::noise
