#include "zadazi/iq/log_names.h"

#include <array>

namespace zadazi::iq {

namespace {

template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view("?");
}

constexpr std::array<std::string_view, 10> kBusiness = {
    "remove_jid",   "remove_hash", "verified_name_jid", "verified_name_hash", "profile",
    "profile_hash", "product",     "collection",        "subscriptions",      "unknown"};
constexpr std::array<std::string_view, 16> kMedia = {"Image",
                                                     "Video",
                                                     "Audio",
                                                     "Document",
                                                     "History",
                                                     "AppState",
                                                     "Sticker",
                                                     "StickerPack",
                                                     "StickerPackThumbnail",
                                                     "LinkThumbnail",
                                                     "ProductCatalogImage",
                                                     "GroupHistory",
                                                     "MusicArtwork",
                                                     "NewsletterMusicArtwork",
                                                     "Ptt",
                                                     "Gif"};
constexpr std::array<std::string_view, 2> kToc = {"Mlow", "StandardOpus"};

}  // namespace

std::string_view log_name(BusinessNotificationType type) noexcept { return pick(kBusiness, type); }
std::string_view debug_name(MediaType type) noexcept { return pick(kMedia, type); }
std::string_view debug_name(TocCodec codec) noexcept { return pick(kToc, codec); }

}  // namespace zadazi::iq
