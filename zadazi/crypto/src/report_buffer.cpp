#include "zadazi/crypto/report_buffer.h"

#include <cstring>

namespace zadazi::crypto {

void ReportBuffer::append(std::span<const std::uint8_t> bytes) {
  if (on_heap_) {
    heap_.insert(heap_.end(), bytes.begin(), bytes.end());
    return;
  }
  const std::size_t new_len = len_ + bytes.size();
  if (new_len <= kInline) {
    if (!bytes.empty()) std::memcpy(inline_.data() + len_, bytes.data(), bytes.size());
    len_ = new_len;
    return;
  }
  heap_.reserve(new_len + kInline);
  heap_.insert(heap_.end(), inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(len_));
  heap_.insert(heap_.end(), bytes.begin(), bytes.end());
  on_heap_ = true;
  len_ = 0;
}

}  // namespace zadazi::crypto
