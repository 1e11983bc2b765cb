#include "orvalis/media/media_decrypt.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "zadazi/crypto/digest.h"

namespace orvalis::media {

namespace base = zadazi::base;
namespace crypto = zadazi::crypto;
using zadazi::media::MediaKeys;
using zadazi::media::MediaType;

namespace {

constexpr std::size_t kMac = 10;
constexpr std::size_t kHeld = 26;  // one cipher block and the MAC

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// AES-256-CBC decryption without padding removal, so the caller checks the padding itself.
Cipher cbc_decryptor(const MediaKeys& keys) {
  Cipher c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, keys.cipher_key.data(), keys.iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1)
    return nullptr;
  return c;
}

bool decrypt_in_place(EVP_CIPHER_CTX* c, std::span<std::uint8_t> blocks) {
  int written = 0;
  return EVP_DecryptUpdate(c, blocks.data(), &written, blocks.data(), static_cast<int>(blocks.size())) == 1 &&
         static_cast<std::size_t>(written) == blocks.size();
}

bool digest_matches(const crypto::Digest32& got, ByteView expected) {
  return expected.size() == got.size() && crypto::constant_time_equal(got, expected);
}

std::string hex(ByteView bytes) {
  std::string out;
  for (const auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::expected<MediaKeys, MediaDecryptError> keys_for(ByteView media_key, MediaType type) {
  auto keys = MediaKeys::derive(media_key, type);
  if (!keys) return std::unexpected(MediaDecryptError::other(base::make_error(std::move(keys.error()))));
  return std::move(*keys);
}

base::DynError read_failure(const http::HttpError& e) {
  return base::DynError(base::IoError(base::IoErrorKind::Other, e.text));
}

}  // namespace

std::expected<void, base::DynError> verify_plaintext_sha256(ByteView data, ByteView expected) {
  const auto got = crypto::sha256(data);
  if (digest_matches(got, expected)) return {};
  return std::unexpected(
      base::make_error("SHA-256 mismatch for plaintext media: expected {}, got {}", hex(expected), hex(got)));
}

std::expected<void, MediaDecryptError> decrypt_media_buffer(std::vector<std::uint8_t>& payload, ByteView media_key,
                                                            MediaType type) {
  using K = MediaDecryptError::Kind;
  if (payload.size() <= kMac) return std::unexpected(K::PayloadTooShort);
  const std::size_t n = payload.size() - kMac;
  auto keys = keys_for(media_key, type);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const auto tag = crypto::hmac_sha256_concat(keys->mac_key.view(), keys->iv.view(), ByteView(payload).first(n));
  if (!crypto::constant_time_equal(ByteView(tag).first(kMac), ByteView(payload).subspan(n)))
    return std::unexpected(K::InvalidMac);
  if (n % 16 != 0)
    return std::unexpected(
        MediaDecryptError::decryption(crypto::CipherError::bad_ciphertext("invalid ciphertext length")));
  payload.resize(n);
  auto cipher = cbc_decryptor(*keys);
  if (!cipher || !decrypt_in_place(cipher.get(), payload))
    return std::unexpected(
        MediaDecryptError::decryption(crypto::CipherError::provider_failed(crypto::CryptoError::BackendFailed)));
  const std::uint8_t p = payload.back();
  bool bad = p == 0 || p > 16 || p > n;
  for (std::size_t i = 0; !bad && i < p; ++i) bad = payload[n - 1 - i] != p;
  if (bad)
    return std::unexpected(
        MediaDecryptError::decryption(crypto::CipherError::bad_ciphertext("invalid PKCS#7 padding")));
  payload.resize(n - p);
  return {};
}

std::expected<void, MediaDecryptError> decrypt_and_verify_media(std::vector<std::uint8_t>& payload, ByteView media_key,
                                                                MediaType type, std::optional<ByteView> file_enc_sha256,
                                                                std::optional<ByteView> file_sha256) {
  std::optional<crypto::Digest32> enc;
  if (file_enc_sha256) enc = crypto::sha256(payload);
  if (auto done = decrypt_media_buffer(payload, media_key, type); !done) return done;
  if (enc && !digest_matches(*enc, *file_enc_sha256))
    return std::unexpected(MediaDecryptError::Kind::EncryptedSha256Mismatch);
  if (file_sha256 && !digest_matches(crypto::sha256(payload), *file_sha256))
    return std::unexpected(MediaDecryptError::Kind::PlaintextSha256Mismatch);
  return {};
}

std::expected<void, base::DynError> decrypt_media_stream(http::ByteReader& body, MediaSink& sink, ByteView media_key,
                                                         MediaType type, std::optional<ByteView> file_enc_sha256,
                                                         std::optional<ByteView> file_sha256) {
  auto keys = keys_for(media_key, type);
  if (!keys) return std::unexpected(base::DynError(std::move(keys.error())));
  auto mac = crypto::Hmac::sha256(keys->mac_key.view());
  mac.update(keys->iv.view());
  auto cipher = cbc_decryptor(*keys);
  if (!cipher)
    return std::unexpected(base::DynError(
        MediaDecryptError::decryption(crypto::CipherError::provider_failed(crypto::CryptoError::BackendFailed))));
  std::optional<crypto::Sha256> enc_hash;
  std::optional<crypto::Sha256> plain_hash;
  if (file_enc_sha256) enc_hash.emplace();
  if (file_sha256) plain_hash.emplace();

  std::array<std::uint8_t, kStreamBuffer> buffer{};
  std::size_t held = 0;
  const auto emit = [&](std::span<std::uint8_t> plain) -> std::expected<void, base::DynError> {
    if (plain.empty()) return {};
    if (plain_hash) plain_hash->update(plain);
    if (auto w = sink.write(plain); !w) return std::unexpected(base::DynError(std::move(w.error())));
    return {};
  };
  for (;;) {
    auto got = body.read(std::span(buffer).subspan(held));
    if (!got) return std::unexpected(read_failure(got.error()));
    if (*got == 0) break;
    if (enc_hash) enc_hash->update(ByteView(buffer).subspan(held, *got));
    held += *got;
    if (held < kHeld + 64) continue;
    const std::size_t k = (held - kHeld) / 64 * 64;
    const auto run = std::span(buffer).first(k);
    mac.update(run);
    if (!decrypt_in_place(cipher.get(), run))
      return std::unexpected(base::DynError(
          MediaDecryptError::decryption(crypto::CipherError::provider_failed(crypto::CryptoError::BackendFailed))));
    if (auto e = emit(run); !e) return e;
    std::memmove(buffer.data(), buffer.data() + k, held - k);
    held -= k;
  }
  if (held < kHeld || (held - kMac) % 16 != 0) return std::unexpected(invalid_final_size());
  const std::size_t n = held - kMac;
  mac.update(ByteView(buffer).first(n));
  const auto tag = mac.finalize();
  if (!crypto::constant_time_equal(ByteView(tag).first(kMac), ByteView(buffer).subspan(n, kMac)))
    return std::unexpected(base::DynError(MediaDecryptError(MediaDecryptError::Kind::InvalidMac)));
  if (enc_hash && !digest_matches(enc_hash->finalize(), *file_enc_sha256))
    return std::unexpected(base::DynError(MediaDecryptError(MediaDecryptError::Kind::EncryptedSha256Mismatch)));
  const auto last = std::span(buffer).first(n);
  if (!decrypt_in_place(cipher.get(), last))
    return std::unexpected(base::DynError(
        MediaDecryptError::decryption(crypto::CipherError::provider_failed(crypto::CryptoError::BackendFailed))));
  const std::uint8_t p = last.back();
  if (p == 0 || p > 16 || p > n) return std::unexpected(invalid_padding());
  if (!std::all_of(last.end() - p, last.end(), [p](std::uint8_t b) { return b == p; }))
    return std::unexpected(bad_padding_bytes());
  if (auto e = emit(last.first(n - p)); !e) return e;
  if (plain_hash && !digest_matches(plain_hash->finalize(), *file_sha256))
    return std::unexpected(base::DynError(MediaDecryptError(MediaDecryptError::Kind::PlaintextSha256Mismatch)));
  return {};
}

std::expected<void, base::DynError> verify_plaintext_stream(http::ByteReader& body, MediaSink& sink,
                                                            ByteView file_sha256) {
  crypto::Sha256 hash;
  std::array<std::uint8_t, kStreamBuffer> buffer{};
  for (;;) {
    auto got = body.read(buffer);
    if (!got) return std::unexpected(read_failure(got.error()));
    if (*got == 0) break;
    const auto piece = ByteView(buffer).first(*got);
    hash.update(piece);
    if (auto w = sink.write(piece); !w) return std::unexpected(base::DynError(std::move(w.error())));
  }
  if (!digest_matches(hash.finalize(), file_sha256)) return std::unexpected(plaintext_hash_mismatch());
  return {};
}

}  // namespace orvalis::media
