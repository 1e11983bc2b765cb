// Hashes, MACs and AES through OpenSSL.
#include "internal/prim.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <expected>
#include <memory>

namespace zadazi::libsignal::prim_internal {

#ifndef ZADAZI_PROTOCOL_CRYPTO_LIB
Secret32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  static const std::uint8_t kEmpty = 0;
  Secret32 out;
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1) {
    bool ok = true;
    for (auto p : parts) ok = ok && (p.empty() || EVP_MAC_update(ctx, p.data(), p.size()) == 1);
    if (ok) (void)EVP_MAC_final(ctx, out.data(), &len, 32);
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

ChainStep chain_key_step(const Secret32& chain_key) {
  static const std::uint8_t k1 = 0x01, k2 = 0x02;
  return ChainStep{hmac_sha256(chain_key.view(), {ByteView(&k1, 1)}),
                   hmac_sha256(chain_key.view(), {ByteView(&k2, 1)})};
}

Secret32 chain_key_next(const Secret32& chain_key) {
  static const std::uint8_t k2 = 0x02;
  return hmac_sha256(chain_key.view(), {ByteView(&k2, 1)});
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return false;
  static const std::uint8_t kZero[32] = {};
  // An empty salt is the zero salt of the hash's length (RFC 5869).
  const std::uint8_t* s = salt.empty() ? kZero : salt.data();
  const std::size_t sl = salt.empty() ? sizeof kZero : salt.size();
  std::size_t len = out.size();
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, s, static_cast<int>(sl)) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool aes256_cbc_encrypt_append(ByteView key32, ByteView iv16, ByteView plaintext, Bytes& out) {
  if (key32.size() != 32 || iv16.size() != 16) return false;
  const std::size_t start = out.size();
  out.resize(start + (plaintext.size() / 16 + 1) * 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  static const std::uint8_t kEmpty = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key32.data(), iv16.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + start, &n1, plaintext.empty() ? &kEmpty : plaintext.data(),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + start + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || start + static_cast<std::size_t>(n1 + n2) != out.size()) {
    secure_wipe(out.data() + start, out.size() - start);
    out.resize(start);
    return false;
  }
  return true;
}

std::expected<Bytes, EngineError> aes256_cbc_decrypt(ByteView key32, ByteView iv16, ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::unexpected(EngineError::Code::InvalidFraming);
  if (key32.size() != 32 || iv16.size() != 16) return std::unexpected(EngineError::Code::CryptoFailed);
  Bytes out(ciphertext.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::unexpected(EngineError::Code::CryptoFailed);
  int n1 = 0, n2 = 0;
  const bool init =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key32.data(), iv16.data()) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &n1, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
  const bool fin = init && EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!fin) {
    secure_wipe(out);
    return std::unexpected(init ? EngineError(EngineError::Code::InvalidFraming)
                                : EngineError(EngineError::Code::CryptoFailed));
  }
  const auto n = static_cast<std::size_t>(n1 + n2);
  secure_wipe(out.data() + n, out.size() - n);
  out.resize(n);
  return out;
}

#endif  // ZADAZI_PROTOCOL_CRYPTO_LIB

bool generate_private(RandomSource& rng, Secret32& out) {
  if (!rng.fill(out.span())) {
    out.wipe();
    return false;
  }
  out.data()[0] &= 0xF8;
  out.data()[31] &= 0x3F;
  out.data()[31] |= 0x40;
  return true;
}

}  // namespace zadazi::libsignal::prim_internal
