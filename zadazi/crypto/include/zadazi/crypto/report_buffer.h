// The byte buffer in which reporting-token input is assembled: up to 128 bytes inline without allocating,
// then an ordinary heap vector for good.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zadazi::crypto {

class ReportBuffer {
 public:
  static constexpr std::size_t kInline = 128;

  void append(std::span<const std::uint8_t> bytes);

  [[nodiscard]] bool is_inline() const noexcept { return !on_heap_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return on_heap_ ? std::span<const std::uint8_t>(heap_) : std::span<const std::uint8_t>(inline_.data(), len_);
  }
  [[nodiscard]] std::size_t size() const noexcept { return on_heap_ ? heap_.size() : len_; }
  [[nodiscard]] std::size_t heap_capacity() const noexcept { return heap_.capacity(); }

 private:
  bool on_heap_ = false;
  std::size_t len_ = 0;
  std::array<std::uint8_t, kInline> inline_{};
  std::vector<std::uint8_t> heap_;
};

}  // namespace zadazi::crypto
