// Media through the worker against the stand-in and the test media host (real HTTPS on loopback): an
// attachment downloaded into the media folder with progress and recorded on its message, a tampered one
// refused without a file; pictures and documents uploaded encrypted, filed as pending and sent in the
// order they were picked; a send cancelled during its upload leaving nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "media_host.h"
#include "message_schema/app_entries.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/media/media_decrypt.h"
#include "platform/gui/image/decode.h"
#include "velmora_test/chat_server/media_conn_service.h"
#include "worker_fixture.h"

namespace velmora::backend::testing {
namespace {

using worker::testing::MediaHost;
using worker::testing::pattern_bytes;
namespace fs = std::filesystem;
using C = WorkerCommand;

constexpr std::string_view kChat = "15559990000@s.whatsapp.net";

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::optional<std::string> text_of(const std::optional<std::vector<std::uint8_t>>& v) {
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

// Holds every streaming upload until it is let go, so a test can act while an upload is under way.
class GatedHttp final : public orvalis::http::HttpClient {
 public:
  explicit GatedHttp(std::shared_ptr<orvalis::http::HttpClient> inner) : inner_(std::move(inner)) {}
  zadazi::runtime::Task<std::expected<orvalis::http::HttpResponse, orvalis::http::HttpError>> execute(
      orvalis::http::HttpRequest request) override {
    return inner_->execute(std::move(request));
  }
  bool supports_streaming_download() const override { return inner_->supports_streaming_download(); }
  std::expected<orvalis::http::StreamingHttpResponse, orvalis::http::HttpError> execute_streaming(
      orvalis::http::HttpRequest request) override {
    return inner_->execute_streaming(std::move(request));
  }
  bool supports_streaming_upload() const override { return true; }
  std::expected<orvalis::http::HttpResponse, orvalis::http::HttpError> execute_streaming_upload(
      orvalis::http::HttpRequest request, orvalis::http::ByteReader& body, std::uint64_t length) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lock.unlock();
    return inner_->execute_streaming_upload(std::move(request), body, length);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  bool wait_for_upload() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<orvalis::http::HttpClient> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = true;
};

// Records what the worker hands over to be sent, in order.
class RecordingSendPath final : public SendPath {
 public:
  zadazi::runtime::Task<std::optional<std::string>> send_text(std::shared_ptr<orvalis::client::Client>, std::string,
                                                              std::string, C::TextMessage) override {
    co_return std::nullopt;
  }
  zadazi::runtime::Task<std::optional<std::string>> send_encoded(std::shared_ptr<orvalis::client::Client>,
                                                                 std::string chat, std::string id,
                                                                 std::vector<std::uint8_t> raw,
                                                                 std::optional<std::uint32_t> timer) override {
    std::lock_guard lock(mutex);
    sent.push_back({std::move(chat), std::move(id), std::move(raw), timer});
    co_return std::nullopt;
  }
  struct Sent {
    std::string chat;
    std::string id;
    std::vector<std::uint8_t> raw;
    std::optional<std::uint32_t> timer;
  };
  std::mutex mutex;
  std::vector<Sent> sent;
};

class WorkerMedia : public WorkerRig {
 protected:
  void SetUp() override {
    if (!velmora_test::servers::executable_exists(velmora_test::servers::kPython3)) GTEST_SKIP() << "no python3";
    ASSERT_TRUE(media.start(rt));
    gate = std::make_shared<GatedHttp>(media.http);
    http = gate;
    send_path = sends;
  }
  void TearDown() override {
    if (gate) gate->open();
    WorkerRig::TearDown();
    rt->shutdown();
  }
  void connect() {
    prelink();
    start_server(false);
    conn_service = std::make_shared<cs::MediaConnService>(std::vector<std::string>{media.authority()}, "good");
    conn_service->install(*server);
    start_worker();
    conn = connection(0);
    ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
  }
  // A received picture whose attachment lies on the media host, filed before the worker starts.
  void file_received_picture(const std::string& id, const std::vector<std::uint8_t>& data, std::string fault = {}) {
    auto item = media.upload(*rt, data, zadazi::media::MediaType::Image);
    message_schema::Message m;
    auto& image = m.image_message.emplace();
    image.mimetype = "image/jpeg";
    image.direct_path = *item.direct_path + fault;
    image.media_key = text_of(item.media_key);
    image.file_sha256 = text_of(item.file_sha256);
    image.file_enc_sha256 = text_of(item.file_enc_sha256);
    image.file_length = item.file_length;
    archive::StoredMessage stored;
    stored.chat = std::string(kChat);
    stored.id = id;
    stored.sender = std::string(kChat);
    stored.timestamp = kT;
    content::kind::Image content;
    content.media.mime = "image/jpeg";
    content.media.size = data.size();
    stored.content = content;
    auto a = open_archive();
    const auto raw = m.encode_to_vec();
    ASSERT_TRUE(a.store_message(stored, raw));
  }
  const WorkerReport::DownloadFinished* finished(const std::string& id) {
    return wait<WorkerReport::DownloadFinished>([&](const auto& f) { return f.id == id; }, 60s);
  }
  const archive::StoredMessage* updated(const std::string& id, archive::MessageStatus status) {
    const auto* u = wait<WorkerReport::MessageUpdated>(
        [&](const auto& m) { return m.message.id == id && m.message.status == status; }, 60s);
    return u ? &u->message : nullptr;
  }
  std::vector<fs::path> media_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir / "files" / "media", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      out.push_back(it->path());
    return out;
  }

  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 4});
  MediaHost media;
  std::shared_ptr<GatedHttp> gate;
  std::shared_ptr<RecordingSendPath> sends = std::make_shared<RecordingSendPath>();
  std::shared_ptr<cs::MediaConnService> conn_service;
};

TEST_F(WorkerMedia, AnAttachmentIsDownloadedCheckedAndRecordedWithProgress) {
  const auto data = pattern_bytes(600 * 1024, 1);
  file_received_picture("IMG1", data);
  connect();
  handle.send(WorkerCommand{C::DownloadAttachment{std::nullopt, std::string(kChat), "IMG1", false}});
  const auto* done = finished("IMG1");
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->outcome) << done->outcome.error();
  const fs::path want = dir / "files" / "media" / "15559990000_s_whatsapp_net-IMG1.jpg";
  EXPECT_EQ(*done->outcome, want);
  EXPECT_EQ(read_bytes(want), data);
  EXPECT_EQ(media_files(), std::vector<fs::path>{want});
  std::vector<std::uint8_t> percents;
  for (const auto& r : seen)
    if (const auto* p = std::get_if<UploadProgress>(&r.payload); p && p->chat_key == kChat)
      percents.push_back(p->percent);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  const auto* recorded = wait<WorkerReport::MessageUpdated>([](const auto& m) { return m.message.id == "IMG1"; });
  ASSERT_NE(recorded, nullptr);
  const auto* image = std::get_if<content::kind::Image>(&recorded->message.content);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->media.path, want);
}

TEST_F(WorkerMedia, ATamperedOrMissingAttachmentLeavesNoFile) {
  file_received_picture("BAD1", pattern_bytes(200 * 1024, 2), "?fault=flip");
  file_received_picture("BAD2", pattern_bytes(200 * 1024, 3), "?fault=oversize");
  connect();
  for (const std::string id : {"BAD1", "BAD2"}) {
    handle.send(WorkerCommand{C::DownloadAttachment{std::nullopt, std::string(kChat), id, true}});
    const auto* done = finished(id);
    ASSERT_NE(done, nullptr) << id;
    EXPECT_FALSE(done->outcome) << id;
  }
  handle.send(WorkerCommand{C::DownloadAttachment{std::nullopt, std::string(kChat), "NOPE", false}});
  const auto* missing = finished("NOPE");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->outcome.error(), "This attachment is no longer in the archive");
  EXPECT_TRUE(media_files().empty());
}

TEST_F(WorkerMedia, PicturesAndDocumentsAreUploadedFiledAndSentInOrder) {
  connect();
  // A large PNG first and a small document second: the document's upload ends first, its turn comes second.
  platform::gui::ColorImage picture = platform::gui::ColorImage::filled({1200, 300}, platform::gui::Color32{});
  for (std::size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = platform::gui::Color32::from_rgb(static_cast<std::uint8_t>(i % 256),
                                                         static_cast<std::uint8_t>(i / 1200 % 256), 90);
  auto png = platform::gui::image::encode_png(picture);
  ASSERT_TRUE(png);
  fs::create_directories(dir / "picked");
  write_bytes(dir / "picked" / "screen.png", *png);
  const auto document = pattern_bytes(3000, 4);
  write_bytes(dir / "picked" / "notes.pdf", document);

  handle.send(WorkerCommand{C::SendPhotoOrVideo{
      std::string(kChat), {dir / "picked" / "screen.png"}, true, std::string("  look "), {}, std::nullopt, false}});
  handle.send(WorkerCommand{C::SendPhotoOrVideo{
      std::string(kChat), {dir / "picked" / "notes.pdf"}, false, std::nullopt, {}, std::nullopt, false}});
  // Each is filed as pending before it is sent, then marked sent.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const auto* filed = wait<WorkerReport::ChatMessagesChanged>(
        [&](const auto& c) {
          return c.chat == kChat && c.messages.size() == 1 && c.messages[0].from_me &&
                 std::find(ids.begin(), ids.end(), c.messages[0].id) == ids.end();
        },
        60s);
    ASSERT_NE(filed, nullptr) << i;
    EXPECT_EQ(filed->messages[0].status, archive::MessageStatus::Pending);
    ids.push_back(filed->messages[0].id);
  }
  for (const auto& id : ids) ASSERT_NE(updated(id, archive::MessageStatus::Sent), nullptr) << id;

  std::vector<RecordingSendPath::Sent> sent;
  {
    std::lock_guard lock(sends->mutex);
    sent = sends->sent;
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, ids[0]);
  EXPECT_EQ(sent[1].id, ids[1]);
  auto first = message_schema::decode_message_app(sent[0].raw);
  auto second = message_schema::decode_message_app(sent[1].raw);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->image_message) << "the picture goes first";
  EXPECT_EQ(first->image_message->mimetype, "image/jpeg");
  EXPECT_EQ(first->image_message->caption, "  look ");
  EXPECT_EQ(first->image_message->width, 1200u);
  EXPECT_EQ(first->image_message->height, 300u);
  ASSERT_TRUE(first->image_message->thumbnail);
  auto thumb = platform::gui::image::decode_image(
      std::vector<std::uint8_t>(first->image_message->thumbnail->begin(), first->image_message->thumbnail->end()));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width(), 96u);
  EXPECT_EQ(thumb->height(), 24u);
  ASSERT_TRUE(second->document_message);
  EXPECT_EQ(second->document_message->file_name, "notes.pdf");
  EXPECT_EQ(second->document_message->mimetype, "application/pdf");

  // What went to the host is the encrypted document: fetched back and checked, it is the file.
  orvalis::media::Downloadable item;
  item.direct_path = second->document_message->direct_path;
  item.media_key = std::vector<std::uint8_t>(second->document_message->media_key->begin(),
                                             second->document_message->media_key->end());
  item.file_sha256 = std::vector<std::uint8_t>(second->document_message->file_sha256->begin(),
                                               second->document_message->file_sha256->end());
  item.file_enc_sha256 = std::vector<std::uint8_t>(second->document_message->file_enc_sha256->begin(),
                                                   second->document_message->file_enc_sha256->end());
  item.file_length = second->document_message->file_length;
  item.media_type = zadazi::media::MediaType::Document;
  worker::AttachmentDownload d;
  d.message_id = "check";
  d.media_folder = dir / "check";
  d.download_folder = d.media_folder;
  d.chat_key = "c";
  d.mime = "application/pdf";
  d.fetch = media.fetch(rt);
  d.item = item;
  auto back = rt->block_on(worker::run_attachment_download(*rt, d));
  ASSERT_TRUE(back && *back) << (back && !*back ? back->error() : "");
  EXPECT_EQ(read_bytes(**back), document);

  // The local copies are kept in the media folder under the messages' ids.
  const auto* picture_row = updated(ids[0], archive::MessageStatus::Sent);
  const auto* image = std::get_if<content::kind::Image>(&picture_row->content);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->caption, "  look ");
  ASSERT_TRUE(image->media.path);
  EXPECT_EQ(image->media.path->parent_path(), dir / "files" / "media");
  EXPECT_EQ(image->media.mime, "image/jpeg");
  EXPECT_TRUE(platform::gui::image::decode_image(read_bytes(*image->media.path)));
}

TEST_F(WorkerMedia, ASendCancelledDuringItsUploadLeavesNothing) {
  connect();
  fs::create_directories(dir / "picked");
  write_bytes(dir / "picked" / "a.pdf", pattern_bytes(20000, 5));
  write_bytes(dir / "picked" / "b.pdf", pattern_bytes(2000, 6));
  gate->hold();
  handle.send(WorkerCommand{C::SendPhotoOrVideo{
      std::string(kChat), {dir / "picked" / "a.pdf"}, false, std::nullopt, {}, std::nullopt, false}});
  const auto* started = wait<UploadProgress>([](const auto& p) { return p.file_name == "a.pdf"; });
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(started->cancel);
  const auto task = started->transfer_id;
  ASSERT_TRUE(gate->wait_for_upload());
  started->cancel->store(true);
  gate->open();
  ASSERT_NE(wait<WorkerReport::TaskFinished>([&](const auto& f) { return f.transfer_id == task; }), nullptr);
  // The next send of the chat is not held up by the cancelled one, and is the only one filed.
  handle.send(WorkerCommand{C::SendPhotoOrVideo{
      std::string(kChat), {dir / "picked" / "b.pdf"}, false, std::nullopt, {}, std::nullopt, false}});
  const auto* filed = wait<WorkerReport::ChatMessagesChanged>(
      [](const auto& c) { return c.messages.size() == 1 && c.messages[0].from_me; }, 60s);
  ASSERT_NE(filed, nullptr);
  const auto* doc = std::get_if<content::kind::Document>(&filed->messages[0].content);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->file_name, "b.pdf");
  ASSERT_NE(updated(filed->messages[0].id, archive::MessageStatus::Sent), nullptr);
  EXPECT_EQ(media_files().size(), 1u);
  for (const auto& r : seen) EXPECT_FALSE(std::holds_alternative<WorkerReport::Notice>(r.payload));
  std::lock_guard lock(sends->mutex);
  EXPECT_EQ(sends->sent.size(), 1u);
}

TEST_F(WorkerMedia, APastedPictureGoesOutAsAJpegAndABrokenOneIsRefused) {
  connect();
  HeldPicture broken{2, 2, std::make_shared<const std::vector<std::uint8_t>>(15, 0)};
  handle.send(WorkerCommand{C::SendImage{std::string(kChat), broken, std::nullopt, {}, std::nullopt, false}});
  const auto* refused = wait<WorkerReport::Notice>([](const auto&) { return true; }, 60s);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->text, "Could not send the picture: Clipboard image data is invalid");

  std::vector<std::uint8_t> rgba(60 * 40 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  HeldPicture picture{60, 40, std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba))};
  handle.send(WorkerCommand{C::SendImage{std::string(kChat), picture, std::string("pasted"), {}, std::nullopt, false}});
  const auto* filed = wait<WorkerReport::ChatMessagesChanged>(
      [](const auto& c) { return c.messages.size() == 1 && c.messages[0].from_me; }, 60s);
  ASSERT_NE(filed, nullptr);
  const std::string id = filed->messages[0].id;
  ASSERT_NE(updated(id, archive::MessageStatus::Sent), nullptr);
  std::lock_guard lock(sends->mutex);
  ASSERT_EQ(sends->sent.size(), 1u);
  auto m = message_schema::decode_message_app(sends->sent[0].raw);
  ASSERT_TRUE(m && m->image_message);
  EXPECT_EQ(m->image_message->mimetype, "image/jpeg");
  EXPECT_EQ(m->image_message->caption, "pasted");
  EXPECT_EQ(m->image_message->width, 60u);
  ASSERT_TRUE(m->image_message->thumbnail);
  auto thumb = platform::gui::image::decode_image(
      std::vector<std::uint8_t>(m->image_message->thumbnail->begin(), m->image_message->thumbnail->end()));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width(), 96u);
  EXPECT_EQ(thumb->height(), 64u);
}

TEST_F(WorkerMedia, AViewOncePhotoKeepsNoPictureAndATimedChatsMediaCarriesItsTimer) {
  {
    auto a = open_archive();
    ASSERT_TRUE(a.ensure_chat(kChat, ""));
    ASSERT_TRUE(a.set_ephemeral_expiration(kChat, 604800, kT));
  }
  connect();
  platform::gui::ColorImage picture = platform::gui::ColorImage::filled({40, 30}, platform::gui::Color32::white());
  auto png = platform::gui::image::encode_png(picture);
  ASSERT_TRUE(png);
  fs::create_directories(dir / "picked");
  write_bytes(dir / "picked" / "secret.png", *png);
  // View once asks for one photo: a document or two files are refused before any upload.
  handle.send(WorkerCommand{C::SendPhotoOrVideo{
      std::string(kChat), {dir / "picked" / "secret.png"}, false, std::nullopt, {}, std::nullopt, true}});
  const auto* refused = wait<WorkerReport::SendRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->text, "Not sent: view-once mode is available for one photo at a time.");

  handle.send(WorkerCommand{C::SendPhotoOrVideo{
      std::string(kChat), {dir / "picked" / "secret.png"}, true, std::nullopt, {}, std::nullopt, true}});
  const auto* filed = wait<WorkerReport::ChatMessagesChanged>(
      [](const auto& c) { return c.messages.size() == 1 && c.messages[0].from_me; }, 60s);
  ASSERT_NE(filed, nullptr);
  const std::string id = filed->messages[0].id;
  const auto* once = std::get_if<content::kind::PhoneOnly>(&filed->messages[0].content);
  ASSERT_NE(once, nullptr);
  EXPECT_TRUE(once->view_once);
  EXPECT_EQ(once->once, settings::MediaKind::Photo);
  ASSERT_NE(updated(id, archive::MessageStatus::Sent), nullptr);
  EXPECT_TRUE(media_files().empty()) << "no local copy of a view-once photo";
  {
    std::lock_guard lock(sends->mutex);
    ASSERT_EQ(sends->sent.size(), 1u);
    EXPECT_EQ(sends->sent[0].timer, std::optional<std::uint32_t>(604800));
    auto m = message_schema::decode_message_app(sends->sent[0].raw);
    ASSERT_TRUE(m && m->image_message);
    EXPECT_EQ(m->image_message->view_once, true);
    EXPECT_TRUE(m->image_message->thumbnail) << "the recipient gets its thumbnail";
    ASSERT_TRUE(m->image_message->context_info);
    EXPECT_EQ(m->image_message->context_info->expiration, 604800u);
  }
  stop_worker();
  auto a = open_archive();
  auto raw = a.raw_message(kChat, id);
  ASSERT_TRUE(raw && *raw);
  auto archived = message_schema::decode_message_app(**raw);
  ASSERT_TRUE(archived && archived->image_message);
  EXPECT_FALSE(archived->image_message->thumbnail) << "the archive keeps no picture of it";
}

}  // namespace
}  // namespace velmora::backend::testing
