// The encryption of an attachment for upload, in one pass over the plaintext: AES-256-CBC with PKCS#7
// padding, a 10-byte HMAC-SHA256 over the IV and the ciphertext appended, the SHA-256 of the plaintext and
// of the uploaded bytes, and for streamable kinds the sidecar of per-chunk MACs. The encrypted size of n
// plaintext bytes is floor(n / 16) * 16 + 26, so the output can be sized before the first byte.
// `update` appends the ciphertext of every whole block to the caller's buffer, which the caller may drain
// between calls (to a file, say); `finish` appends the last block and the MAC.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/crypto/digest.h"
#include "zadazi/media/media_keys.h"

namespace zadazi::media {

struct MediaEncryptionResult {
  std::optional<std::vector<std::uint8_t>> sidecar;  // present when the sidecar was on
  MediaKey media_key{};
  crypto::Digest32 file_sha256{};
  crypto::Digest32 file_enc_sha256{};
  std::uint64_t file_length = 0;
};

[[nodiscard]] constexpr std::uint64_t encrypted_media_size(std::uint64_t plaintext_length) noexcept {
  return plaintext_length / 16 * 16 + 26;
}

class MediaEncryptor {
 public:
  [[nodiscard]] static std::expected<MediaEncryptor, std::string> with_key(const MediaKey& media_key, MediaType type,
                                                                           bool sidecar);
  [[nodiscard]] static std::expected<MediaEncryptor, std::string> with_random_key(MediaType type, bool sidecar);
  MediaEncryptor(MediaEncryptor&&) noexcept;
  MediaEncryptor& operator=(MediaEncryptor&&) noexcept;
  ~MediaEncryptor();

  void update(crypto::ByteView plaintext, std::vector<std::uint8_t>& out);
  [[nodiscard]] MediaEncryptionResult finish(std::vector<std::uint8_t>& out) &&;

 private:
  struct State;
  explicit MediaEncryptor(std::unique_ptr<State> state);
  void encrypt_blocks(crypto::ByteView blocks, std::vector<std::uint8_t>& out);
  std::unique_ptr<State> state_;
};

enum class SidecarChoice : std::uint8_t { Yes, No, ByType };

// The encrypted file (ciphertext and MAC), the sidecar when kept, the media key and the two digests.
struct EncryptedMedia {
  std::vector<std::uint8_t> data;
  std::optional<std::vector<std::uint8_t>> sidecar;
  MediaKey media_key{};
  crypto::Digest32 file_sha256{};
  crypto::Digest32 file_enc_sha256{};
};

// One call over a whole plaintext; a fresh key when none is given. Fails only as key derivation can.
[[nodiscard]] std::expected<EncryptedMedia, std::string> encrypt_media_for_upload(crypto::ByteView plaintext,
                                                                                  MediaType type,
                                                                                  std::optional<MediaKey> media_key,
                                                                                  SidecarChoice sidecar);

}  // namespace zadazi::media
