#include "orvalis/media/media_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "zadazi/media/media_encryptor.h"

namespace orvalis::media {

namespace base = zadazi::base;
using K = MediaDownloadError::Kind;

namespace {

bool cancelled(const DownloadLimits& limits) {
  return limits.cancelled && limits.cancelled->load(std::memory_order_acquire);
}

MediaDownloadError cancelled_error() {
  return MediaDownloadError::resource_policy(MediaBufferError::of(MediaBufferError::Kind::Cancelled));
}

// Reads at most one byte past the limit, and remembers when the body went past it.
class LimitedReader final : public http::ByteReader {
 public:
  LimitedReader(http::ByteReader& inner, std::optional<std::uint64_t> limit) : inner_(inner), limit_(limit) {}
  std::expected<std::size_t, http::HttpError> read(std::span<std::uint8_t> out) override {
    if (limit_) {
      const std::uint64_t room = *limit_ - std::min(*limit_, read_) + 1;
      if (out.size() > room) out = out.first(static_cast<std::size_t>(room));
    }
    auto got = inner_.read(out);
    if (!got) return got;
    read_ += *got;
    if (limit_ && read_ > *limit_) {
      exceeded_ = true;
      return std::unexpected(http::HttpError{"the body exceeds its byte limit"});
    }
    return got;
  }
  [[nodiscard]] bool exceeded() const { return exceeded_; }

 private:
  http::ByteReader& inner_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t read_ = 0;
  bool exceeded_ = false;
};

class LimitedSink final : public MediaSink {
 public:
  LimitedSink(MediaSink& inner, std::optional<std::uint64_t> limit) : inner_(inner), limit_(limit) {}
  std::expected<void, base::IoError> write(ByteView bytes) override {
    if (limit_ && written_ + bytes.size() > *limit_) {
      exceeded_ = true;
      return std::unexpected(base::IoError(base::IoErrorKind::Other, "the plaintext exceeds its byte limit"));
    }
    written_ += bytes.size();
    return inner_.write(bytes);
  }
  [[nodiscard]] bool exceeded() const { return exceeded_; }

 private:
  MediaSink& inner_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
  bool exceeded_ = false;
};

// A file only this process can read, written with plain writes; the writer's failures carry their cause.
class FileSink final : public MediaSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  std::expected<void, base::IoError> write(ByteView bytes) override {
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(packed(WriterIoCause{base::IoError::last_os_error()}));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

class VectorSink final : public MediaSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  std::expected<void, base::IoError> write(ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

base::DynError http_failure(const http::HttpError& e) { return base::make_error(std::string(e.text)); }

bool ends_the_loop(const MediaDownloadError& e) {
  return e.kind() == K::Rejected || e.kind() == K::ResourcePolicy || e.kind() == K::WriterIo;
}

template <class Attempt>
std::expected<void, MediaDownloadError> over_hosts(const std::vector<DownloadRequest>& requests, Attempt&& attempt) {
  if (requests.empty()) return std::unexpected(MediaDownloadError::no_hosts());
  std::optional<MediaDownloadError> last;
  for (const auto& request : requests) {
    auto done = attempt(request);
    if (done) return {};
    log_failed_host_attempt(request.debug_string(), std::nullopt, std::nullopt,
                            done.error().kind() == K::TransferFailed);
    if (ends_the_loop(done.error())) return done;
    last.emplace(std::move(done.error()));
  }
  return std::unexpected(std::move(*last));
}

std::filesystem::path temporary_sibling(const std::filesystem::path& destination) {
  std::random_device rd;
  return destination.parent_path() / fmt::format(".{}.part-{:08x}{:08x}", destination.filename().string(), rd(), rd());
}

}  // namespace

DownloadLimits limits_for(const Downloadable& item) {
  DownloadLimits limits;
  if (item.file_length) {
    limits.plaintext_limit = *item.file_length;
    limits.wire_limit = item.is_encrypted ? zadazi::media::encrypted_media_size(*item.file_length) : *item.file_length;
  }
  if (item.media_type == zadazi::media::MediaType::History)
    limits.wire_limit = std::min(limits.wire_limit.value_or(kHistoryBlobLimit), kHistoryBlobLimit);
  return limits;
}

std::expected<void, MediaDownloadError> download_request_to_sink(http::HttpClient& http, const DownloadRequest& request,
                                                                 const DownloadLimits& limits, MediaSink& sink) {
  if (cancelled(limits)) return std::unexpected(cancelled_error());
  auto response = http.execute_streaming(http::HttpRequest{"GET", request.url, {}, nullptr});
  if (!response) return std::unexpected(transport_failure(http_failure(response.error())));
  if (auto status = classify_http_status(response->status_code)) return std::unexpected(std::move(*status));

  LimitedReader body(*response->body, limits.wire_limit);
  LimitedSink out(sink, limits.plaintext_limit);
  std::expected<void, base::DynError> checked;
  if (const auto* e = std::get_if<EncryptedMedia>(&request.decryption)) {
    checked = decrypt_media_stream(body, out, e->media_key, e->media_type, ByteView(e->file_enc_sha256),
                                   ByteView(e->file_sha256));
  } else {
    checked = verify_plaintext_stream(body, out, std::get<PlaintextMedia>(request.decryption).file_sha256);
  }
  response->body.reset();
  if (body.exceeded())
    return std::unexpected(MediaDownloadError::resource_policy(
        MediaBufferError::limit_exceeded(MediaBudgetDomain::Wire, static_cast<std::size_t>(*limits.wire_limit))));
  if (out.exceeded())
    return std::unexpected(MediaDownloadError::resource_policy(MediaBufferError::limit_exceeded(
        MediaBudgetDomain::Plaintext, static_cast<std::size_t>(*limits.plaintext_limit))));
  if (!checked) return std::unexpected(classify_download_failure(std::move(checked.error())));
  if (cancelled(limits)) return std::unexpected(cancelled_error());
  return {};
}

std::expected<void, MediaDownloadError> download_to_file(http::HttpClient& http,
                                                         const std::vector<DownloadRequest>& requests,
                                                         const DownloadLimits& limits,
                                                         const std::filesystem::path& destination) {
  const auto writer_failure = [](base::IoError e) {
    return MediaDownloadError::with(K::WriterIo, base::DynError(std::move(e)));
  };
  const auto temp = temporary_sibling(destination);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(writer_failure(base::IoError::last_os_error()));
  FileSink sink(fd);
  auto done = over_hosts(requests, [&](const DownloadRequest& request) -> std::expected<void, MediaDownloadError> {
    // Each attempt starts from an empty file: nothing of a failed host's body survives.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return std::unexpected(writer_failure(base::IoError::last_os_error()));
    return download_request_to_sink(http, request, limits, sink);
  });
  if (done && ::fsync(fd) != 0) done = std::unexpected(writer_failure(base::IoError::last_os_error()));
  ::close(fd);
  if (done && ::rename(temp.c_str(), destination.c_str()) != 0)
    done = std::unexpected(writer_failure(base::IoError::last_os_error()));
  if (!done) {
    ::unlink(temp.c_str());
    return done;
  }
  const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

BudgetReservation::~BudgetReservation() {
  if (budget_ != nullptr) budget_->release(bytes_);
}

std::expected<BudgetReservation, MediaBufferError> MediaBufferBudget::reserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > limit_ - used_)
    return std::unexpected(MediaBufferError::memory_budget_exceeded(static_cast<std::size_t>(limit_)));
  used_ += bytes;
  return BudgetReservation(this, bytes);
}

std::uint64_t MediaBufferBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void MediaBufferBudget::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
}

std::expected<BufferedMedia, MediaDownloadError> download_to_memory(http::HttpClient& http,
                                                                    const std::vector<DownloadRequest>& requests,
                                                                    const DownloadLimits& limits,
                                                                    MediaBufferBudget& budget) {
  if (!limits.wire_limit)
    return std::unexpected(
        MediaDownloadError::resource_policy(MediaBufferError::of(MediaBufferError::Kind::StreamingRequired)));
  auto reservation = budget.reserve(*limits.wire_limit);
  if (!reservation) return std::unexpected(MediaDownloadError::resource_policy(reservation.error()));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(*limits.wire_limit));  // the plaintext is never longer
  auto done = over_hosts(requests, [&](const DownloadRequest& request) {
    bytes.clear();
    VectorSink sink(bytes);
    return download_request_to_sink(http, request, limits, sink);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return BufferedMedia{std::move(bytes), std::move(*reservation)};
}

}  // namespace orvalis::media
