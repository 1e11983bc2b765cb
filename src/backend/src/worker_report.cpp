#include "velmora/backend/worker_report.h"

#include <filesystem>

namespace velmora::backend {

namespace {
std::atomic<std::uint64_t> next_transfer_id{1};
}  // namespace

std::shared_ptr<const UploadProgressCallback> UploadProgressCallback::create(std::string chat_key,
                                                                             std::string_view file_path) {
  std::string name = file_path.empty() ? std::string() : std::filesystem::path(file_path).filename().string();
  const std::uint64_t id = next_transfer_id.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const UploadProgressCallback>(
      new UploadProgressCallback(std::move(chat_key), std::move(name), id));
}

WorkerReport UploadProgressCallback::operator()(std::uint8_t percent, std::optional<std::uint32_t> remaining) const {
  return WorkerReport{UploadProgress{percent, transfer_id_, cancel_, remaining, chat_key_, file_name_}};
}

}  // namespace velmora::backend
