// Media sends on their way from bytes to a message the worker files: the shapes (a picture re-encoded to
// JPEG when needed with its thumbnail, an MP4 video, an audio file, or a document for everything else), the
// encrypted upload that the user can cancel and that reports its progress, the caption, mentions, message
// id and the local copy in the media folder, and the hold on the chat's order: the cancellable sends of one
// chat reach the worker in the order they were registered, each after the previous one was sent or given
// up. Everything here runs on the runtime or its blocking pool, never on the worker thread.
#pragma once

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/media/media_upload.h"
#include "velmora/backend/backend_handle.h"
#include "worker/internal/media_download.h"

namespace velmora::backend::worker {

// Fired once; waiting after the fire returns at once.
class SendLatch {
 public:
  void fire();
  [[nodiscard]] bool fired() const { return fired_.load(std::memory_order_acquire); }
  [[nodiscard]] zadazi::runtime::Task<void> wait() const;

 private:
  std::atomic<bool> fired_{false};
  zadazi::runtime::Event event_;
};

}  // namespace velmora::backend::worker

namespace velmora::backend {

// One registered send: the previous send of its chat, its cancel flag (set by the window), its own latch,
// fired when it has been sent or given up (at the latest when the last holder lets go), and the account's
// generation when it began.
struct MediaSendTicket {
  std::shared_ptr<worker::SendLatch> previous;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<worker::SendLatch> finished = std::make_shared<worker::SendLatch>();
  std::atomic<bool> committed{false};
  std::uint64_t generation = 0;
  std::uint64_t transfer_id = 0;
  ~MediaSendTicket() { finished->fire(); }
  [[nodiscard]] bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
};

}  // namespace velmora::backend

namespace velmora::backend::worker {

struct MediaSource {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<orvalis::client::Client> client;
  std::string mime;
  std::optional<std::string> file_name;
  std::shared_ptr<MediaSendTicket> registration;
  std::shared_ptr<DownloadProgressReporter> progress;
  bool gif = false;
};

struct PreparedMedia {
  message_schema::Message message;
  content::Content content;
  std::vector<std::uint8_t> bytes;  // what was uploaded
  std::optional<std::string> file_name;
};

[[nodiscard]] std::optional<std::string> normalize_audio_mime(std::string_view mime);
// The JPEG of an RGBA picture (alpha dropped), or the encoder's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                std::span<const std::uint8_t> rgba,
                                                                                std::uint8_t quality);
// The size inside a square box keeping the aspect ratio, each side rounded and at least 1.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_in_box(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t box);
// The MIME type of a file name's extension, "application/octet-stream" when unknown.
[[nodiscard]] std::string mime_for_file_name(std::string_view file_name);

[[nodiscard]] zadazi::runtime::Task<std::expected<PreparedMedia, std::string>> prepare_media(MediaSource source);
[[nodiscard]] zadazi::runtime::Task<std::expected<PreparedMedia, std::string>> prepare_document(MediaSource source);
[[nodiscard]] zadazi::runtime::Task<std::expected<orvalis::media::UploadResponse, std::string>>
upload_media_cancellable(std::shared_ptr<orvalis::client::Client> client, std::vector<std::uint8_t> bytes,
                         zadazi::media::MediaType type, std::shared_ptr<MediaSendTicket> registration,
                         std::shared_ptr<DownloadProgressReporter> progress);

struct FinishInput {
  PreparedMedia prepared;
  std::vector<std::string> mentions;              // may hold "mention-all"
  std::vector<content::MentionRef> mention_refs;  // the stored form of the same
  std::optional<std::string> caption;
  std::shared_ptr<orvalis::client::Client> client;
  std::optional<zadazi::binary::Jid> own;  // the account's phone-number address, for the message id
  std::string chat;
  std::string own_key;
  fs::path media_folder;
};

struct FinishedMedia {
  std::shared_ptr<archive::StoredMessage> stored;
  std::vector<std::uint8_t> raw;
};

void apply_mentions(message_schema::Message& message, const std::vector<std::string>& mentions);
[[nodiscard]] zadazi::runtime::Task<std::expected<FinishedMedia, std::string>> finish_outgoing_media(
    zadazi::runtime::Runtime& runtime, FinishInput input);

struct SendFilesTask {
  std::string chat;
  std::shared_ptr<orvalis::client::Client> client;
  CommandInbox::Sender commands;
  std::shared_ptr<Reports> reports;
  std::function<void()> wake;
  std::string own_key;
  std::optional<zadazi::binary::Jid> own;
  fs::path media_folder;
  std::optional<std::string> caption;
  std::vector<std::string> mentions;
  std::vector<content::MentionRef> mention_refs;
  fs::path file;
  std::optional<HeldPicture> picture;  // a pasted picture, sent instead of the file
  bool as_document = false;
  bool view_once = false;
  std::shared_ptr<MediaSendTicket> registration;
  std::shared_ptr<DownloadProgressReporter> progress;
};

inline constexpr std::string_view kInvalidClipboardImage = "Clipboard image data is invalid";

// Ends in one WorkerCommand::MessagePrepared, or one WorkerCommand::SendOutcome with the reason (none when
// the user cancelled), then the running-task entry leaves the window's list. Sends the file, or the
// pasted picture when there is one.
[[nodiscard]] zadazi::runtime::Task<void> send_files_task(std::shared_ptr<zadazi::runtime::Runtime> runtime,
                                                          SendFilesTask t);

}  // namespace velmora::backend::worker
