// The constants of each kind of attachment (its key-derivation label, its upload path, whether it gets a
// streaming MAC sidecar by default, which metadata a download of it must carry) and the key set derived
// from a 32-byte media key for a kind: IV, cipher key, MAC key and reference key, in that order, from
// 112 bytes of HKDF-SHA256 without salt under the kind's label.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zadazi/crypto/secret.h"
#include "zadazi/iq/log_names.h"

namespace zadazi::media {

using MediaType = iq::MediaType;
using MediaKey = std::array<std::uint8_t, 32>;

enum class DownloadRule : std::uint8_t { Either, EncryptedOnly, PlaintextOnly };

// "WhatsApp Image Keys", ..., "Group History" (13 bytes), ...
[[nodiscard]] std::string_view info_label(MediaType type) noexcept;
// "/mms/image", ..., "/product/image", ...
[[nodiscard]] std::string_view upload_path(MediaType type) noexcept;
// Video, Audio, Ptt and Gif: the bits of 0xC006.
[[nodiscard]] bool sidecar_by_default(MediaType type) noexcept;
[[nodiscard]] DownloadRule download_rule(MediaType type) noexcept;

struct MediaKeys {
  crypto::Secret<16> iv;
  crypto::Secret32 cipher_key;
  crypto::Secret32 mac_key;
  crypto::Secret32 ref_key;

  // Any key length is accepted (a wrong key fails the MAC later). Fails only as HKDF can, with
  // "HKDF expand failed: " and the derivation's text.
  [[nodiscard]] static std::expected<MediaKeys, std::string> derive(crypto::ByteView media_key, MediaType type);
};

// 32 bytes from the calling thread's generator, seeded from the operating system.
[[nodiscard]] MediaKey generate_media_key();

}  // namespace zadazi::media
