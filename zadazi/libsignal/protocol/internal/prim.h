// The primitives the engine runs on: HMAC-SHA256, HKDF, AES-256-CBC, X25519 and XEdDSA.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "zadazi/libsignal/protocol/bytes.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/libsignal/protocol/provider.h"

namespace zadazi::libsignal::prim_internal {

using protocol::CryptoProvider;
using protocol::EngineError;

[[nodiscard]] Secret32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// (message-key seed, next chain key) = (HMAC(ck, 0x01), HMAC(ck, 0x02)).
struct ChainStep {
  Secret32 seed;
  Secret32 next;
};
[[nodiscard]] ChainStep chain_key_step(const Secret32& chain_key);
[[nodiscard]] Secret32 chain_key_next(const Secret32& chain_key);

[[nodiscard]] bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// Appends the AES-256-CBC/PKCS#7 encryption of the plaintext.
[[nodiscard]] bool aes256_cbc_encrypt_append(ByteView key32, ByteView iv16, ByteView plaintext,
                                             std::vector<std::uint8_t>& out);
// A bad length or padding is InvalidFraming; the partial output is wiped on failure.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EngineError> aes256_cbc_decrypt(ByteView key32, ByteView iv16,
                                                                                       ByteView ciphertext);

// The provider forms. A chain step is two HMACs of the chain key (bytes 0x01 and 0x02); a failure is
// CryptoFailed. Decryption refuses a ciphertext that is empty or not a whole number of blocks
// (InvalidFraming) without calling the provider, and takes a plaintext only when it is at most one
// block shorter than the ciphertext; a refused output is wiped.
[[nodiscard]] std::expected<ChainStep, EngineError> provider_chain_key_step(const CryptoProvider& provider,
                                                                            const Secret32& chain_key);
[[nodiscard]] std::expected<Secret32, EngineError> provider_chain_key_next(const CryptoProvider& provider,
                                                                           const Secret32& chain_key);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EngineError> provider_aes256_cbc_decrypt(
    const CryptoProvider& provider, ByteView key32, ByteView iv16, ByteView ciphertext);
// Appends exactly `expected_len` bytes or fails; a failed call leaves out as it was before (the
// appended bytes wiped and cut off).
[[nodiscard]] std::expected<void, EngineError> provider_aes256_cbc_encrypt_append(const CryptoProvider& provider,
                                                                                  ByteView key32, ByteView iv16,
                                                                                  ByteView plaintext,
                                                                                  std::vector<std::uint8_t>& out,
                                                                                  std::size_t expected_len);
[[nodiscard]] std::expected<Secret32, EngineError> provider_hmac_sha256(const CryptoProvider& provider, ByteView key,
                                                                        std::initializer_list<ByteView> parts);

// The crypto back-end of one operation: the engine's own primitives, or the caller's provider.
struct Backend {
  const CryptoProvider* provider = nullptr;

  [[nodiscard]] std::expected<ChainStep, EngineError> chain_step(const Secret32& chain_key) const {
    if (provider == nullptr) return chain_key_step(chain_key);
    return provider_chain_key_step(*provider, chain_key);
  }
  [[nodiscard]] std::expected<Secret32, EngineError> chain_next(const Secret32& chain_key) const {
    if (provider == nullptr) return chain_key_next(chain_key);
    return provider_chain_key_next(*provider, chain_key);
  }
  [[nodiscard]] std::expected<Secret32, EngineError> hmac(ByteView key, std::initializer_list<ByteView> parts) const {
    if (provider == nullptr) return hmac_sha256(key, parts);
    return provider_hmac_sha256(*provider, key, parts);
  }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, EngineError> decrypt(ByteView key32, ByteView iv16,
                                                                              ByteView ciphertext) const;
  [[nodiscard]] std::expected<void, EngineError> encrypt_append(ByteView key32, ByteView iv16, ByteView plaintext,
                                                                std::vector<std::uint8_t>& out,
                                                                std::size_t expected_len) const;
};

// X25519; nullopt when the agreement fails or gives the all-zero value.
[[nodiscard]] std::optional<Secret32> x25519(const Secret32& private_key, const Key32& public_key);
[[nodiscard]] Key32 public_from_private(const Secret32& private_key);
// 32 random bytes clamped as a Curve25519 private key; false when the source fails.
[[nodiscard]] bool generate_private(RandomSource& rng, Secret32& out);

[[nodiscard]] bool xeddsa_verify(const Key32& public_key, ByteView message, ByteView signature64);
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> xeddsa_sign(const Secret32& private_key, ByteView message,
                                                                      RandomSource& rng);

// Decoded signing and verifying keys, kept by the sender-key cache so that each key is expanded or
// decoded once.
struct SigningEntry;
struct VerifyingEntry;
[[nodiscard]] std::shared_ptr<const SigningEntry> make_signing_entry(const Secret32& private_key);
[[nodiscard]] bool signing_entry_matches(const SigningEntry& e, const Key32& public_key, const Secret32& private_key);
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> sign_with_entry(const SigningEntry& e,
                                                                          const Secret32& private_key, ByteView message,
                                                                          RandomSource& rng);
[[nodiscard]] std::shared_ptr<const VerifyingEntry> make_verifying_entry(const Key32& public_key);
[[nodiscard]] bool verifying_entry_matches(const VerifyingEntry& e, const Key32& public_key);
// The key was valid when decoded, and the signature verifies.
[[nodiscard]] bool verify_with_entry(const VerifyingEntry& e, ByteView message, ByteView signature64);
[[nodiscard]] bool verifying_entry_valid(const VerifyingEntry& e);

}  // namespace zadazi::libsignal::prim_internal
