#include "orvalis/media/attachment_messages.h"

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"

namespace orvalis::media {

namespace {

template <std::size_t N>
std::string bytes(const std::array<std::uint8_t, N>& a) {
  return std::string(a.begin(), a.end());
}
std::optional<std::string> bytes(const std::optional<std::vector<std::uint8_t>>& v) {
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}
void copy_context(message_schema::Box<message_schema::ContextInfo>& to,
                  const std::shared_ptr<const message_schema::ContextInfo>& from) {
  if (from) to = *from;
}

}  // namespace

message_schema::Message audio_message_from_upload(UploadResponse u, AudioAttachmentOptions o) {
  message_schema::Message out;
  auto& m = out.audio_message.emplace();
  m.url = std::move(u.url);
  m.mime_type = o.mime_type.value_or("audio/ogg; codecs=opus");
  m.file_sha256 = bytes(u.file_sha256);
  m.file_length = u.file_length;
  m.seconds = o.seconds;
  m.ptt = o.ptt;
  m.media_key = bytes(u.media_key);
  m.file_enc_sha256 = bytes(u.file_enc_sha256);
  m.direct_path = std::move(u.direct_path);
  m.upload_timestamp = u.media_key_timestamp;
  copy_context(m.context_info, o.context_info);
  m.chunk_mac_stream = bytes(u.sidecar);
  m.waveform = bytes(o.waveform);
  return out;
}

message_schema::Message image_message_from_upload(UploadResponse u, ImageAttachmentOptions o) {
  message_schema::Message out;
  auto& m = out.image_message.emplace();
  m.url = std::move(u.url);
  m.mimetype = o.mime_type.value_or("image/jpeg");
  m.caption = std::move(o.caption);
  m.file_sha256 = bytes(u.file_sha256);
  m.file_length = u.file_length;
  m.media_key = bytes(u.media_key);
  m.file_enc_sha256 = bytes(u.file_enc_sha256);
  m.direct_path = std::move(u.direct_path);
  m.upload_time = static_cast<std::uint64_t>(u.media_key_timestamp);
  m.thumbnail = bytes(o.thumbnail);
  copy_context(m.context_info, o.context_info);
  return out;
}

message_schema::Message video_message_from_upload(UploadResponse u, VideoAttachmentOptions o) {
  message_schema::Message out;
  auto& m = out.video_message.emplace();
  m.url = std::move(u.url);
  m.mime_type = o.mime_type.value_or("video/mp4");
  m.file_sha256 = bytes(u.file_sha256);
  m.file_length = u.file_length;
  m.seconds = o.seconds;
  m.media_key = bytes(u.media_key);
  m.caption = std::move(o.caption);
  m.gif = o.gif;
  m.file_enc_sha256 = bytes(u.file_enc_sha256);
  m.direct_path = std::move(u.direct_path);
  m.upload_timestamp = u.media_key_timestamp;
  m.field16 = bytes(o.thumbnail);
  copy_context(m.context_info, o.context_info);
  m.chunk_mac_stream = bytes(u.sidecar);
  return out;
}

message_schema::Message document_message_from_upload(UploadResponse u, DocumentAttachmentOptions o) {
  message_schema::Message out;
  auto& m = out.document_message.emplace();
  m.url = std::move(u.url);
  m.mimetype = o.mime_type.value_or("application/octet-stream");
  m.title = std::move(o.title);
  m.file_sha256 = bytes(u.file_sha256);
  m.file_length = u.file_length;
  m.page_count = o.page_count;
  m.media_key = bytes(u.media_key);
  m.file_name = std::move(o.file_name);
  m.file_enc_sha256 = bytes(u.file_enc_sha256);
  m.direct_path = std::move(u.direct_path);
  m.upload_time = u.media_key_timestamp;
  m.field16 = bytes(o.thumbnail);
  copy_context(m.context_info, o.context_info);
  m.caption = std::move(o.caption);
  return out;
}

}  // namespace orvalis::media
