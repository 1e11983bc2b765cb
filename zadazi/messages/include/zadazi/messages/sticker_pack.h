// Sticker packs. A pack travels as one message pointing at an encrypted ZIP archive of WebP images plus a
// separately uploaded tray thumbnail. `build_sticker_pack` checks the pack and builds the archive with one
// record per sticker; once the archive and the thumbnail are uploaded (the thumbnail under the archive's
// media key), `build_sticker_pack_message` fills the message. Nothing here touches the disk or the network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message_schema/media.schema.h"
#include "zadazi/base/dyn_error.h"

namespace message_schema {
struct Message;
}  // namespace message_schema

namespace zadazi::messages {

inline constexpr std::size_t kMaxPackIdLength = 128;
inline constexpr std::size_t kMaxStickersPerPack = 60;

struct StickerInput {
  std::vector<std::string> emojis;
  std::optional<std::string> label;
  std::span<const std::uint8_t> webp;
};

struct StickerPackArchive {
  std::vector<std::uint8_t> zip;
  std::vector<message_schema::StickerPackSticker> stickers;  // in input order
  std::string tray_file_name;                                // the pack id and ".webp"
};

// What an upload reports, as the pack message needs it.
struct UploadedMedia {
  std::string direct_path;
  std::array<std::uint8_t, 32> media_key{};
  std::array<std::uint8_t, 32> file_sha256{};
  std::array<std::uint8_t, 32> file_enc_sha256{};
  std::uint64_t file_length = 0;
};

// The caller's five texts, placed by field number.
struct StickerPackMetadata {
  std::string field1;
  std::string name;
  std::string publisher;
  std::string field12;
  std::string caption;
};

[[nodiscard]] std::expected<StickerPackArchive, base::DynError> build_sticker_pack(
    std::string_view pack_id, std::span<const StickerInput> stickers, std::span<const std::uint8_t> tray_webp);

[[nodiscard]] std::expected<message_schema::Message, base::DynError> build_sticker_pack_message(
    const StickerPackArchive& pack, const UploadedMedia& archive, const UploadedMedia& thumbnail,
    const StickerPackMetadata& metadata);

// A RIFF/WEBP file with an animation flag in its VP8X chunk, or with an ANIM or ANMF chunk.
[[nodiscard]] bool is_animated_webp(std::span<const std::uint8_t> data) noexcept;

// The name of a sticker inside the archive: the unpadded URL-safe Base64 of its SHA-256, then ".webp".
[[nodiscard]] std::string sticker_file_name(std::span<const std::uint8_t> webp);

}  // namespace zadazi::messages
