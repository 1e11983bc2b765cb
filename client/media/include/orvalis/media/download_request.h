// One download attempt of a media blob: the URL to fetch and what is needed to check and decrypt what comes
// back. Its debug text is what logs see of it, so it names only the URL's host and never the media key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zadazi/iq/log_names.h"

namespace orvalis::media {

using MediaHash = std::array<std::uint8_t, 32>;

// End-to-end encrypted media: the media key expands (under the media type's label) into the cipher and
// MAC keys; the two hashes check the bytes before and after decryption.
struct EncryptedMedia {
  std::array<std::uint8_t, 32> media_key{};
  MediaHash file_sha256{};
  MediaHash file_enc_sha256{};
  zadazi::iq::MediaType media_type = zadazi::iq::MediaType::Image;
};

// Media served in the clear, checked only against the hash of its bytes.
struct PlaintextMedia {
  MediaHash file_sha256{};
};

using MediaDecryption = std::variant<EncryptedMedia, PlaintextMedia>;

// Encrypted { media_key: <redacted>, file_sha256: "…", file_enc_sha256: "…", media_type: Image }
// Plaintext { file_sha256: "…" }
[[nodiscard]] std::string debug_string(const MediaDecryption& decryption);

// The host of `url` as logs may show it: lower-case, without user information, port or IPv6 brackets; none
// when the text is not an absolute URL with an authority and a non-empty, well-formed host.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

struct DownloadRequest {
  std::string url;
  MediaDecryption decryption;

  // DownloadRequest { host: Some("mmg.example.net"), decryption: … }; the path and query are never shown.
  [[nodiscard]] std::string debug_string() const;
};

}  // namespace orvalis::media
