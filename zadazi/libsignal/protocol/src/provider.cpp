// The engine's primitives run through a caller's CryptoProvider, and the back-end choice of one
// operation.
#include "zadazi/libsignal/protocol/provider.h"

#include "internal/prim.h"

namespace zadazi::libsignal::prim_internal {

namespace {
using C = EngineError::Code;

constexpr std::uint8_t kSeedInput[1] = {0x01};
constexpr std::uint8_t kNextInput[1] = {0x02};

// Drops what a failed encryption appended past `before`, wiping it first.
void cut_back(std::vector<std::uint8_t>& out, std::size_t before) noexcept {
  if (out.size() > before) {
    secure_wipe(out.data() + before, out.size() - before);
    out.resize(before);
  }
}
}  // namespace

std::expected<Secret32, EngineError> provider_hmac_sha256(const CryptoProvider& provider, ByteView key,
                                                          std::initializer_list<ByteView> parts) {
  Secret32 out;
  if (provider.hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()), out.span()) !=
      CryptoProvider::kHmacOk)
    return std::unexpected(C::CryptoFailed);  // out wipes whatever the provider left in it
  return out;
}

std::expected<ChainStep, EngineError> provider_chain_key_step(const CryptoProvider& provider,
                                                              const Secret32& chain_key) {
  ChainStep step;
  const ByteView seed_input[1] = {ByteView(kSeedInput)};
  const ByteView next_input[1] = {ByteView(kNextInput)};
  if (provider.hmac_sha256(chain_key.view(), seed_input, step.seed.span()) != CryptoProvider::kHmacOk ||
      provider.hmac_sha256(chain_key.view(), next_input, step.next.span()) != CryptoProvider::kHmacOk)
    return std::unexpected(C::CryptoFailed);
  return step;
}

std::expected<Secret32, EngineError> provider_chain_key_next(const CryptoProvider& provider,
                                                             const Secret32& chain_key) {
  Secret32 next;
  const ByteView next_input[1] = {ByteView(kNextInput)};
  if (provider.hmac_sha256(chain_key.view(), next_input, next.span()) != CryptoProvider::kHmacOk)
    return std::unexpected(C::CryptoFailed);
  return next;
}

std::expected<std::vector<std::uint8_t>, EngineError> provider_aes256_cbc_decrypt(const CryptoProvider& provider,
                                                                                  ByteView key32, ByteView iv16,
                                                                                  ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::unexpected(C::InvalidFraming);
  if (key32.size() != 32 || iv16.size() != 16) return std::unexpected(C::CryptoFailed);
  std::vector<std::uint8_t> out;
  // Room for the whole plaintext up front, so that a provider appending to it leaves no copy of the
  // plaintext behind in a released buffer.
  out.reserve(ciphertext.size());
  const int rc = provider.aes256_cbc_decrypt(key32, iv16, ciphertext, out);
  if (rc == CryptoProvider::kDecryptOk && out.size() <= ciphertext.size() && out.size() + 16 >= ciphertext.size())
    return out;
  secure_wipe(out);
  return std::unexpected(rc == CryptoProvider::kDecryptBadCiphertext ? C::InvalidFraming : C::CryptoFailed);
}

std::expected<void, EngineError> provider_aes256_cbc_encrypt_append(const CryptoProvider& provider, ByteView key32,
                                                                    ByteView iv16, ByteView plaintext,
                                                                    std::vector<std::uint8_t>& out,
                                                                    std::size_t expected_len) {
  const std::size_t before = out.size();
  const int rc = provider.aes256_cbc_encrypt(key32, iv16, plaintext, out);
  EngineError error = C::CryptoFailed;
  switch (rc) {
    case CryptoProvider::kEncryptCryptoFailed:
    case CryptoProvider::kEncryptBackendFailed:
      break;
    case CryptoProvider::kEncryptAuthenticationFailed:
      error = C::AuthenticationFailed;
      break;
    default:
      if (out.size() >= before && out.size() - before == expected_len) return {};
      break;
  }
  cut_back(out, before);
  return std::unexpected(error);
}

std::expected<std::vector<std::uint8_t>, EngineError> Backend::decrypt(ByteView key32, ByteView iv16,
                                                                       ByteView ciphertext) const {
  if (provider == nullptr) return aes256_cbc_decrypt(key32, iv16, ciphertext);
  return provider_aes256_cbc_decrypt(*provider, key32, iv16, ciphertext);
}

std::expected<void, EngineError> Backend::encrypt_append(ByteView key32, ByteView iv16, ByteView plaintext,
                                                         std::vector<std::uint8_t>& out,
                                                         std::size_t expected_len) const {
  if (provider != nullptr)
    return provider_aes256_cbc_encrypt_append(*provider, key32, iv16, plaintext, out, expected_len);
  const std::size_t before = out.size();
  if (aes256_cbc_encrypt_append(key32, iv16, plaintext, out) && out.size() - before == expected_len) return {};
  cut_back(out, before);
  return std::unexpected(C::CryptoFailed);
}

}  // namespace zadazi::libsignal::prim_internal
