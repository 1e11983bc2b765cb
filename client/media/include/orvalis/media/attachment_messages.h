// The attachment member of a message made from a finished upload: the upload's references (URL, direct
// path, key, hashes, length, key time, and for audio and video the sidecar) with the kind's MIME type when
// the sender names none and the sender's own options. The message holds that member and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/media/media_upload.h"

namespace message_schema {
struct Message;
struct ContextInfo;
}  // namespace message_schema

namespace orvalis::media {

struct AudioAttachmentOptions {
  std::optional<std::string> mime_type;  // "audio/ogg; codecs=opus" when none
  std::optional<std::uint32_t> seconds;
  std::optional<bool> ptt;
  std::shared_ptr<const message_schema::ContextInfo> context_info;
  std::optional<std::vector<std::uint8_t>> waveform;
};

struct ImageAttachmentOptions {
  std::optional<std::string> mime_type;  // "image/jpeg" when none
  std::optional<std::string> caption;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::shared_ptr<const message_schema::ContextInfo> context_info;
};

struct VideoAttachmentOptions {
  std::optional<std::string> mime_type;  // "video/mp4" when none
  std::optional<std::uint32_t> seconds;
  std::optional<std::string> caption;
  std::optional<bool> gif;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::shared_ptr<const message_schema::ContextInfo> context_info;
};

struct DocumentAttachmentOptions {
  std::optional<std::string> mime_type;  // "application/octet-stream" when none
  std::optional<std::string> title;
  std::optional<std::uint32_t> page_count;
  std::optional<std::string> file_name;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::shared_ptr<const message_schema::ContextInfo> context_info;
  std::optional<std::string> caption;
};

[[nodiscard]] message_schema::Message audio_message_from_upload(UploadResponse upload, AudioAttachmentOptions options);
// The image and document builders drop the sidecar.
[[nodiscard]] message_schema::Message image_message_from_upload(UploadResponse upload, ImageAttachmentOptions options);
[[nodiscard]] message_schema::Message video_message_from_upload(UploadResponse upload, VideoAttachmentOptions options);
[[nodiscard]] message_schema::Message document_message_from_upload(UploadResponse upload,
                                                                   DocumentAttachmentOptions options);

}  // namespace orvalis::media
