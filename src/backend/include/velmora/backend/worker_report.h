// The updates the backend worker sends to the window, and the progress callback of one media upload, which
// turns the tracker's percentages into upload-progress reports. A callback's state never changes after it
// is made, so it may be called from any thread any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::backend {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kUploadCancelled = "Upload cancelled";

struct UploadProgress {
  std::uint8_t percent = 0;  // whole percent done, rounded down
  std::uint64_t transfer_id = 0;
  CancelFlag cancel;                       // the upload's own flag
  std::optional<std::uint32_t> remaining;  // seconds left, rounded up; none while there is no estimate
  std::string chat_key;
  std::string file_name;  // empty when the upload has no file name
};

struct WorkerReport {
  enum class Kind : std::uint8_t { UploadProgress = 49 };
  std::variant<UploadProgress> payload;

  [[nodiscard]] Kind kind() const noexcept { return Kind::UploadProgress; }
};

class UploadProgressCallback {
 public:
  // A new upload: the next transfer id of the process (the first is 1) and a clear cancel flag. The file name
  // is the last component of `file_path` (empty for none).
  [[nodiscard]] static std::shared_ptr<const UploadProgressCallback> create(std::string chat_key,
                                                                            std::string_view file_path);

  // One report with the arguments unchanged and copies of the upload's texts.
  [[nodiscard]] WorkerReport operator()(std::uint8_t percent, std::optional<std::uint32_t> remaining) const;

  [[nodiscard]] std::uint64_t transfer_id() const noexcept { return transfer_id_; }
  [[nodiscard]] const CancelFlag& cancel_flag() const noexcept { return cancel_; }
  [[nodiscard]] const std::string& chat_key() const noexcept { return chat_key_; }
  [[nodiscard]] const std::string& file_name() const noexcept { return file_name_; }

 private:
  UploadProgressCallback(std::string chat_key, std::string file_name, std::uint64_t transfer_id)
      : chat_key_(std::move(chat_key)), file_name_(std::move(file_name)), transfer_id_(transfer_id) {}

  std::string chat_key_;
  std::string file_name_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t transfer_id_;
};

}  // namespace velmora::backend
