#include "zadazi/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace zadazi::crypto {
namespace {

// Allocation failures inside OpenSSL are treated like exhausted memory everywhere else.
template <typename T>
T* checked(T* p) {
  if (p == nullptr) std::abort();
  return p;
}

void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = checked(EVP_MD_CTX_new());
  Impl() { check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr)); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  check(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view text) { check(EVP_DigestUpdate(impl_->ctx, text.data(), text.size())); }

Digest32 Sha256::finalize() {
  Digest32 out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len));
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
  return out;
}

Digest32 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finalize();
}

// `keyed` holds the state right after keying; each MAC runs on a copy of it.
struct HmacSha256::Impl {
  EVP_MAC* mac = checked(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  EVP_MAC_CTX* start = nullptr;
  EVP_MAC_CTX* running = nullptr;

  explicit Impl(std::span<const std::uint8_t> key) {
    start = checked(EVP_MAC_CTX_new(mac));
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
    static const std::uint8_t kEmpty = 0;
    check(EVP_MAC_init(start, key.empty() ? &kEmpty : key.data(), key.size(), params));
    running = checked(EVP_MAC_CTX_dup(start));
  }
  ~Impl() {
    EVP_MAC_CTX_free(running);
    EVP_MAC_CTX_free(start);
    EVP_MAC_free(mac);
  }
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : impl_(std::make_unique<Impl>(key)) {}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::update(std::span<const std::uint8_t> bytes) {
  check(EVP_MAC_update(impl_->running, bytes.data(), bytes.size()));
}

Digest32 HmacSha256::finalize_reset() {
  Digest32 out{};
  std::size_t len = 0;
  check(EVP_MAC_final(impl_->running, out.data(), &len, out.size()));
  EVP_MAC_CTX_free(impl_->running);
  impl_->running = checked(EVP_MAC_CTX_dup(impl_->start));
  return out;
}

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes) {
  HmacSha256 h(key);
  h.update(bytes);
  return h.finalize_reset();
}

}  // namespace zadazi::crypto
