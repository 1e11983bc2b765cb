// Signal addresses: a device's address text with its device-id suffix, and the names of sender-key
// records ("group:sender"). The text is kept inline up to 47 bytes, so building the address of a
// phone-number or LID device allocates nothing; the device id survives the `assign_*` writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zadazi/binary/jid.h"

namespace zadazi::libsignal::core {

class ProtocolAddress {
 public:
  // An empty text without suffix (callers write the text themselves, then the suffix).
  ProtocolAddress() = default;
  // An empty name followed by the suffix of `device_id`: text "." and the device id.
  explicit ProtocolAddress(std::uint32_t device_id);
  // An address from its text without suffix and a device id; the suffix is appended.
  ProtocolAddress(std::string_view name, std::uint32_t device_id);

  // Appends "." and the device id in decimal and records the suffix length.
  void append_device_suffix();
  // Replaces the text (callers that write the address form themselves).
  void set_text(std::string_view text, std::uint32_t device_id, std::uint8_t suffix_len);
  // Replaces the text by the Signal address text of `jid` (user, ":" and the device number when it is not 0,
  // "@" and the legacy server name) followed by this address's device suffix. The device id is kept.
  void assign_jid(const binary::Jid& jid);
  // Replaces the name by `name`, then the suffix.
  void assign_name(std::string_view name);
  // Empties the name and appends the suffix.
  void reset();
  // This address's name becomes `other`'s name followed by "_status", then this address's suffix.
  void assign_status_of(const ProtocolAddress& other);
  // Raw writers for the address forms of other modules: clear, append pieces, then append_device_suffix.
  void clear_text() noexcept;
  void append_text(std::string_view piece) { append(piece); }

  [[nodiscard]] std::string_view text() const noexcept;
  [[nodiscard]] std::string_view full_text() const noexcept { return text(); }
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

// Appends the Signal address text of `jid` (without suffix) to `out`'s text.
void append_jid_text(const binary::Jid& jid, ProtocolAddress& out);

class SenderKeyName {
 public:
  SenderKeyName(std::string_view group, std::string_view sender);
  // "<group jid text>:<sender address text>", the device suffix included; both give the same text for
  // the same sender, so names made on the receive and on the send side meet.
  [[nodiscard]] static SenderKeyName from_group_and_address(const binary::Jid& group, const ProtocolAddress& sender);
  [[nodiscard]] static SenderKeyName from_group_and_jid(const binary::Jid& group, const binary::Jid& sender);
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
