#include "velmora_test/chat_server/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zadazi/libsignal/curve/keys.h"

namespace velmora_test::chat_server {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A failing primitive means a broken OpenSSL, never bad input: the stand-in stops loudly.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "chat server crypto: %s failed\n", what);
  std::abort();
}

void clamp(std::span<std::uint8_t, 32> k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return iv;
}

template <size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, N> out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned len = 0;
  require(ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 &&
              EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == N,
          "digest");
  return out;
}

}  // namespace

Secret32::Secret32(std::span<const std::uint8_t, 32> bytes) { std::memcpy(bytes_.data(), bytes.data(), 32); }

Secret32& Secret32::operator=(const Secret32& other) {
  if (this != &other) std::memcpy(bytes_.data(), other.bytes_.data(), 32);
  return *this;
}

Secret32::~Secret32() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

KeyPair KeyPair::generate() {
  Secret32 raw;
  require(RAND_bytes(raw.mutable_span().data(), 32) == 1, "random");
  return from_private(raw.span());
}

KeyPair KeyPair::from_private(std::span<const std::uint8_t, 32> private_key) {
  KeyPair k;
  k.private_key = Secret32(private_key);
  clamp(k.private_key.mutable_span());
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.private_key.data(), 32));
  size_t len = 32;
  require(p && EVP_PKEY_get_raw_public_key(p.get(), k.public_key.data(), &len) == 1 && len == 32, "x25519 public key");
  return k;
}

std::optional<Secret32> x25519(const Secret32& private_key, std::span<const std::uint8_t, 32> peer) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  require(mine && theirs, "x25519 keys");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  require(ctx && EVP_PKEY_derive_init(ctx.get()) == 1, "x25519 context");
  Secret32 out;
  size_t len = 32;
  // OpenSSL refuses an all-zero shared secret, which is what a low-order peer key gives.
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.mutable_span().data(), &len) != 1 || len != 32)
    return std::nullopt;
  return out;
}

Key32 sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return digest<32>(EVP_sha256(), a, b);
}

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) { return digest<16>(EVP_md5(), data, {}); }

std::pair<Secret32, Secret32> hkdf2(std::span<const std::uint8_t, 32> chaining_key,
                                    std::span<const std::uint8_t> input_key_material) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  require(kdf != nullptr, "hkdf fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  require(ctx != nullptr, "hkdf context");
  char digest_name[] = "SHA256";
  // An empty key is legal HKDF input (the split step); OpenSSL wants a non-null pointer for it.
  std::uint8_t empty = 0;
  void* ikm = input_key_material.empty() ? &empty : const_cast<std::uint8_t*>(input_key_material.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(chaining_key.data()), 32),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, 64> out{};
  require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "hkdf derive");
  std::pair<Secret32, Secret32> result{Secret32(std::span<const std::uint8_t, 32>(out.data(), 32)),
                                       Secret32(std::span<const std::uint8_t, 32>(out.data() + 32, 32))};
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key_material,
                  std::span<const std::uint8_t> info, std::size_t n) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  require(kdf != nullptr, "hkdf fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  require(ctx != nullptr, "hkdf context");
  char digest_name[] = "SHA256";
  std::array<std::uint8_t, 32> zero_salt{};
  std::uint8_t empty = 0;
  void* ikm = input_key_material.empty() ? &empty : const_cast<std::uint8_t*>(input_key_material.data());
  void* salt_data = salt.empty() ? zero_salt.data() : const_cast<std::uint8_t*>(salt.data());
  void* info_data = info.empty() ? &empty : const_cast<std::uint8_t*>(info.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_data, salt.empty() ? 32 : salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_data, info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(n);
  require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "hkdf derive");
  return out;
}

Bytes gcm_seal(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> plaintext) {
  Bytes out(plaintext.size() + 16);
  const auto iv = nonce_of(counter);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  require(
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
          (ad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
          EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
          EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1,
      "gcm seal");
  return out;
}

std::optional<Bytes> gcm_open(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 16) return std::nullopt;
  Bytes out(sealed.size() - 16);
  std::array<std::uint8_t, 16> tag{};
  std::memcpy(tag.data(), sealed.data() + out.size(), 16);
  const auto iv = nonce_of(counter);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  require(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1, "gcm open");
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return std::nullopt;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(out.size())) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return std::nullopt;
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0) require(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "random");
  return out;
}

Signature64 xeddsa_sign(const Secret32& private_key, std::span<const std::uint8_t> message) {
  namespace curve = zadazi::libsignal::curve;
  Bytes nonce = random_bytes(64);
  const auto key = curve::ExpandedSigningKey::from_private(private_key.span());
  Signature64 sig = key.sign_with_nonce(message, std::span<const std::uint8_t, 64>(nonce.data(), 64));
  OPENSSL_cleanse(nonce.data(), nonce.size());
  return sig;
}

bool xeddsa_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  const zadazi::libsignal::curve::PublicKey key(public_key);
  return key.verify_signature(message, std::span<const std::uint8_t, 64>(signature.data(), 64));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velmora_test::chat_server
