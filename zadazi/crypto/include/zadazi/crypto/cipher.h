// AES-256 in CBC (PKCS#7), GCM (96-bit nonce, 16-byte tag after the ciphertext) and CTR modes. Outputs are
// appended to the caller's vector; what the vector held before is kept unchanged on success and failure, and
// a failed decryption zeroes what it had appended before cutting the vector back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zadazi/crypto/errors.h"
#include "zadazi/crypto/secret.h"

namespace zadazi::crypto {

[[nodiscard]] std::expected<void, CipherInitError> aes256_cbc_encrypt(ByteView plaintext, ByteView key, ByteView iv,
                                                                      std::vector<std::uint8_t>& output);
[[nodiscard]] std::expected<void, CipherError> aes256_cbc_decrypt(ByteView ciphertext, ByteView key, ByteView iv,
                                                                  std::vector<std::uint8_t>& output);

[[nodiscard]] std::expected<void, CryptoError> aes256_gcm_encrypt(ByteView key, ByteView nonce,
                                                                  ByteView associated_data, ByteView plaintext,
                                                                  std::vector<std::uint8_t>& output);
// `ciphertext_and_tag` is the ciphertext followed by its 16-byte tag.
[[nodiscard]] std::expected<void, CryptoError> aes256_gcm_decrypt(ByteView key, ByteView nonce,
                                                                  ByteView associated_data, ByteView ciphertext_and_tag,
                                                                  std::vector<std::uint8_t>& output);

// AES-256-CTR keystream applied in place (encryption and decryption are the same operation); the 16-byte
// initial counter block is incremented as a 128-bit big-endian number. Key ≠ 32 or counter ≠ 16 is BadInput.
[[nodiscard]] std::expected<void, CryptoError> aes256_ctr_apply(ByteView key, ByteView initial_counter,
                                                                std::span<std::uint8_t> data);

// The buffer an Aead works on.
class AeadBuffer {
 public:
  virtual ~AeadBuffer() = default;
  [[nodiscard]] virtual std::size_t len() const = 0;
  [[nodiscard]] virtual bool is_empty() const = 0;
  [[nodiscard]] virtual std::span<std::uint8_t> as_mut() = 0;
  [[nodiscard]] virtual std::span<const std::uint8_t> as_ref() const = 0;
  virtual void resize(std::size_t new_length, std::uint8_t fill) = 0;
  // Shortens to `length`; a larger length leaves the buffer unchanged.
  virtual void truncate(std::size_t length) = 0;
};

// All bytes of a growable vector.
class VecBuffer final : public AeadBuffer {
 public:
  explicit VecBuffer(std::vector<std::uint8_t>& vec) noexcept : vec_(vec) {}
  [[nodiscard]] std::size_t len() const override { return vec_.size(); }
  [[nodiscard]] bool is_empty() const override { return vec_.empty(); }
  [[nodiscard]] std::span<std::uint8_t> as_mut() override { return vec_; }
  [[nodiscard]] std::span<const std::uint8_t> as_ref() const override { return vec_; }
  void resize(std::size_t new_length, std::uint8_t fill) override { vec_.resize(new_length, fill); }
  void truncate(std::size_t length) override {
    if (length < vec_.size()) vec_.resize(length);
  }

 private:
  std::vector<std::uint8_t>& vec_;
};

// The tail of a growable vector from `start` (≤ its length) to its end.
class VecTail final : public AeadBuffer {
 public:
  VecTail(std::vector<std::uint8_t>& vec, std::size_t start) noexcept;
  [[nodiscard]] std::size_t len() const override { return vec_.size() - start_; }
  [[nodiscard]] bool is_empty() const override { return len() == 0; }
  [[nodiscard]] std::span<std::uint8_t> as_mut() override { return std::span(vec_).subspan(start_); }
  [[nodiscard]] std::span<const std::uint8_t> as_ref() const override { return std::span(vec_).subspan(start_); }
  void resize(std::size_t new_length, std::uint8_t fill) override { vec_.resize(start_ + new_length, fill); }
  void truncate(std::size_t length) override {
    if (length < len()) vec_.resize(start_ + length);
  }

 private:
  std::vector<std::uint8_t>& vec_;
  std::size_t start_;
};

// An authenticated cipher object. Not for concurrent use of one object.
class Aead {
 public:
  virtual ~Aead() = default;
  [[nodiscard]] virtual std::expected<void, CryptoError> encrypt_in_place(std::span<const std::uint8_t, 12> nonce,
                                                                          ByteView associated_data,
                                                                          AeadBuffer& buffer) = 0;
  [[nodiscard]] virtual std::expected<void, CryptoError> decrypt_in_place(std::span<const std::uint8_t, 12> nonce,
                                                                          ByteView associated_data,
                                                                          AeadBuffer& buffer) = 0;
};

// AES-256-GCM under one key, fixed at creation; the key schedule is kept and the key wiped on release.
class GcmCipher final : public Aead {
 public:
  explicit GcmCipher(std::span<const std::uint8_t, 32> key);
  ~GcmCipher() override;
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  [[nodiscard]] std::expected<void, CryptoError> encrypt_in_place(std::span<const std::uint8_t, 12> nonce,
                                                                  ByteView associated_data,
                                                                  AeadBuffer& buffer) override;
  [[nodiscard]] std::expected<void, CryptoError> decrypt_in_place(std::span<const std::uint8_t, 12> nonce,
                                                                  ByteView associated_data,
                                                                  AeadBuffer& buffer) override;

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace zadazi::crypto
