// Signal addresses: a device's address text with its device-id suffix, and the names of sender-key
// records ("group:sender").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zadazi::libsignal::core {

class ProtocolAddress {
 public:
  ProtocolAddress() = default;
  // An address from its text without suffix and a device id; the suffix is appended.
  ProtocolAddress(std::string_view name, std::uint32_t device_id);

  // Appends "." and the device id in decimal and records the suffix length.
  void append_device_suffix();
  // Replaces the text (callers that write the address form themselves).
  void set_text(std::string_view text, std::uint32_t device_id, std::uint8_t suffix_len);

  [[nodiscard]] std::string_view text() const noexcept;
  // The text without its device-id suffix.
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] std::uint32_t device_id() const noexcept { return device_id_; }
  [[nodiscard]] std::uint8_t suffix_len() const noexcept { return suffix_len_; }
  [[nodiscard]] bool is_inline() const noexcept { return heap_ == nullptr; }
  [[nodiscard]] std::size_t heap_capacity() const noexcept { return heap_ ? heap_cap_ : 0; }
  // "name.device", as errors show an address.
  [[nodiscard]] std::string display() const;

  ProtocolAddress(const ProtocolAddress& o);
  ProtocolAddress& operator=(const ProtocolAddress& o);
  ProtocolAddress(ProtocolAddress&&) noexcept = default;
  ProtocolAddress& operator=(ProtocolAddress&&) noexcept = default;
  friend bool operator==(const ProtocolAddress& a, const ProtocolAddress& b) noexcept {
    return a.device_id_ == b.device_id_ && a.text() == b.text();
  }

  static constexpr std::size_t kInlineCapacity = 47;

 private:
  void append(std::string_view s);
  char inline_[kInlineCapacity] = {};
  std::uint8_t inline_len_ = 0;
  std::unique_ptr<char[]> heap_;
  std::size_t heap_cap_ = 0;
  std::size_t heap_len_ = 0;
  std::uint32_t device_id_ = 0;
  std::uint8_t suffix_len_ = 0;
};

class SenderKeyName {
 public:
  SenderKeyName(std::string_view group, std::string_view sender);
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::size_t separator() const noexcept { return separator_; }
  [[nodiscard]] std::string_view group() const noexcept { return std::string_view(text_).substr(0, separator_); }
  [[nodiscard]] std::string_view sender() const noexcept { return std::string_view(text_).substr(separator_ + 1); }
  friend bool operator==(const SenderKeyName&, const SenderKeyName&) = default;

 private:
  std::string text_;
  std::size_t separator_;
};

}  // namespace zadazi::libsignal::core
