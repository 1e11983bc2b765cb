// Downloading media: one request streamed through the checks into a sink, and the two destinations the
// client uses. A file download writes into a private temporary sibling and renames it over the
// destination only after every check passed, so a tampered, truncated or refused file leaves nothing on
// disk. A memory download reserves its buffer from the client-wide budget before the first byte.
// Every download is bounded by its own byte limits: what an item announces (its encrypted size; at most
// 64 MiB + 26 for a history blob) and, for the plaintext, its length; a body longer than that is refused
// as soon as it passes the bound. Streaming holds one 8 KiB buffer of body whatever the attachment's size.
// All of it blocks: it runs on the runtime's blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvalis/http/http_client.h"
#include "orvalis/media/download_errors.h"
#include "orvalis/media/download_request.h"
#include "orvalis/media/media_decrypt.h"
#include "orvalis/media/media_urls.h"

namespace orvalis::media {

inline constexpr std::uint64_t kHistoryBlobLimit = 64ULL * 1024 * 1024 + 26;
// The client-wide budget of media bodies held in memory at once.
inline constexpr std::uint64_t kDefaultMediaBufferBudget = 128ULL * 1024 * 1024;

struct DownloadLimits {
  std::optional<std::uint64_t> wire_limit;
  std::optional<std::uint64_t> plaintext_limit;
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

// The bounds an item announces: the exact encrypted size of its length (a plaintext item: the length
// itself); a history blob never more than kHistoryBlobLimit, known length or not.
[[nodiscard]] DownloadLimits limits_for(const Downloadable& item);

[[nodiscard]] std::expected<void, MediaDownloadError> download_request_to_sink(http::HttpClient& http,
                                                                               const DownloadRequest& request,
                                                                               const DownloadLimits& limits,
                                                                               MediaSink& sink);

// Tries the requests in order; a refusal of the credentials (401, 403) or a budget refusal ends the loop,
// any other failure moves to the next host. The last failure is returned.
[[nodiscard]] std::expected<void, MediaDownloadError> download_to_file(http::HttpClient& http,
                                                                       const std::vector<DownloadRequest>& requests,
                                                                       const DownloadLimits& limits,
                                                                       const std::filesystem::path& destination);

class MediaBufferBudget;

// Bytes held against a MediaBufferBudget, given back when dropped.
class BudgetReservation {
 public:
  BudgetReservation(BudgetReservation&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
  BudgetReservation& operator=(BudgetReservation&&) = delete;
  ~BudgetReservation();
  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  friend class MediaBufferBudget;
  BudgetReservation(MediaBufferBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  MediaBufferBudget* budget_;
  std::uint64_t bytes_;
};

// Never waits: a reservation that does not fit fails at once with MemoryBudgetExceeded.
class MediaBufferBudget {
 public:
  explicit MediaBufferBudget(std::uint64_t limit = kDefaultMediaBufferBudget) : limit_(limit) {}
  [[nodiscard]] std::expected<BudgetReservation, MediaBufferError> reserve(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t used() const;
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

 private:
  friend class BudgetReservation;
  void release(std::uint64_t bytes);
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
};

struct BufferedMedia {
  std::vector<std::uint8_t> bytes;
  BudgetReservation reservation;
};

// The whole plaintext in memory. The wire limit is required: a download without one is refused with
// StreamingRequired, since nothing would bound its buffer.
[[nodiscard]] std::expected<BufferedMedia, MediaDownloadError> download_to_memory(
    http::HttpClient& http, const std::vector<DownloadRequest>& requests, const DownloadLimits& limits,
    MediaBufferBudget& budget);

}  // namespace orvalis::media
