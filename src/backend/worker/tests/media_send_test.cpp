// The pure parts of a media send: which shape a file takes, the thumbnail box, the JPEG encoder, and the
// mentions written into the message's context.
#include "worker/internal/media_send.h"

#include <gtest/gtest.h>

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "platform/gui/image/decode.h"

namespace velmora::backend::worker {
namespace {

TEST(MediaShapes, AudioTypesAreNormalisedAndTheRestAreDocuments) {
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"audio/mpeg", "audio/mpeg"}, {"audio/mp3", "audio/mpeg"},  {"audio/mp4", "audio/mp4"},
      {"audio/m4a", "audio/mp4"},   {"audio/x-m4a", "audio/mp4"}, {"audio/aac", "audio/aac"},
      {"audio/amr", "audio/amr"},   {"audio/ogg", "audio/ogg"},   {"audio/ogg; codecs=opus", std::nullopt},
      {"audio/wav", std::nullopt},  {"audio/flac", std::nullopt}, {"Audio/MPEG", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(normalize_audio_mime(in), want) << in;
}

TEST(MediaShapes, TypesByExtension) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"photo.JPG", "image/jpeg"},
      {"clip.mp4", "video/mp4"},
      {"clip.mov", "video/quicktime"},
      {"song.mp3", "audio/mpeg"},
      {"notes", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(mime_for_file_name(name), want) << name;
}

TEST(MediaShapes, ThumbnailsFitTheBox) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(fit_in_box(4000, 1000, 96), P(96, 24));
  EXPECT_EQ(fit_in_box(1, 5000, 96), P(1, 96));
  EXPECT_EQ(fit_in_box(50, 50, 96), P(96, 96));  // small pictures are scaled up to the box
  EXPECT_EQ(fit_in_box(0, 10, 96), P(1, 1));
}

TEST(MediaShapes, JpegEncodingDropsAlphaAndRefusesShortPixelBuffers) {
  std::vector<std::uint8_t> rgba(4 * 3 * 2, 200);
  auto jpeg = encode_jpeg(4, 3, std::vector<std::uint8_t>(4 * 4 * 3, 128), 88);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto back = platform::gui::image::decode_image(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width(), 4u);
  EXPECT_EQ(back->height(), 3u);
  EXPECT_FALSE(encode_jpeg(2, 2, std::vector<std::uint8_t>(15, 0), 88));
  EXPECT_FALSE(encode_jpeg(0, 2, rgba, 88));
}

TEST(MediaMentions, MentionsGoIntoTheContextOfTheFirstContent) {
  message_schema::Message m;
  m.image_message.emplace().context_info.emplace().quoted_message_id = "quoted";
  apply_mentions(m, {"15551234567@s.whatsapp.net", "mention-all"});
  ASSERT_TRUE(m.image_message->context_info);
  EXPECT_EQ(m.image_message->context_info->quoted_message_id, "quoted");  // the reply context stays
  EXPECT_EQ(m.image_message->context_info->mentioned_jids, std::vector<std::string>{"15551234567@s.whatsapp.net"});
  EXPECT_EQ(m.image_message->context_info->mention_flags, 1u);

  message_schema::Message only_all;
  only_all.document_message.emplace();
  apply_mentions(only_all, {"mention-all"});
  ASSERT_TRUE(only_all.document_message->context_info);
  EXPECT_TRUE(only_all.document_message->context_info->mentioned_jids.empty());
  EXPECT_EQ(only_all.document_message->context_info->mention_flags, 1u);

  message_schema::Message none;
  none.video_message.emplace();
  apply_mentions(none, {});
  EXPECT_FALSE(none.video_message->context_info);
}

}  // namespace
}  // namespace velmora::backend::worker
