#include "zadazi/noise/symmetric_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "zadazi/base/try.h"
#include "zadazi/crypto/errors.h"

namespace zadazi::noise {

namespace {

Hash hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Hash out{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.empty() ? &kEmpty : message.data(),
       message.size(), out.data(), &len);
  return out;
}

Hash sha256_two(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

std::pair<Hash, Hash> noise_hkdf(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) {
  Hash temp = hmac_sha256(chaining_key, input);
  const uint8_t one = 0x01;
  Hash out1 = hmac_sha256(temp, std::span<const uint8_t>(&one, 1));
  uint8_t second[33];
  std::memcpy(second, out1.data(), 32);
  second[32] = 0x02;
  Hash out2 = hmac_sha256(temp, second);
  OPENSSL_cleanse(temp.data(), temp.size());
  OPENSSL_cleanse(second, sizeof second);
  return {out1, out2};
}

SymmetricState SymmetricState::initialize(std::string_view protocol_name, std::span<const uint8_t> prologue) {
  SymmetricState s;
  if (protocol_name.size() <= 32) {
    std::memcpy(s.h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    s.h_ = sha256_two(std::span(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size()), {});
  }
  s.ck_ = s.h_;
  s.k_ = s.h_;
  s.n_ = 0;
  s.mix_hash(prologue);
  return s;
}

SymmetricState::~SymmetricState() {
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(k_.data(), k_.size());
}

void SymmetricState::mix_hash(std::span<const uint8_t> data) { h_ = sha256_two(h_, data); }

void SymmetricState::mix_key(std::span<const uint8_t, 32> input_key_material) {
  auto [out1, out2] = noise_hkdf(ck_, input_key_material);
  n_ = 0;
  ck_ = out1;
  k_ = out2;
  OPENSSL_cleanse(out1.data(), out1.size());
  OPENSSL_cleanse(out2.data(), out2.size());
}

std::expected<void, HandshakeError> SymmetricState::mix_dh(const PrivateKey& private_key,
                                                           std::span<const uint8_t> public_key) {
  using zadazi::crypto::CurveError;
  if (public_key.size() != 32) {
    return std::unexpected(HandshakeError::crypto(std::string(crypto::message(CurveError::InvalidKey))));
  }
  PrivateKey copy = private_key;  // wiped when it leaves scope
  auto shared = x25519(copy, std::span<const uint8_t, 32>(public_key.data(), 32));
  if (!shared) return std::unexpected(HandshakeError::crypto(std::string(crypto::message(CurveError::Crypto))));
  mix_key(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return {};
}

std::expected<std::vector<uint8_t>, NoiseError> SymmetricState::encrypt_and_hash(std::span<const uint8_t> plaintext) {
  if (n_ == 0xFFFFFFFFu) return std::unexpected(NoiseError::counter_exhausted());
  const uint32_t nonce = n_++;
  std::vector<uint8_t> out;
  out.reserve(plaintext.size() + kGcmTagSize);
  GcmCipher cipher(k_);
  if (auto r = cipher.seal_append(nonce, h_, plaintext, out); !r)
    return std::unexpected(NoiseError::encrypt(r.error()));
  mix_hash(out);
  return out;
}

std::expected<std::vector<uint8_t>, NoiseError> SymmetricState::decrypt_and_hash(std::span<const uint8_t> ciphertext) {
  if (n_ == 0xFFFFFFFFu) return std::unexpected(NoiseError::counter_exhausted());
  const uint32_t nonce = n_++;
  GcmCipher cipher(k_);
  TRY_ASSIGN_WITH(plain, cipher.open(nonce, h_, ciphertext), NoiseError::decrypt);
  mix_hash(ciphertext);
  return plain;
}

std::pair<GcmCipher, GcmCipher> SymmetricState::split() const {
  auto [out1, out2] = noise_hkdf(ck_, {});
  std::pair<GcmCipher, GcmCipher> ciphers{GcmCipher(out1), GcmCipher(out2)};
  OPENSSL_cleanse(out1.data(), out1.size());
  OPENSSL_cleanse(out2.data(), out2.size());
  return ciphers;
}

}  // namespace zadazi::noise
