#include "zadazi/iq/log_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zadazi::iq {
namespace {

template <class E>
std::string all_names(std::size_t count, std::string_view (*name)(E) noexcept) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += name(static_cast<E>(i));
  }
  return out;
}

TEST(LogNames, EveryVariantInItsOrder) {
  EXPECT_EQ(all_names<BusinessNotificationType>(10, &log_name),
            "remove_jid,remove_hash,verified_name_jid,verified_name_hash,profile,profile_hash,product,collection,"
            "subscriptions,unknown");
  std::string_view (*media)(MediaType) noexcept = &debug_name;
  EXPECT_EQ(all_names<MediaType>(16, media),
            "Image,Video,Audio,Document,History,AppState,Sticker,StickerPack,StickerPackThumbnail,LinkThumbnail,"
            "ProductCatalogImage,GroupHistory,MusicArtwork,NewsletterMusicArtwork,Ptt,Gif");
  std::string_view (*toc)(TocCodec) noexcept = &debug_name;
  EXPECT_EQ(all_names<TocCodec>(2, toc), "Mlow,StandardOpus");
}

}  // namespace
}  // namespace zadazi::iq
