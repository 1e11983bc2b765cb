// The checks and decryption of a downloaded attachment: the whole-buffer form (in place: the MAC is
// verified before anything is decrypted, then the hashes), and the streaming form, which decrypts while the
// body arrives, holding back only the last 26 bytes, so memory stays at one 8 KiB buffer whatever the size.
// The streaming form writes plaintext before the MAC is known to be good: on any failure what the sink
// received is unauthenticated and must be thrown away (the file download does).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvalis/http/http_client.h"
#include "orvalis/media/media_errors.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/media/media_keys.h"

namespace orvalis::media {

using ByteView = std::span<const std::uint8_t>;

// Success when `expected` is 32 bytes and the digest of `data`; otherwise "SHA-256 mismatch for plaintext
// media: expected <hex>, got <hex>".
[[nodiscard]] std::expected<void, zadazi::base::DynError> verify_plaintext_sha256(ByteView data, ByteView expected);

// On success the buffer holds the plaintext.
[[nodiscard]] std::expected<void, MediaDecryptError> decrypt_media_buffer(std::vector<std::uint8_t>& payload,
                                                                          ByteView media_key,
                                                                          zadazi::media::MediaType type);
[[nodiscard]] std::expected<void, MediaDecryptError> decrypt_and_verify_media(std::vector<std::uint8_t>& payload,
                                                                              ByteView media_key,
                                                                              zadazi::media::MediaType type,
                                                                              std::optional<ByteView> file_enc_sha256,
                                                                              std::optional<ByteView> file_sha256);

// Where verified (or, for the streaming form, not yet verified) plaintext goes.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  [[nodiscard]] virtual std::expected<void, zadazi::base::IoError> write(ByteView bytes) = 0;
};

inline constexpr std::size_t kStreamBuffer = 8192;

// The streaming check of an encrypted body read from `body`. Failures: the MediaDecryptError variants,
// "Invalid final media size", "Invalid PKCS7 padding", "Bad PKCS7 padding bytes", a read failure (an
// IoError carrying the reader's text) or the sink's IoError.
[[nodiscard]] std::expected<void, zadazi::base::DynError> decrypt_media_stream(http::ByteReader& body, MediaSink& sink,
                                                                               ByteView media_key,
                                                                               zadazi::media::MediaType type,
                                                                               std::optional<ByteView> file_enc_sha256,
                                                                               std::optional<ByteView> file_sha256);

// The streaming check of a plaintext body: "SHA-256 mismatch for plaintext media" at the end.
[[nodiscard]] std::expected<void, zadazi::base::DynError> verify_plaintext_stream(http::ByteReader& body,
                                                                                  MediaSink& sink,
                                                                                  ByteView file_sha256);

}  // namespace orvalis::media
