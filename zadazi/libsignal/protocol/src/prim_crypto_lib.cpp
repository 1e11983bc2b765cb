// Hashes, MACs and AES of the engine over the project's crypto library.
#include <zadazi/libsignal/crypto/cipher.h>
#include <zadazi/libsignal/crypto/hash.h>

#include <vector>

#include "internal/prim.h"

namespace zadazi::libsignal::prim_internal {

Secret32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  auto mac = crypto::Hmac::sha256(key);
  for (auto p : parts) mac.update(p);
  auto d = mac.finalize();
  Secret32 out(d);
  secure_wipe(d.data(), d.size());
  return out;
}

ChainStep chain_key_step(const Secret32& chain_key) {
  auto s = crypto::chain_key_step(std::span<const std::uint8_t, 32>(chain_key.data(), 32));
  return ChainStep{Secret32(ByteView(s.message_key_seed.data(), 32)), Secret32(ByteView(s.next_chain_key.data(), 32))};
}

Secret32 chain_key_next(const Secret32& chain_key) { return chain_key_step(chain_key).next; }

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (salt.empty()) return crypto::hkdf_sha256_zero_salt(ikm, info, out).has_value();
  return crypto::hkdf_sha256_with_salt(salt, ikm, info, out).has_value();
}

bool aes256_cbc_encrypt_append(ByteView key32, ByteView iv16, ByteView plaintext, Bytes& out) {
  if (key32.size() != 32 || iv16.size() != 16) return false;
  return crypto::aes256_cbc_encrypt_append(std::span<const std::uint8_t, 32>(key32.data(), 32),
                                           std::span<const std::uint8_t, 16>(iv16.data(), 16), plaintext, out)
      .has_value();
}

std::expected<Bytes, EngineError> aes256_cbc_decrypt(ByteView key32, ByteView iv16, ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::unexpected(EngineError::Code::InvalidFraming);
  if (key32.size() != 32 || iv16.size() != 16) return std::unexpected(EngineError::Code::CryptoFailed);
  auto r = crypto::aes256_cbc_decrypt_owned(std::span<const std::uint8_t, 32>(key32.data(), 32),
                                            std::span<const std::uint8_t, 16>(iv16.data(), 16), ciphertext);
  if (!r) {
    if (r.error().code() == EngineError::Code::InvalidFraming)
      return std::unexpected(EngineError::Code::InvalidFraming);
    return std::unexpected(EngineError::Code::CryptoFailed);
  }
  return std::move(*r);
}

}  // namespace zadazi::libsignal::prim_internal
