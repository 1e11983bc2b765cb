// Downloads of media into files: the size limit checked before and during the transfer, the checked
// plaintext written into a hidden staging file beside the target and moved onto its name only once the
// whole item has passed its checks (a failed, cancelled or timed-out download deletes its staging file and
// leaves nothing under the name), progress reports per whole percent, the fallback to the media folder, and
// the attachment download task that names the files, keeps the time limit, asks the phone for a re-upload
// of expired media and hands its outcome to the worker.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/client/media_link.h"
#include "velmora/backend/backend_handle.h"
#include "worker/internal/media_files.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/message_ref.h"

namespace velmora::backend::worker {

inline constexpr std::uint64_t kAutomaticDownloadLimit = 67108864;
inline constexpr std::string_view kLimitText = "This attachment is larger than the 64 MiB automatic download limit";
inline constexpr std::string_view kTimedOut = "Download timed out";
inline constexpr std::string_view kNoLongerAvailable = "No longer available on WhatsApp's servers";

// Progress of one transfer, one report per change of the whole percent, sent straight to the window.
class DownloadProgressReporter {
 public:
  using Make = std::function<WorkerReport(std::uint8_t percent, std::optional<std::uint32_t> remaining)>;
  DownloadProgressReporter(std::shared_ptr<Reports> reports, std::function<void()> wake, Make make,
                           std::function<std::chrono::steady_clock::time_point()> now = {});
  // Any thread.
  void notify(std::uint64_t written, std::uint64_t total);

 private:
  std::shared_ptr<Reports> reports_;
  std::function<void()> wake_;
  Make make_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::uint64_t start_count_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::uint8_t> last_;
};

// Fetches the item and writes its checked plaintext through the writer; the display text of a failure.
using MediaFetch = std::function<zadazi::runtime::Task<std::expected<void, std::string>>(
    const orvalis::media::Downloadable&, std::shared_ptr<orvalis::client::MediaWriter>)>;
[[nodiscard]] MediaFetch client_fetch(std::shared_ptr<orvalis::client::Client> client);

// The staging file as the client's writer: refuses to grow past the limit and notifies the reporter.
class LimitedFileWriter final : public orvalis::client::MediaWriter {
 public:
  // Owns the file: a transfer still running on the blocking pool after its download was dropped keeps it open.
  LimitedFileWriter(StagingFile file, std::uint64_t limit, std::optional<std::uint64_t> total,
                    std::shared_ptr<DownloadProgressReporter> progress)
      : file_(std::move(file)), limit_(limit), total_(total), progress_(std::move(progress)) {}
  [[nodiscard]] int fd() const noexcept { return file_.fd(); }
  void close() noexcept { file_.close(); }
  [[nodiscard]] std::expected<void, zadazi::base::IoError> write(orvalis::media::ByteView bytes) override;
  [[nodiscard]] std::expected<void, zadazi::base::IoError> reset() override;
  // Every later write fails: the download was given up.
  void abandon() { abandoned_.store(true, std::memory_order_release); }

 private:
  StagingFile file_;
  std::uint64_t limit_;
  std::optional<std::uint64_t> total_;
  std::shared_ptr<DownloadProgressReporter> progress_;
  std::uint64_t position_ = 0;
  std::atomic<bool> abandoned_{false};
};

struct DownloadRequest {
  std::shared_ptr<DownloadProgressReporter> progress;
  MediaFetch fetch;
  orvalis::media::Downloadable item;
  std::uint64_t limit = kAutomaticDownloadLimit;
  fs::path target;
  std::optional<fs::path> fallback;
  bool unique_name = false;
};

[[nodiscard]] zadazi::runtime::Task<DownloadOutcome> download_to_file(zadazi::runtime::Runtime& runtime,
                                                                      DownloadRequest request);

// The phone's answer to a re-upload request: the new direct path, none when granted without one, or the
// failure's text.
using ReuploadRequest = std::function<zadazi::runtime::Task<std::expected<std::optional<std::string>, std::string>>(
    zadazi::binary::MessageRef key, std::vector<std::uint8_t> media_key)>;

// The message's media records, kept so that a new direct path can be put in. Which one the item came from.
enum class MediaRecordKind : std::uint8_t { Image, Video, Audio, Document, Sticker };

struct AttachmentDownload {
  std::optional<std::uint64_t> card;
  std::shared_ptr<DownloadProgressReporter> progress;
  std::string message_id;
  fs::path media_folder;
  std::string chat_key;
  std::string mime;
  fs::path download_folder;
  std::vector<std::uint8_t> media_key;
  std::optional<std::string> file_name;
  std::chrono::milliseconds time_limit{120000};
  std::optional<zadazi::binary::Jid> chat;
  std::optional<zadazi::binary::Jid> participant;
  MediaFetch fetch;
  ReuploadRequest reupload;  // none: the phone cannot be asked
  orvalis::media::Downloadable item;
  CommandInbox::Sender commands;
  std::uint64_t limit = kAutomaticDownloadLimit;
  bool user_folder = false;
  bool reupload_allowed = true;
  bool from_me = false;
};

// 120 s, and one more for every full 128 KiB the item declares.
[[nodiscard]] std::chrono::milliseconds download_time_limit(std::optional<std::uint64_t> declared);

// Sends one WorkerCommand::AttachmentDownloaded with the outcome.
[[nodiscard]] zadazi::runtime::Task<void> attachment_download_task(std::shared_ptr<zadazi::runtime::Runtime> runtime,
                                                                   AttachmentDownload d);
// The outcome itself; the task sends it.
[[nodiscard]] zadazi::runtime::Task<DownloadOutcome> run_attachment_download(zadazi::runtime::Runtime& runtime,
                                                                             AttachmentDownload& d);

// The recording of a successful download's path: an error, or whether a message row changed.
[[nodiscard]] DownloadOutcome recorded_download_result(DownloadOutcome outcome,
                                                       const std::expected<bool, std::string>& recorded);

}  // namespace velmora::backend::worker
