#include "worker/internal/media_download.h"

#include <platform/log/log.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "orvalis/media/download_errors.h"
#include "zadazi/binary/message_ref.h"
#include "zadazi/runtime/blocking.h"
#include "zadazi/runtime/timeout.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
using zadazi::base::IoError;
using zadazi::base::IoErrorKind;

namespace {

constexpr std::string_view kDownloadTarget = "velmora::backend::worker";

// Deletes a staging file however its download ends: a failure, a cancellation or a time limit that drops
// the download at an await. The writer is told first, so that a transfer still running on the blocking pool
// stops at its next write; its open file then holds only an unlinked inode.
class StagingGuard {
 public:
  StagingGuard(fs::path path, std::shared_ptr<LimitedFileWriter> writer)
      : path_(std::move(path)), writer_(std::move(writer)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    if (writer_) writer_->abandon();
    (void)::unlink(path_.c_str());
  }

 private:
  fs::path path_;
  std::shared_ptr<LimitedFileWriter> writer_;
};

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

bool same_path(const fs::path& a, const fs::path& b) { return normal(a) == normal(b); }

// The staging file's bytes copied over the second staging file, on the blocking pool.
std::string copy_file_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec ? ec.message() : std::string();
}

}  // namespace

// ---- progress ----

DownloadProgressReporter::DownloadProgressReporter(std::shared_ptr<Reports> reports, std::function<void()> wake,
                                                   Make make,
                                                   std::function<std::chrono::steady_clock::time_point()> now)
    : reports_(std::move(reports)), wake_(std::move(wake)), make_(std::move(make)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void DownloadProgressReporter::notify(std::uint64_t written, std::uint64_t total) {
  if (total == 0) return;
  const std::uint64_t done = std::min(written, total);
  // done * 100 / total without overflow.
  const auto percent = static_cast<std::uint8_t>(done / total * 100 + (done % total) * 100 / total);
  std::optional<std::uint32_t> estimate;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::uint64_t since = 0;
    if (!start_ || total != total_) {
      start_ = now;
      start_count_ = written;
      total_ = total;
    } else {
      since = written > start_count_ ? written - start_count_ : 0;
    }
    if (last_ && *last_ == percent) return;
    last_ = percent;
    const std::chrono::duration<double> elapsed = now - *start_;
    if (since > 0 && elapsed.count() >= 1.0) {
      const double left = std::ceil(static_cast<double>(total - done) * elapsed.count() / static_cast<double>(since));
      estimate = static_cast<std::uint32_t>(std::clamp(left, 0.0, 4294967295.0));
    }
  }
  auto made = make_(percent, estimate);
  if (reports_) reports_->push(std::move(made));
  if (wake_) wake_();
}

// ---- the writer ----

std::expected<void, IoError> LimitedFileWriter::write(orvalis::media::ByteView bytes) {
  if (abandoned_.load(std::memory_order_acquire)) return std::unexpected(IoError(IoErrorKind::Interrupted));
  const std::uint64_t room = position_ > limit_ ? 0 : limit_ - position_;
  if (bytes.size() > room) return std::unexpected(IoError(IoErrorKind::Other, std::string(kLimitText)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file_.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    done += static_cast<std::size_t>(n);
  }
  position_ += bytes.size();
  if (progress_ && total_) progress_->notify(position_, *total_);
  return {};
}

std::expected<void, IoError> LimitedFileWriter::reset() {
  if (::ftruncate(file_.fd(), 0) != 0 || ::lseek(file_.fd(), 0, SEEK_SET) != 0)
    return std::unexpected(IoError::last_os_error());
  position_ = 0;
  return {};
}

MediaFetch client_fetch(std::shared_ptr<orvalis::client::Client> client) {
  return [client](const orvalis::media::Downloadable& item,
                  std::shared_ptr<orvalis::client::MediaWriter> writer) -> rt::Task<std::expected<void, std::string>> {
    auto done = co_await orvalis::client::download_media_to_writer(*client, item, std::move(writer));
    if (done) co_return std::expected<void, std::string>{};
    auto error = orvalis::media::to_dyn_error(std::move(done.error()));
    std::string text = error.message();
    if (const std::string whole = error.alternate(); whole.find(kLimitText) != std::string::npos)
      text = std::string(kLimitText);
    co_return std::unexpected(std::move(text));
  };
}

// ---- download into a file ----

rt::Task<DownloadOutcome> download_to_file(rt::Runtime& runtime, DownloadRequest request) {
  const auto declared = request.item.file_length;
  if (declared && *declared > request.limit) co_return std::unexpected(std::string(kLimitText));
  if (!declared) request.progress.reset();

  auto prepared = co_await prepare_download_target(runtime, request.target, request.fallback);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto writer = std::make_shared<LimitedFileWriter>(std::move(prepared->file), request.limit, declared,
                                                    std::move(request.progress));
  StagingGuard guard(prepared->staging, writer);

  auto fetched = co_await request.fetch(request.item, writer);
  if (!fetched) {
    const std::string& text = fetched.error();
    co_return std::unexpected(text.find(kLimitText) != std::string::npos ? std::string(kLimitText) : text);
  }
  // Only the whole, checked item reaches its name, and it is on disk before the name points at it.
  // Blocking jobs are named, not temporaries inside the co_await: g++ 12 destroys such captures twice.
  auto sync = [writer] { return sync_file(writer->fd()); };
  auto synced = co_await rt::run_blocking(runtime, std::move(sync));
  if (!synced) co_return std::unexpected(std::string(kBackgroundFailed));
  if (!*synced) co_return std::unexpected(std::move(synced->error()));
  writer->close();

  const fs::path chosen = prepared->target;
  const fs::path staging = prepared->staging;
  std::string move_error;
  if (request.unique_name && same_path(chosen, request.target)) {
    auto place = [staging, chosen] { return place_at_free_name(staging, chosen); };
    auto placed = co_await rt::run_blocking(runtime, std::move(place));
    if (!placed) {
      move_error = std::string(kBackgroundFailed);
    } else if (*placed) {
      co_return std::move(**placed);
    } else {
      move_error = std::move(placed->error());
    }
  } else {
    auto moved = co_await replace_with_staged_file(runtime, staging, chosen);
    if (moved) co_return chosen;
    move_error = std::move(moved.error());
  }

  if (!request.fallback || same_path(*request.fallback, chosen)) co_return std::unexpected(std::move(move_error));
  auto second = co_await prepare_download_target(runtime, *request.fallback, std::nullopt);
  if (!second) co_return std::unexpected(std::move(second.error()));
  second->file.close();
  StagingGuard second_guard(second->staging, nullptr);
  const fs::path second_staging = second->staging;
  auto copy = [staging, second_staging] { return copy_file_over(staging, second_staging); };
  auto copied = co_await rt::run_blocking(runtime, std::move(copy));
  if (!copied) co_return std::unexpected(std::string(kBackgroundFailed));
  if (!copied->empty()) co_return std::unexpected(std::move(*copied));
  auto moved = co_await replace_with_staged_file(runtime, second_staging, *request.fallback);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_return *request.fallback;
}

// ---- the attachment download task ----

std::chrono::milliseconds download_time_limit(std::optional<std::uint64_t> declared) {
  const std::uint64_t extra = declared ? *declared / 131072 : 0;
  const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000) - 120;
  return std::chrono::seconds(static_cast<std::int64_t>(120 + std::min(extra, cap)));
}

namespace {

bool expired_answer(const std::string& text) {
  return text.find("403") != std::string::npos || text.find("404") != std::string::npos ||
         text.find("410") != std::string::npos;
}

rt::Task<DownloadOutcome> attempts(rt::Runtime& runtime, AttachmentDownload& d, fs::path target,
                                   std::optional<fs::path> fallback, bool unique) {
  auto request = [&](orvalis::media::Downloadable item) {
    return DownloadRequest{d.progress, d.fetch, std::move(item), d.limit, target, fallback, unique};
  };
  auto first = co_await download_to_file(runtime, request(d.item));
  if (first) co_return first;
  const std::string& text = first.error();
  if (!expired_answer(text) || !d.reupload_allowed || d.media_key.empty() || !d.chat || d.message_id.empty())
    co_return first;
  auto key = zadazi::binary::validate_message_target(*d.chat, zadazi::base::SmallString(d.message_id), d.participant,
                                                     d.from_me);
  if (!key || d.media_key.size() != 32) co_return first;
  if (!d.reupload) {
    platform::log::info(kDownloadTarget, "media re-upload was not granted");
    co_return std::unexpected(std::string(kNoLongerAvailable));
  }
  auto granted = co_await d.reupload(std::move(*key), d.media_key);
  if (!granted) {
    platform::log::info(kDownloadTarget, "media re-upload was not granted");
    co_return std::unexpected(std::string(kNoLongerAvailable));
  }
  if (!*granted) co_return std::unexpected(std::string(kNoLongerAvailable));
  auto item = d.item;
  item.direct_path = std::move(**granted);
  item.static_url.reset();
  co_return co_await download_to_file(runtime, request(std::move(item)));
}

}  // namespace

rt::Task<DownloadOutcome> run_attachment_download(rt::Runtime& runtime, AttachmentDownload& d) {
  const std::string attachment_id = d.card ? d.message_id + "-card-" + std::to_string(*d.card) : d.message_id;
  const std::optional<std::string_view> name =
      d.file_name ? std::optional<std::string_view>(*d.file_name) : std::nullopt;
  const fs::path fallback = default_attachment_path(d.media_folder, d.chat_key, attachment_id, d.mime, name);
  fs::path target;
  bool unique = false;
  std::optional<std::string> stem = d.file_name && d.user_folder ? user_file_stem(*d.file_name) : std::nullopt;
  if (stem) {
    target = d.download_folder / (*stem + "." + attachment_extension(d.mime, name));
    unique = true;
  } else {
    target = default_attachment_path(d.download_folder, d.chat_key, attachment_id, d.mime, name);
  }
  // A name from a message never leads out of the chosen folder.
  if (!same_path(target.parent_path(), d.download_folder)) {
    target = fallback;
    unique = false;
  }
  auto within = co_await rt::runtime_timeout(runtime, d.time_limit, attempts(runtime, d, target, fallback, unique));
  if (!within) co_return std::unexpected(std::string(kTimedOut));
  co_return std::move(*within);
}

rt::Task<void> attachment_download_task(std::shared_ptr<rt::Runtime> runtime, AttachmentDownload d) {
  auto outcome = co_await run_attachment_download(*runtime, d);
  (void)d.commands.send(WorkerCommand{
      WorkerCommand::AttachmentDownloaded{d.card, std::move(d.chat_key), std::move(d.message_id), std::move(outcome)}});
}

DownloadOutcome recorded_download_result(DownloadOutcome outcome, const std::expected<bool, std::string>& recorded) {
  if (!recorded) {
    platform::log::warn(kDownloadTarget, "could not store a downloaded attachment's path: {}", recorded.error());
    return std::unexpected(std::string("Could not record the downloaded file in the archive. The file has been kept"));
  }
  if (!*recorded) return std::unexpected(std::string("This attachment is no longer in the archive"));
  return outcome;
}

}  // namespace velmora::backend::worker
