#include "zadazi/noise/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "zadazi/base/try.h"

namespace zadazi::noise {

struct GcmCipher::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

GcmCipher::GcmCipher(std::span<const uint8_t, 32> key) : impl_(std::make_unique<Impl>()) {
  // The key schedule lives inside the contexts; EVP_CIPHER_CTX_free wipes it.
  impl_->enc = EVP_CIPHER_CTX_new();
  impl_->dec = EVP_CIPHER_CTX_new();
  if (impl_->enc) EVP_EncryptInit_ex(impl_->enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (impl_->dec) EVP_DecryptInit_ex(impl_->dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
}

GcmCipher::~GcmCipher() = default;
GcmCipher::GcmCipher(GcmCipher&&) noexcept = default;
GcmCipher& GcmCipher::operator=(GcmCipher&&) noexcept = default;

std::array<uint8_t, 12> GcmCipher::nonce(uint32_t counter) {
  std::array<uint8_t, 12> n{};
  n[8] = static_cast<uint8_t>(counter >> 24);
  n[9] = static_cast<uint8_t>(counter >> 16);
  n[10] = static_cast<uint8_t>(counter >> 8);
  n[11] = static_cast<uint8_t>(counter);
  return n;
}

namespace {

bool add_ad(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> ad, bool encrypting) {
  if (ad.empty()) return true;
  int len = 0;
  return encrypting ? EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1
                    : EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
}

}  // namespace

std::expected<void, CryptoError> GcmCipher::seal_in_place(uint32_t counter, std::span<const uint8_t> ad,
                                                              std::span<uint8_t> bytes,
                                                              std::span<uint8_t, kGcmTagSize> tag) const {
  return seal_to(counter, ad, bytes, bytes, tag);
}

std::expected<void, CryptoError> GcmCipher::seal_to(uint32_t counter, std::span<const uint8_t> ad,
                                                        std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                                                        std::span<uint8_t, kGcmTagSize> tag) const {
  EVP_CIPHER_CTX* ctx = impl_ ? impl_->enc : nullptr;
  if (!ctx || plaintext.size() > static_cast<size_t>(INT32_MAX) || out.size() != plaintext.size())
    return std::unexpected(CryptoError::BadInput);
  const auto iv = nonce(counter);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1 || !add_ad(ctx, ad, true))
    return std::unexpected(CryptoError::BackendFailed);
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(CryptoError::BackendFailed);
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1)
    return std::unexpected(CryptoError::BackendFailed);
  return {};
}

std::expected<void, CryptoError> GcmCipher::seal_append(uint32_t counter, std::span<const uint8_t> ad,
                                                            std::span<const uint8_t> plaintext,
                                                            std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  out.resize(start + plaintext.size() + kGcmTagSize);
  if (!plaintext.empty()) std::memmove(out.data() + start, plaintext.data(), plaintext.size());
  auto r = seal_in_place(counter, ad, std::span<uint8_t>(out.data() + start, plaintext.size()),
                         std::span<uint8_t, kGcmTagSize>(out.data() + start + plaintext.size(), kGcmTagSize));
  if (!r) out.resize(start);
  return r;
}

std::expected<std::vector<uint8_t>, CryptoError> GcmCipher::open(uint32_t counter, std::span<const uint8_t> ad,
                                                                     std::span<const uint8_t> sealed) const {
  if (sealed.size() < kGcmTagSize) return std::unexpected(CryptoError::BadInput);
  std::vector<uint8_t> out(sealed.size() - kGcmTagSize);
  TRY(open_to(counter, ad, sealed, out));
  return out;
}

std::expected<void, CryptoError> GcmCipher::open_to(uint32_t counter, std::span<const uint8_t> ad,
                                                        std::span<const uint8_t> sealed, std::span<uint8_t> out) const {
  EVP_CIPHER_CTX* ctx = impl_ ? impl_->dec : nullptr;
  if (!ctx || sealed.size() < kGcmTagSize || sealed.size() > static_cast<size_t>(INT32_MAX) ||
      out.size() != sealed.size() - kGcmTagSize)
    return std::unexpected(CryptoError::BadInput);
  const size_t body = out.size();
  // The tag is read after the body is written: taken out first only if the output runs over it (opening
  // in place writes the body over itself and leaves the tag alone).
  uint8_t* tag = const_cast<uint8_t*>(sealed.data() + body);  // EVP only reads it
  uint8_t saved[kGcmTagSize];
  const auto at = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
  if (at(out.data()) < at(tag) + kGcmTagSize && at(tag) < at(out.data()) + body) {
    std::memcpy(saved, tag, kGcmTagSize);
    tag = saved;
  }
  const auto iv = nonce(counter);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1 || !add_ad(ctx, ad, false))
    return std::unexpected(CryptoError::BackendFailed);
  if (body > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
    return std::unexpected(CryptoError::BackendFailed);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1)
    return std::unexpected(CryptoError::BackendFailed);
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(CryptoError::AuthFailed);
  }
  return {};
}

}  // namespace zadazi::noise
