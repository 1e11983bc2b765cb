#define OPENSSL_SUPPRESS_DEPRECATED
#include "zadazi/crypto/digest.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace zadazi::crypto {
namespace {

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);
static_assert(sizeof(SHA512_CTX) <= 216 && alignof(SHA512_CTX) <= 8);

SHA256_CTX* ctx256(unsigned char* storage) { return reinterpret_cast<SHA256_CTX*>(storage); }
SHA512_CTX* ctx512(unsigned char* storage) { return reinterpret_cast<SHA512_CTX*>(storage); }

constexpr std::size_t kBlock = 64;

}  // namespace

Sha256::Sha256() noexcept { reset(); }
Sha256::~Sha256() { secure_wipe(state_, sizeof state_); }
void Sha256::reset() noexcept { SHA256_Init(ctx256(state_)); }
void Sha256::update(ByteView data) noexcept {
  if (!data.empty()) SHA256_Update(ctx256(state_), data.data(), data.size());
}
Digest32 Sha256::finalize() noexcept {
  Digest32 out;
  SHA256_Final(out.data(), ctx256(state_));
  reset();
  return out;
}

Sha512::Sha512() noexcept { reset(); }
Sha512::~Sha512() { secure_wipe(state_, sizeof state_); }
void Sha512::reset() noexcept { SHA512_Init(ctx512(state_)); }
void Sha512::update(ByteView data) noexcept {
  if (!data.empty()) SHA512_Update(ctx512(state_), data.data(), data.size());
}
Digest64 Sha512::finalize() noexcept {
  Digest64 out;
  SHA512_Final(out.data(), ctx512(state_));
  reset();
  return out;
}

Digest32 sha256(ByteView data) noexcept {
  Sha256 h;
  h.update(data);
  return h.finalize();
}

Digest64 sha512(ByteView data) noexcept {
  Sha512 h;
  h.update(data);
  return h.finalize();
}

std::expected<Hmac, CipherInitError> Hmac::new_by_name(std::string_view algorithm, ByteView key) {
  if (algorithm != "HmacSha256") return std::unexpected(CipherInitError::unknown_algorithm("MAC", algorithm));
  return sha256(key);
}

Hmac Hmac::sha256(ByteView key) noexcept {
  Secret<kBlock> block;
  if (key.size() > kBlock) {
    const Digest32 digest = crypto::sha256(key);
    std::memcpy(block.data(), digest.data(), digest.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  Secret<kBlock> pad;
  Hmac mac;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  mac.inner_start_.update(pad.span());
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  mac.outer_start_.update(pad.span());
  mac.inner_ = mac.inner_start_;
  return mac;
}

void Hmac::update(ByteView data) noexcept { inner_.update(data); }

Digest32 Hmac::finalize() noexcept {
  Secret<32> inner_digest(inner_.finalize());
  Sha256 outer = outer_start_;
  outer.update(inner_digest.span());
  inner_ = inner_start_;
  return outer.finalize();
}

Digest32 hmac_sha256(ByteView key, ByteView data) noexcept {
  Hmac mac = Hmac::sha256(key);
  mac.update(data);
  return mac.finalize();
}

Digest32 hmac_sha256_concat(ByteView key, std::span<const ByteView> parts) noexcept {
  Hmac mac = Hmac::sha256(key);
  for (const ByteView part : parts) mac.update(part);
  return mac.finalize();
}

Digest32 hmac_sha256_concat(ByteView key, std::initializer_list<ByteView> parts) noexcept {
  return hmac_sha256_concat(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

Digest32 hmac_sha256_concat(ByteView key, ByteView first, ByteView second) noexcept {
  Hmac mac = Hmac::sha256(key);
  mac.update(first);
  mac.update(second);
  return mac.finalize();
}

ChainStep chain_key_step(std::span<const std::uint8_t, 32> chain_key) noexcept {
  static constexpr std::uint8_t kMessageSeed[1] = {0x01};
  static constexpr std::uint8_t kChainKey[1] = {0x02};
  Hmac mac = Hmac::sha256(chain_key);
  mac.update(kMessageSeed);
  ChainStep step{Secret<32>(mac.finalize()), {}};
  mac.update(kChainKey);
  step.next_chain_key = Secret<32>(mac.finalize());
  return step;
}

namespace {

void hkdf_expand(const Hmac& keyed_prk, ByteView info, std::span<std::uint8_t> output) noexcept {
  Hmac mac = keyed_prk;
  Secret<32> previous;
  std::size_t done = 0;
  for (std::uint32_t i = 1; done < output.size(); ++i) {
    if (i > 1) mac.update(previous.span());
    mac.update(info);
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    mac.update(ByteView(&counter, 1));
    previous = Secret<32>(mac.finalize());
    const std::size_t take = std::min<std::size_t>(32, output.size() - done);
    std::memcpy(output.data() + done, previous.data(), take);
    done += take;
  }
}

std::expected<void, CryptoError> hkdf_from_extractor(const Hmac& extractor, ByteView input_key_material, ByteView info,
                                                     std::span<std::uint8_t> output) noexcept {
  if (output.size() > kHkdfMaxOutput) return std::unexpected(CryptoError::BackendFailed);
  if (output.empty()) return {};
  Hmac extract = extractor;
  extract.update(input_key_material);
  Secret<32> prk(extract.finalize());
  const Hmac keyed = Hmac::sha256(prk.span());
  hkdf_expand(keyed, info, output);
  return {};
}

const Hmac& zero_salt_extractor() noexcept {
  static const Hmac mac = [] {
    const std::uint8_t zero[32] = {};
    return Hmac::sha256(zero);
  }();
  return mac;
}

}  // namespace

std::expected<void, CryptoError> hkdf_sha256_with_salt(ByteView salt, ByteView input_key_material, ByteView info,
                                                       std::span<std::uint8_t> output) noexcept {
  if (output.size() > kHkdfMaxOutput) return std::unexpected(CryptoError::BackendFailed);
  return hkdf_from_extractor(Hmac::sha256(salt), input_key_material, info, output);
}

std::expected<void, CryptoError> hkdf_sha256_zero_salt(ByteView input_key_material, ByteView info,
                                                       std::span<std::uint8_t> output) noexcept {
  return hkdf_from_extractor(zero_salt_extractor(), input_key_material, info, output);
}

std::expected<void, CryptoError> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                                    std::span<std::uint8_t> output) noexcept {
  if (iterations == 0) return std::unexpected(CryptoError::BadInput);
  Hmac mac = Hmac::sha256(password);
  std::uint32_t block = 1;
  for (std::size_t done = 0; done < output.size(); done += 32, ++block) {
    const std::array<std::uint8_t, 4> index{static_cast<std::uint8_t>(block >> 24),
                                            static_cast<std::uint8_t>(block >> 16),
                                            static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    mac.update(salt);
    mac.update(index);
    Digest32 u = mac.finalize();
    Digest32 t = u;
    for (std::uint32_t i = 1; i < iterations; ++i) {
      mac.update(u);
      u = mac.finalize();
      for (std::size_t k = 0; k < 32; ++k) t[k] ^= u[k];
    }
    const std::size_t n = std::min<std::size_t>(32, output.size() - done);
    std::memcpy(output.data() + done, t.data(), n);
    secure_wipe(u.data(), u.size());
    secure_wipe(t.data(), t.size());
  }
  return {};
}

}  // namespace zadazi::crypto
