// The names under which a few small vocabularies appear in logs: the kinds of business notification, the
// kinds of media attachment and the frame kinds of an MLOW table of contents.
#pragma once

#include <cstdint>
#include <string_view>

namespace zadazi::iq {

enum class BusinessNotificationType : std::uint8_t {
  RemoveJid,
  RemoveHash,
  VerifiedNameJid,
  VerifiedNameHash,
  Profile,
  ProfileHash,
  Product,
  Collection,
  Subscriptions,
  Unknown,
};
// "remove_jid", "remove_hash", ..., "unknown"
[[nodiscard]] std::string_view log_name(BusinessNotificationType type) noexcept;

enum class MediaType : std::uint8_t {
  Image,
  Video,
  Audio,
  Document,
  History,
  AppState,
  Sticker,
  StickerPack,
  StickerPackThumbnail,
  LinkThumbnail,
  ProductCatalogImage,
  GroupHistory,
  MusicArtwork,
  NewsletterMusicArtwork,
  Ptt,
  Gif,
};
// "Image", "Video", ..., "Gif"
[[nodiscard]] std::string_view debug_name(MediaType type) noexcept;

enum class TocCodec : std::uint8_t { Mlow, StandardOpus };
// "Mlow", "StandardOpus"
[[nodiscard]] std::string_view debug_name(TocCodec codec) noexcept;

}  // namespace zadazi::iq
