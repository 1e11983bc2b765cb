#include "worker/internal/media_send.h"

#include <fcntl.h>
#include <platform/log/log.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

#include "orvalis/client/client.h"
#include "orvalis/media/attachment_messages.h"
#include "platform/gui/image/decode.h"
#include "zadazi/iq/message_id.h"
#include "zadazi/media/media_encryptor.h"
#include "zadazi/messages/message_helpers.h"
#include "zadazi/runtime/blocking.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace img = platform::gui::image;
using message_schema::Message;
using zadazi::media::MediaType;

constexpr std::string_view kUploadCancelledText = "Upload cancelled";
constexpr std::string_view kMentionAll = "mention-all";

// ---- the latch ----

void SendLatch::fire() {
  fired_.store(true, std::memory_order_release);
  event_.notify_all();
}

rt::Task<void> SendLatch::wait() const {
  for (;;) {
    auto listener = event_.listen();
    if (fired()) co_return;
    co_await listener.wait();
  }
}

// ---- pictures ----

std::optional<std::string> normalize_audio_mime(std::string_view mime) {
  if (mime == "audio/mpeg" || mime == "audio/mp3") return "audio/mpeg";
  if (mime == "audio/mp4" || mime == "audio/m4a" || mime == "audio/x-m4a") return "audio/mp4";
  if (mime == "audio/aac" || mime == "audio/amr" || mime == "audio/ogg") return std::string(mime);
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(std::uint32_t width, std::uint32_t height,
                                                                  std::span<const std::uint8_t> rgba,
                                                                  std::uint8_t quality) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height)
    return std::unexpected(std::string("the picture has no pixels to encode"));
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i)
    std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(i * 4), 3, rgb.begin() + static_cast<std::ptrdiff_t>(i * 3));
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return std::unexpected(std::string("the JPEG encoder cannot start"));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(handle, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out,
                             &out_size, TJSAMP_420, quality, 0);
  std::expected<std::vector<std::uint8_t>, std::string> result;
  if (rc != 0) {
    result = std::unexpected(std::string(tjGetErrorStr2(handle)));
  } else {
    result = std::vector<std::uint8_t>(out, out + out_size);
  }
  tjFree(out);
  tjDestroy(handle);
  return result;
}

std::pair<std::uint32_t, std::uint32_t> fit_in_box(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  if (width == 0 || height == 0) return {1, 1};
  const double scale = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto w = std::max<long>(1, std::lround(width * scale));
  const auto h = std::max<long>(1, std::lround(height * scale));
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

namespace {

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The decoders of the formats a picture may come in, chosen by the content, not by the MIME type.
std::expected<Rgba, std::string> decode_picture(const std::vector<std::uint8_t>& bytes) {
  const auto format = img::detect_format(bytes);
  if (!format || *format == img::ImageFormat::Svg)
    return std::unexpected(std::string(img::message(img::ImageError::UnknownFormat)));
  auto decoded = img::decode_image(bytes);
  if (!decoded) return std::unexpected(std::string(img::message(decoded.error())));
  Rgba out;
  out.width = static_cast<std::uint32_t>(decoded->width());
  out.height = static_cast<std::uint32_t>(decoded->height());
  out.pixels.resize(decoded->pixels.size() * 4);
  for (std::size_t i = 0; i < decoded->pixels.size(); ++i) decoded->pixels[i].to_srgba_unmultiplied(&out.pixels[i * 4]);
  return out;
}

// A box filter: each target pixel the mean of the source pixels it covers (nearest when scaling up).
Rgba scale_box(const Rgba& in, std::uint32_t w, std::uint32_t h) {
  Rgba out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint64_t y0 = static_cast<std::uint64_t>(y) * in.height / h;
    const std::uint64_t y1 = std::max<std::uint64_t>(y0 + 1, static_cast<std::uint64_t>(y + 1) * in.height / h);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint64_t x0 = static_cast<std::uint64_t>(x) * in.width / w;
      const std::uint64_t x1 = std::max<std::uint64_t>(x0 + 1, static_cast<std::uint64_t>(x + 1) * in.width / w);
      std::array<std::uint64_t, 4> sum{};
      for (std::uint64_t sy = y0; sy < y1; ++sy)
        for (std::uint64_t sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += in.pixels[(sy * in.width + sx) * 4 + c];
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c)
        out.pixels[(static_cast<std::size_t>(y) * w + x) * 4 + c] = static_cast<std::uint8_t>(sum[c] / n);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> thumbnail_of(const Rgba& picture) {
  const auto [w, h] = fit_in_box(picture.width, picture.height, 96);
  const Rgba small = scale_box(picture, w, h);
  auto jpeg = encode_jpeg(small.width, small.height, small.pixels, 60);
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

// A reader of the encrypted body that stops when the user cancels and reports what it has handed out.
class CancellableBody final : public orvalis::http::ByteReader {
 public:
  CancellableBody(std::shared_ptr<const std::vector<std::uint8_t>> body, std::uint64_t offset, std::uint64_t length,
                  std::shared_ptr<MediaSendTicket> ticket, std::shared_ptr<DownloadProgressReporter> progress)
      : body_(std::move(body)),
        at_(offset),
        end_(offset + length),
        ticket_(std::move(ticket)),
        progress_(std::move(progress)) {}
  std::expected<std::size_t, orvalis::http::HttpError> read(std::span<std::uint8_t> out) override {
    if (ticket_ && ticket_->cancelled())
      return std::unexpected(orvalis::http::HttpError{std::string(kUploadCancelledText)});
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - at_));
    std::copy_n(body_->begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    if (progress_ && n > 0) progress_->notify(at_, body_->size());
    return n;
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> body_;
  std::uint64_t at_;
  std::uint64_t end_;
  std::shared_ptr<MediaSendTicket> ticket_;
  std::shared_ptr<DownloadProgressReporter> progress_;
};

content::Media media_of(std::string mime, std::size_t size) {
  content::Media m;
  m.mime = std::move(mime);
  m.size = size;
  return m;
}

}  // namespace

rt::Task<std::expected<orvalis::media::UploadResponse, std::string>> upload_media_cancellable(
    std::shared_ptr<orvalis::client::Client> client, std::vector<std::uint8_t> bytes, MediaType type,
    std::shared_ptr<MediaSendTicket> registration, std::shared_ptr<DownloadProgressReporter> progress) {
  if (!registration) {
    auto up = co_await orvalis::client::upload_media(*client, std::move(bytes), type);
    if (!up) co_return std::unexpected(std::string(up.error().message()));
    co_return std::move(*up);
  }
  if (registration->cancelled()) co_return std::unexpected(std::string(kUploadCancelledText));
  const std::uint64_t plaintext_length = bytes.size();
  auto job = [bytes = std::move(bytes), type]() {
    return zadazi::media::encrypt_media_for_upload(bytes, type, std::nullopt, zadazi::media::SidecarChoice::ByType);
  };
  auto encrypted = co_await rt::run_blocking(*client->runtime(), std::move(job));
  if (!encrypted) co_return std::unexpected(std::string(kBackgroundFailed));
  if (!*encrypted) co_return std::unexpected(std::move(encrypted->error()));
  auto& media = **encrypted;
  orvalis::media::UploadInput input;
  input.encryption = {std::move(media.sidecar), media.media_key, media.file_sha256, media.file_enc_sha256,
                      plaintext_length};
  input.upload_length = media.data.size();
  input.media_key_timestamp = client->wall_clock_ms() / 1000;
  input.media_type = type;
  auto cipher = std::make_shared<const std::vector<std::uint8_t>>(std::move(media.data));

  std::weak_ptr<orvalis::client::Client> weak = client;
  orvalis::media::UploadOperations ops;
  ops.media_conn = [weak](bool force) -> rt::Task<std::expected<zadazi::iq::MediaConn, zadazi::base::DynError>> {
    auto c = weak.lock();
    if (!c) co_return std::unexpected(zadazi::base::make_error("client is gone"));
    auto got = co_await orvalis::client::media_conn(*c, force);
    if (!got) co_return std::unexpected(zadazi::base::DynError(std::move(got.error())));
    co_return std::move(*got);
  };
  ops.invalidate_media_conn = [weak]() -> rt::Task<void> {
    if (auto c = weak.lock()) orvalis::client::invalidate_media_conn(*c);
    co_return;
  };
  ops.execute = [client](orvalis::http::HttpRequest r) { return client->http_client().execute(std::move(r)); };
  ops.upload = [client, cipher, registration, progress](orvalis::http::HttpRequest r, std::uint64_t offset,
                                                        std::uint64_t n) -> rt::Task<orvalis::media::HttpResult> {
    auto& http = client->http_client();
    if (!http.supports_streaming_upload()) {
      if (registration->cancelled())
        co_return std::unexpected(orvalis::http::HttpError{std::string(kUploadCancelledText)});
      r.body =
          std::make_shared<const std::vector<std::uint8_t>>(cipher->begin() + static_cast<std::ptrdiff_t>(offset),
                                                            cipher->begin() + static_cast<std::ptrdiff_t>(offset + n));
      co_return co_await http.execute(std::move(r));
    }
    auto posted = [client, cipher, registration, progress, offset, n, r = std::move(r)]() mutable {
      CancellableBody body(cipher, offset, n, registration, progress);
      return client->http_client().execute_streaming_upload(std::move(r), body, n);
    };
    auto answer = co_await rt::run_blocking(*client->runtime(), std::move(posted));
    if (!answer) co_return std::unexpected(orvalis::http::HttpError{std::string(kBackgroundFailed)});
    co_return std::move(*answer);
  };
  auto up = co_await orvalis::media::upload_to_media_hosts(std::move(input), std::move(ops));
  if (!up) co_return std::unexpected(std::string(up.error().message()));
  co_return std::move(*up);
}

rt::Task<std::expected<PreparedMedia, std::string>> prepare_document(MediaSource source) {
  const std::size_t size = source.bytes.size();
  auto up = co_await upload_media_cancellable(source.client, source.bytes, MediaType::Document, source.registration,
                                              source.progress);
  if (!up) co_return std::unexpected(std::move(up.error()));
  const std::string name = source.file_name.value_or("file");
  orvalis::media::DocumentAttachmentOptions options;
  if (!source.mime.empty()) options.mime_type = source.mime;
  options.title = name;
  options.file_name = name;
  PreparedMedia out;
  out.message = orvalis::media::document_message_from_upload(std::move(*up), std::move(options));
  content::kind::Document doc;
  doc.media = media_of(source.mime, size);
  doc.file_name = name;
  out.content = std::move(doc);
  out.bytes = std::move(source.bytes);
  out.file_name = source.file_name;
  co_return out;
}

rt::Task<std::expected<PreparedMedia, std::string>> prepare_media(MediaSource source) {
  const std::string& mime = source.mime;
  const bool picture = mime == "image/jpeg" || mime == "image/png" || mime == "image/webp" || mime == "image/bmp" ||
                       mime == "image/tiff";
  if (picture) {
    auto job = [bytes = source.bytes]() { return decode_picture(bytes); };
    auto decoded = co_await rt::run_blocking(*source.client->runtime(), std::move(job));
    if (!decoded) co_return std::unexpected(std::string(kBackgroundFailed));
    if (!*decoded) co_return std::unexpected(std::move(decoded->error()));
    const Rgba& rgba = **decoded;
    std::vector<std::uint8_t> sent = std::move(source.bytes);
    if (mime != "image/jpeg") {
      auto jpeg = encode_jpeg(rgba.width, rgba.height, rgba.pixels, 88);
      if (!jpeg) co_return std::unexpected(std::move(jpeg.error()));
      sent = std::move(*jpeg);
    }
    auto thumbnail = thumbnail_of(rgba);
    auto up =
        co_await upload_media_cancellable(source.client, sent, MediaType::Image, source.registration, source.progress);
    if (!up) co_return std::unexpected(std::move(up.error()));
    orvalis::media::ImageAttachmentOptions options;
    options.mime_type = "image/jpeg";
    options.thumbnail = std::move(thumbnail);
    PreparedMedia out;
    out.message = orvalis::media::image_message_from_upload(std::move(*up), std::move(options));
    out.message.image_message->width = rgba.width;
    out.message.image_message->height = rgba.height;
    content::kind::Image image;
    image.media = media_of("image/jpeg", sent.size());
    image.media.width = rgba.width;
    image.media.height = rgba.height;
    out.content = std::move(image);
    out.bytes = std::move(sent);
    co_return out;
  }
  if (mime == "video/mp4") {
    // Without a probe of the file the video goes out as one whose probe found no video track: no
    // dimensions, duration or thumbnail.
    const std::size_t size = source.bytes.size();
    auto up = co_await upload_media_cancellable(source.client, source.bytes, MediaType::Video, source.registration,
                                                source.progress);
    if (!up) co_return std::unexpected(std::move(up.error()));
    orvalis::media::VideoAttachmentOptions options;
    options.mime_type = "video/mp4";
    options.gif = source.gif;
    PreparedMedia out;
    out.message = orvalis::media::video_message_from_upload(std::move(*up), std::move(options));
    content::kind::Video video;
    video.media = media_of("video/mp4", size);
    video.gif = source.gif;
    out.content = std::move(video);
    out.bytes = std::move(source.bytes);
    out.file_name = source.file_name;
    co_return out;
  }
  if (auto audio_mime = normalize_audio_mime(mime)) {
    const std::size_t size = source.bytes.size();
    auto up = co_await upload_media_cancellable(source.client, source.bytes, MediaType::Audio, source.registration,
                                                source.progress);
    if (!up) co_return std::unexpected(std::move(up.error()));
    orvalis::media::AudioAttachmentOptions options;
    options.mime_type = *audio_mime;
    options.ptt = false;
    PreparedMedia out;
    out.message = orvalis::media::audio_message_from_upload(std::move(*up), std::move(options));
    content::kind::Audio audio;
    audio.media = media_of(*audio_mime, size);
    out.content = std::move(audio);
    out.bytes = std::move(source.bytes);
    out.file_name = source.file_name;
    co_return out;
  }
  co_return co_await prepare_document(std::move(source));
}

// ---- finishing ----

void apply_mentions(Message& message, const std::vector<std::string>& mentions) {
  std::vector<std::string> ids;
  bool all = false;
  for (const auto& m : mentions) {
    if (m == kMentionAll) {
      all = true;
    } else {
      ids.push_back(m);
    }
  }
  if (ids.empty() && !all) return;
  message_schema::ContextInfo context;
  const Message& inner = zadazi::messages::innermost(message);
  auto take = [&](const auto& sub) {
    if (sub && sub->context_info) context = *sub->context_info;
  };
  if (inner.image_message) {
    take(inner.image_message);
  } else if (inner.video_message) {
    take(inner.video_message);
  } else if (inner.audio_message) {
    take(inner.audio_message);
  } else if (inner.document_message) {
    take(inner.document_message);
  }
  context.mentioned_jids = std::move(ids);
  if (all) context.mention_flags = context.mention_flags.value_or(0) | 1u;
  (void)zadazi::messages::set_context_info(message, context);
}

rt::Task<std::expected<FinishedMedia, std::string>> finish_outgoing_media(rt::Runtime& runtime, FinishInput in) {
  Message& message = in.prepared.message;
  content::Content content = std::move(in.prepared.content);
  const bool captioned = in.caption && in.caption->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  if (captioned) {
    if (auto* image = std::get_if<content::kind::Image>(&content)) {
      image->caption = in.caption;
      if (message.image_message) message.image_message->caption = in.caption;
    } else if (auto* video = std::get_if<content::kind::Video>(&content)) {
      video->caption = in.caption;
      if (message.video_message) message.video_message->caption = in.caption;
    } else if (auto* doc = std::get_if<content::kind::Document>(&content)) {
      doc->caption = in.caption;
      if (message.document_message) message.document_message->caption = in.caption;
    }
  }
  apply_mentions(message, in.mentions);
  const auto seconds = std::max<std::int64_t>(0, in.client->wall_clock_ms() / 1000);
  const std::string id = zadazi::iq::generate_message_id(static_cast<std::uint64_t>(seconds), in.own);

  if (zadazi::messages::is_view_once(message)) {
    if (!std::holds_alternative<content::kind::Image>(content))
      co_return std::unexpected(std::string("View once is only available for photos"));
    content = content::kind::PhoneOnly{true, false, settings::MediaKind::Photo};
  } else {
    const std::string mime = std::visit(
        [](const auto& k) -> std::string {
          if constexpr (requires { k.media; }) return k.media.mime;
          return {};
        },
        content);
    const auto name = in.prepared.file_name ? std::optional<std::string_view>(*in.prepared.file_name) : std::nullopt;
    const fs::path path = default_attachment_path(in.media_folder, in.chat, id, mime, name);
    auto write = [path, bytes = std::move(in.prepared.bytes)]() -> std::string {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return ec.message();
      // Written beside its name and moved onto it, so the cached copy is never seen half-written.
      auto staged = create_staging_file(path);
      if (!staged) return staged.error();
      const int fd = staged->second.fd();
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const std::string failure = std::error_code(errno, std::generic_category()).message();
          (void)::unlink(staged->first.c_str());
          return failure;
        }
        done += static_cast<std::size_t>(n);
      }
      if (auto synced = sync_file(fd); !synced) {
        (void)::unlink(staged->first.c_str());
        return synced.error();
      }
      staged->second.close();
      if (::rename(staged->first.c_str(), path.c_str()) != 0) {
        const std::string failure = std::error_code(errno, std::generic_category()).message();
        (void)::unlink(staged->first.c_str());
        return failure;
      }
      return {};
    };
    auto written = co_await rt::run_blocking(runtime, std::move(write));
    if (!written) co_return std::unexpected(std::string(kBackgroundFailed));
    if (!written->empty()) co_return std::unexpected(std::move(*written));
    std::visit(
        [&](auto& k) {
          if constexpr (requires { k.media; }) k.media.path = path;
        },
        content);
  }
  auto stored = std::make_shared<archive::StoredMessage>();
  stored->chat = in.chat;
  stored->id = id;
  stored->sender = in.own_key;
  stored->from_me = true;
  stored->timestamp = seconds;
  stored->content = std::move(content);
  stored->mentions = std::move(in.mention_refs);
  stored->status = archive::MessageStatus::Pending;
  co_return FinishedMedia{std::move(stored), message.encode_to_vec()};
}

// ---- the task ----

std::string mime_for_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(file_name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},     {"png", "image/png"},         {"webp", "image/webp"},
      {"bmp", "image/bmp"},  {"tif", "image/tiff"},      {"tiff", "image/tiff"},       {"gif", "image/gif"},
      {"mp4", "video/mp4"},  {"m4v", "video/mp4"},       {"mov", "video/quicktime"},   {"webm", "video/webm"},
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},       {"aac", "audio/aac"},         {"amr", "audio/amr"},
      {"ogg", "audio/ogg"},  {"wav", "audio/wav"},       {"flac", "audio/flac"},       {"pdf", "application/pdf"},
      {"txt", "text/plain"}, {"zip", "application/zip"}, {"json", "application/json"}, {"csv", "text/csv"},
  }};
  for (const auto& [e, m] : kTypes)
    if (e == ext) return std::string(m);
  return "application/octet-stream";
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(path.string() + ": could not read the file");
  return bytes;
}

// The pasted picture as a JPEG: its pixels checked against its size first.
std::expected<std::vector<std::uint8_t>, std::string> pasted_jpeg(const HeldPicture& picture) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(picture.width) * picture.height;
  if (!picture.rgba || pixels > std::numeric_limits<std::uint64_t>::max() / 4 || pixels * 4 > picture.rgba->size())
    return std::unexpected(std::string(kInvalidClipboardImage));
  return encode_jpeg(picture.width, picture.height, *picture.rgba, 88);
}

rt::Task<std::expected<FinishedMedia, std::string>> prepare_file(rt::Runtime& runtime, SendFilesTask& t) {
  MediaSource source;
  source.client = t.client;
  source.registration = t.registration;
  source.progress = t.progress;
  if (t.picture) {
    auto job = [picture = *t.picture] { return pasted_jpeg(picture); };
    auto encoded = co_await rt::run_blocking(runtime, std::move(job));
    if (!encoded) co_return std::unexpected(std::string(kBackgroundFailed));
    if (!*encoded) co_return std::unexpected(std::move(encoded->error()));
    source.bytes = std::move(**encoded);
    source.mime = "image/jpeg";
  } else {
    auto job = [file = t.file] { return read_whole(file); };
    auto read = co_await rt::run_blocking(runtime, std::move(job));
    if (!read) co_return std::unexpected(std::string(kBackgroundFailed));
    if (!*read) co_return std::unexpected(std::move(read->error()));
    source.bytes = std::move(**read);
    source.file_name = t.file.filename().string();
    source.mime = mime_for_file_name(*source.file_name);
  }
  std::expected<PreparedMedia, std::string> prepared = std::unexpected(std::string());
  if (t.as_document) {
    prepared = co_await prepare_document(std::move(source));
  } else {
    prepared = co_await prepare_media(std::move(source));
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (t.view_once) {
    if (!prepared->message.image_message)
      co_return std::unexpected(std::string("View once is only available for photos"));
    prepared->message.image_message->view_once = true;
  }
  if (t.registration && t.registration->cancelled()) co_return std::unexpected(std::string(kUploadCancelledText));
  FinishInput in{std::move(*prepared), t.mentions, t.mention_refs, t.caption, t.client, t.own, t.chat, t.own_key,
                 t.media_folder};
  co_return co_await finish_outgoing_media(runtime, std::move(in));
}

}  // namespace

rt::Task<void> send_files_task(std::shared_ptr<rt::Runtime> runtime, SendFilesTask t) {
  auto finished = co_await prepare_file(*runtime, t);
  if (t.registration && t.registration->previous) co_await t.registration->previous->wait();
  if (finished) {
    finished->stored->timestamp = std::max<std::int64_t>(0, t.client->wall_clock_ms() / 1000);
    (void)t.commands.send(WorkerCommand{
        WorkerCommand::MessagePrepared{t.chat, std::move(finished->raw), std::move(finished->stored), t.registration}});
  } else if (!t.registration || !t.registration->cancelled()) {
    const std::string_view sentence = t.picture ? "Could not send the picture: " : "Could not send the file: ";
    (void)t.commands.send(
        WorkerCommand{WorkerCommand::SendOutcome{t.chat, std::string(), std::string(sentence) + finished.error()}});
  }
  if (t.reports && t.registration) {
    t.reports->push(WorkerReport{WorkerReport::TaskFinished{t.registration->transfer_id}});
    if (t.wake) t.wake();
  }
}

}  // namespace velmora::backend::worker
