#include "zadazi/base/small_string.h"

#include <algorithm>
#include <cstdlib>

namespace zadazi::base {

void SmallString::assign(std::string_view text) {
  if (text.size() > UINT32_MAX) std::abort();  // texts of 4 GiB are a programming error, not input
  size_ = static_cast<std::uint32_t>(text.size());
  if (text.size() <= kInlineCapacity) {
    mode_ = Mode::Inline;
    if (!text.empty()) std::memcpy(inline_, text.data(), text.size());
    if (text.size() < kInlineCapacity) inline_[text.size()] = '\0';
    return;
  }
  mode_ = Mode::Heap;
  ext_.cap = text.size();
  ext_.ptr = new char[text.size()];
  std::memcpy(ext_.ptr, text.data(), text.size());
}

void SmallString::reserve(std::size_t wanted) {
  if (mode_ != Mode::Unowned && wanted <= capacity()) return;
  if (mode_ == Mode::Unowned && wanted <= kInlineCapacity) {
    SmallString copy(view());
    *this = std::move(copy);
    return;
  }
  std::size_t cap = std::max(wanted, std::max<std::size_t>(size_, kInlineCapacity) * 2);
  char* fresh = new char[cap];
  if (size_ != 0) std::memcpy(fresh, data(), size_);
  std::uint32_t keep = size_;
  release();
  ext_.ptr = fresh;
  ext_.cap = cap;
  size_ = keep;
  mode_ = Mode::Heap;
}

void SmallString::append(std::string_view text) {
  if (text.empty()) return;
  if (size_ + text.size() > UINT32_MAX) std::abort();
  std::size_t total = size_ + text.size();
  if (mode_ == Mode::Unowned || total > capacity()) {
    // `text` may point into our own bytes: copy it out before reallocating.
    std::string keep(text);
    reserve(total);
    std::memcpy(const_cast<char*>(data()) + size_, keep.data(), keep.size());
  } else {
    std::memmove(const_cast<char*>(data()) + size_, text.data(), text.size());
  }
  size_ = static_cast<std::uint32_t>(total);
  if (mode_ == Mode::Inline && total < kInlineCapacity) inline_[total] = '\0';
}

}  // namespace zadazi::base
