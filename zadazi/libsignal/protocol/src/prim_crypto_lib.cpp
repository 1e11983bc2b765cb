// Hashes, MACs and AES of the engine over the project's crypto library.
#include <limits>
#include <vector>

#include "internal/prim.h"
#include "zadazi/crypto/cipher.h"
#include "zadazi/crypto/digest.h"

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
  auto s = crypto::chain_key_step(chain_key.span());
  return ChainStep{std::move(s.message_key_seed), std::move(s.next_chain_key)};
}

Secret32 chain_key_next(const Secret32& chain_key) { return chain_key_step(chain_key).next; }

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (salt.empty()) return crypto::hkdf_sha256_zero_salt(ikm, info, out).has_value();
  return crypto::hkdf_sha256_with_salt(salt, ikm, info, out).has_value();
}

bool aes256_cbc_encrypt_append(ByteView key32, ByteView iv16, ByteView plaintext, std::vector<std::uint8_t>& out) {
  if (key32.size() != 32 || iv16.size() != 16) return false;
  // Lengths that the padded output could not be sized for.
  const std::size_t rounded = plaintext.size() / 16 * 16;
  if (plaintext.size() >= (std::size_t{1} << 63) || rounded > std::numeric_limits<std::size_t>::max() - 16 ||
      out.size() > out.max_size() - (rounded + 16))
    return false;
  return crypto::aes256_cbc_encrypt(plaintext, key32, iv16, out).has_value();
}

std::expected<std::vector<std::uint8_t>, EngineError> aes256_cbc_decrypt(ByteView key32, ByteView iv16,
                                                                         ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::unexpected(EngineError::Code::InvalidFraming);
  if (key32.size() != 32 || iv16.size() != 16) return std::unexpected(EngineError::Code::CryptoFailed);
  std::vector<std::uint8_t> plain;
  auto r = crypto::aes256_cbc_decrypt(ciphertext, key32, iv16, plain);
  if (!r) {
    if (r.error().kind == crypto::CipherError::Kind::BadCiphertext)
      return std::unexpected(EngineError::Code::InvalidFraming);
    return std::unexpected(EngineError::Code::CryptoFailed);
  }
  return plain;
}

}  // namespace zadazi::libsignal::prim_internal
