// Attachment messages from an upload: the fields each builder sets (read back from the encoded message),
// the kinds' default MIME types, and where the sidecar goes.
#include "orvalis/media/attachment_messages.h"

#include <gtest/gtest.h>

#include <set>

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"

namespace orvalis::media {
namespace {

UploadResponse upload(bool sidecar) {
  UploadResponse u;
  u.url = "https://mmg.whatsapp.net/v/x";
  u.direct_path = "/v/x";
  u.media_key.fill(1);
  u.file_sha256.fill(2);
  u.file_enc_sha256.fill(3);
  u.file_length = 1234;
  u.media_key_timestamp = 1700000000;
  if (sidecar) u.sidecar = std::vector<std::uint8_t>(10, 9);
  return u;
}

// The field numbers present at the top of an encoded message.
std::set<std::uint32_t> fields_of(const std::vector<std::uint8_t>& bytes) {
  std::set<std::uint32_t> out;
  std::size_t i = 0;
  const auto varint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0; i < bytes.size(); shift += 7) {
      const auto b = bytes[i++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (i < bytes.size()) {
    const auto key = varint();
    out.insert(static_cast<std::uint32_t>(key >> 3));
    switch (key & 7) {
      case 0:
        varint();
        break;
      case 1:
        i += 8;
        break;
      case 2:
        i += varint();
        break;
      case 5:
        i += 4;
        break;
      default:
        return out;
    }
  }
  return out;
}

TEST(AttachmentMessages, EachBuilderSetsItsFields) {
  auto image = image_message_from_upload(upload(true), {});
  ASSERT_TRUE(image.image_message.has_value());
  EXPECT_EQ(image.image_message->mimetype, "image/jpeg");
  EXPECT_EQ(fields_of(image.image_message->encode_to_vec()), (std::set<std::uint32_t>{1, 2, 4, 5, 8, 9, 11, 12}));
  EXPECT_EQ(fields_of(image.encode_to_vec()), (std::set<std::uint32_t>{3}));  // the image member alone

  AudioAttachmentOptions voice;
  voice.ptt = true;
  voice.seconds = 7;
  auto audio = audio_message_from_upload(upload(true), voice);
  ASSERT_TRUE(audio.audio_message.has_value());
  EXPECT_EQ(audio.audio_message->mime_type, "audio/ogg; codecs=opus");
  EXPECT_EQ(audio.audio_message->chunk_mac_stream, std::string(10, '\x09'));
  EXPECT_EQ(fields_of(audio.audio_message->encode_to_vec()),
            (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18}));

  VideoAttachmentOptions clip;
  clip.mime_type = "video/webm";
  auto video = video_message_from_upload(upload(true), clip);
  EXPECT_EQ(video.video_message->mime_type, "video/webm");
  EXPECT_EQ(fields_of(video.video_message->encode_to_vec()), (std::set<std::uint32_t>{1, 2, 3, 4, 6, 11, 13, 14, 18}));
  EXPECT_FALSE(video_message_from_upload(upload(false), {}).video_message->chunk_mac_stream.has_value());

  DocumentAttachmentOptions doc;
  doc.file_name = "a.pdf";
  doc.page_count = 3;
  auto document = document_message_from_upload(upload(true), doc);
  EXPECT_EQ(document.document_message->mimetype, "application/octet-stream");
  EXPECT_EQ(fields_of(document.document_message->encode_to_vec()),
            (std::set<std::uint32_t>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(document.document_message->media_key, std::string(32, '\x01'));
}

}  // namespace
}  // namespace orvalis::media
