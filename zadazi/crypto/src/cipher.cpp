#include "zadazi/crypto/cipher.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace zadazi::crypto {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kTag = 16;
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
constexpr std::uint64_t kGcmMaxAssociated = std::uint64_t{1} << 61;
constexpr std::string_view kBadPadding = "invalid PKCS#7 padding";

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Fetched once for the process: the implicit fetch behind EVP_aes_256_*() looks the algorithm up again on
// every initialisation, which cost a tenth of a message's decryption.
const EVP_CIPHER* fetched(const char* name) {
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) std::abort();  // the default provider always has AES
  return cipher;
}
const EVP_CIPHER* aes_cbc() {
  static const EVP_CIPHER* const cipher = fetched("AES-256-CBC");
  return cipher;
}
const EVP_CIPHER* aes_gcm() {
  static const EVP_CIPHER* const cipher = fetched("AES-256-GCM");
  return cipher;
}
const EVP_CIPHER* aes_ctr() {
  static const EVP_CIPHER* const cipher = fetched("AES-256-CTR");
  return cipher;
}

CtxPtr new_ctx() {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();  // out of memory
  return ctx;
}

// Raw CBC over whole blocks, in place (padding is ours).
bool cbc_raw(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data, std::size_t size) {
  CtxPtr ctx = new_ctx();
  if (EVP_CipherInit_ex(ctx.get(), aes_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t chunk = std::min<std::size_t>(size - done, std::size_t{1} << 30);
    int out_len = 0;
    if (EVP_CipherUpdate(ctx.get(), data + done, &out_len, data + done, static_cast<int>(chunk)) != 1) return false;
    if (static_cast<std::size_t>(out_len) != chunk) return false;
    done += chunk;
  }
  return true;
}

// Decrypts in place and returns the padding length, or 0 when the length or padding is bad.
std::size_t cbc_decrypt_unpad(const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data, std::size_t size) {
  if (size == 0 || size % kBlock != 0) return 0;
  if (!cbc_raw(false, key, iv, data, size)) return 0;
  const std::uint8_t pad = data[size - 1];
  // Checked without an early exit over the last block.
  std::uint32_t bad = static_cast<std::uint32_t>(pad == 0) | static_cast<std::uint32_t>(pad > kBlock);
  for (std::size_t i = 1; i <= kBlock; ++i) {
    const std::uint32_t in_pad = i <= pad ? 1u : 0u;
    bad |= in_pad & static_cast<std::uint32_t>(data[size - i] != pad);
  }
  return bad ? 0 : pad;
}

}  // namespace

std::expected<void, CipherInitError> aes256_cbc_encrypt(ByteView plaintext, ByteView key, ByteView iv,
                                                        std::vector<std::uint8_t>& output) {
  if (key.size() != 32 || iv.size() != kBlock) return std::unexpected(CipherInitError::bad_key_or_iv());
  const std::size_t old = output.size();
  const std::size_t pad = kBlock - plaintext.size() % kBlock;
  output.reserve(old + plaintext.size() + pad);
  output.insert(output.end(), plaintext.begin(), plaintext.end());
  output.insert(output.end(), pad, static_cast<std::uint8_t>(pad));
  if (!cbc_raw(true, key.data(), iv.data(), output.data() + old, output.size() - old)) {
    secure_wipe(output.data() + old, output.size() - old);
    output.resize(old);
    return std::unexpected(CipherInitError::provider_failed(CryptoError::BackendFailed));
  }
  return {};
}

std::expected<void, CipherError> aes256_cbc_decrypt(ByteView ciphertext, ByteView key, ByteView iv,
                                                    std::vector<std::uint8_t>& output) {
  if (key.size() != 32 || iv.size() != kBlock) return std::unexpected(CipherError::bad_key_or_iv());
  const std::size_t old = output.size();
  output.insert(output.end(), ciphertext.begin(), ciphertext.end());
  const std::size_t pad = cbc_decrypt_unpad(key.data(), iv.data(), output.data() + old, ciphertext.size());
  if (pad == 0) {
    secure_wipe(output.data() + old, output.size() - old);
    output.resize(old);
    return std::unexpected(CipherError::bad_ciphertext(kBadPadding));
  }
  output.resize(old + ciphertext.size() - pad);
  return {};
}

struct GcmCipher::Contexts {
  CtxPtr encrypt;
  CtxPtr decrypt;
};

GcmCipher::GcmCipher(std::span<const std::uint8_t, 32> key) : contexts_(new Contexts{new_ctx(), new_ctx()}) {
  // The key schedule is set up once; each call only supplies its nonce.
  if (EVP_EncryptInit_ex(contexts_->encrypt.get(), aes_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts_->decrypt.get(), aes_gcm(), nullptr, key.data(), nullptr) != 1)
    std::abort();  // cannot fail for a built-in cipher with a 32-byte key
}

GcmCipher::~GcmCipher() = default;  // EVP_CIPHER_CTX_free wipes the key schedule

namespace {

bool feed_associated(EVP_CIPHER_CTX* ctx, ByteView associated_data, bool encrypt) {
  std::size_t done = 0;
  while (done < associated_data.size()) {
    const std::size_t chunk = std::min<std::size_t>(associated_data.size() - done, std::size_t{1} << 30);
    int out_len = 0;
    const int ok =
        encrypt ? EVP_EncryptUpdate(ctx, nullptr, &out_len, associated_data.data() + done, static_cast<int>(chunk))
                : EVP_DecryptUpdate(ctx, nullptr, &out_len, associated_data.data() + done, static_cast<int>(chunk));
    if (ok != 1) return false;
    done += chunk;
  }
  return true;
}

bool run_gcm(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t chunk = std::min<std::size_t>(size - done, std::size_t{1} << 30);
    int out_len = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, data + done, &out_len, data + done, static_cast<int>(chunk))
                           : EVP_DecryptUpdate(ctx, data + done, &out_len, data + done, static_cast<int>(chunk));
    if (ok != 1 || static_cast<std::size_t>(out_len) != chunk) return false;
    done += chunk;
  }
  return true;
}

}  // namespace

std::expected<void, CryptoError> GcmCipher::encrypt_in_place(std::span<const std::uint8_t, 12> nonce,
                                                             ByteView associated_data, AeadBuffer& buffer) {
  if (buffer.len() > kGcmMaxPlaintext || associated_data.size() >= kGcmMaxAssociated)
    return std::unexpected(CryptoError::BackendFailed);
  EVP_CIPHER_CTX* ctx = contexts_->encrypt.get();
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      !feed_associated(ctx, associated_data, true))
    return std::unexpected(CryptoError::BackendFailed);
  const std::size_t length = buffer.len();
  std::span<std::uint8_t> data = buffer.as_mut();
  if (!run_gcm(ctx, true, data.data(), length)) return std::unexpected(CryptoError::BackendFailed);
  int out_len = 0;
  std::uint8_t tag[kTag];
  if (EVP_EncryptFinal_ex(ctx, tag, &out_len) != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
    return std::unexpected(CryptoError::BackendFailed);
  buffer.resize(length + kTag, 0);
  std::memcpy(buffer.as_mut().data() + length, tag, kTag);
  return {};
}

std::expected<void, CryptoError> GcmCipher::decrypt_in_place(std::span<const std::uint8_t, 12> nonce,
                                                             ByteView associated_data, AeadBuffer& buffer) {
  const std::size_t total = buffer.as_ref().size();
  if (total < kTag) return std::unexpected(CryptoError::BadInput);
  const std::size_t length = total - kTag;
  if (length > kGcmMaxPlaintext || associated_data.size() >= kGcmMaxAssociated)
    return std::unexpected(CryptoError::AuthFailed);
  EVP_CIPHER_CTX* ctx = contexts_->decrypt.get();
  std::uint8_t tag[kTag];
  std::memcpy(tag, buffer.as_ref().data() + length, kTag);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      !feed_associated(ctx, associated_data, false) || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1)
    return std::unexpected(CryptoError::AuthFailed);
  // OpenSSL decrypts while it authenticates: on a mismatch the keystream is applied once more, which gives the
  // ciphertext back, so the buffer ends as it was without a second buffer.
  std::uint8_t* data = buffer.as_mut().data();
  bool ok = run_gcm(ctx, false, data, length);
  int out_len = 0;
  std::uint8_t final_block[kBlock];
  ok = ok && EVP_DecryptFinal_ex(ctx, final_block, &out_len) == 1;
  if (!ok) {
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 || !run_gcm(ctx, false, data, length))
      std::abort();  // cannot fail once the same operation succeeded
    return std::unexpected(CryptoError::AuthFailed);
  }
  buffer.truncate(length);
  return {};
}

VecTail::VecTail(std::vector<std::uint8_t>& vec, std::size_t start) noexcept : vec_(vec), start_(start) {
  if (start_ > vec_.size()) start_ = vec_.size();
}

std::expected<void, CryptoError> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView associated_data,
                                                    ByteView plaintext, std::vector<std::uint8_t>& output) {
  if (key.size() != 32 || nonce.size() != 12) return std::unexpected(CryptoError::BadInput);
  GcmCipher cipher(key.first<32>());
  const std::size_t old = output.size();
  output.reserve(old + plaintext.size() + kTag);
  output.insert(output.end(), plaintext.begin(), plaintext.end());
  VecTail tail(output, old);
  auto result = cipher.encrypt_in_place(nonce.first<12>(), associated_data, tail);
  if (!result) {
    secure_wipe(output.data() + old, output.size() - old);
    output.resize(old);
  }
  return result;
}

std::expected<void, CryptoError> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView associated_data,
                                                    ByteView ciphertext_and_tag, std::vector<std::uint8_t>& output) {
  if (key.size() != 32 || nonce.size() != 12 || ciphertext_and_tag.size() < kTag)
    return std::unexpected(CryptoError::BadInput);
  GcmCipher cipher(key.first<32>());
  const std::size_t old = output.size();
  output.reserve(old + ciphertext_and_tag.size());
  output.insert(output.end(), ciphertext_and_tag.begin(), ciphertext_and_tag.end());
  VecTail tail(output, old);
  if (!cipher.decrypt_in_place(nonce.first<12>(), associated_data, tail)) {
    secure_wipe(output.data() + old, output.size() - old);
    output.resize(old);
    return std::unexpected(CryptoError::AuthFailed);
  }
  return {};
}

std::expected<void, CryptoError> aes256_ctr_apply(ByteView key, ByteView initial_counter,
                                                  std::span<std::uint8_t> data) {
  if (key.size() != 32 || initial_counter.size() != kBlock) return std::unexpected(CryptoError::BadInput);
  CtxPtr ctx = new_ctx();
  if (EVP_EncryptInit_ex(ctx.get(), aes_ctr(), nullptr, key.data(), initial_counter.data()) != 1)
    return std::unexpected(CryptoError::BackendFailed);
  if (!run_gcm(ctx.get(), true, data.data(), data.size())) return std::unexpected(CryptoError::BackendFailed);
  return {};
}

}  // namespace zadazi::crypto
