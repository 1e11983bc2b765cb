// The Signal address of a remote device: a name and a numeric device id, whose full text (name, ".", the
// device id in decimal) keys every stored session and identity. The name is kept inline up to 47 bytes, so
// building the address of a phone-number or LID device allocates nothing. A buffer is reusable: the device id
// survives `assign_*` and `reset`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/binary/jid.h"

namespace zadazi::keys {

class ProtocolAddress {
 public:
  static constexpr std::size_t kInlineCapacity = 47;

  // An address with an empty name: full text "." and the device id.
  explicit ProtocolAddress(std::uint32_t device_id = 0);
  // `name` followed by the device-id suffix.
  ProtocolAddress(std::string_view name, std::uint32_t device_id);

  ProtocolAddress(const ProtocolAddress& other);
  ProtocolAddress& operator=(const ProtocolAddress& other);
  ProtocolAddress(ProtocolAddress&& other) noexcept;
  ProtocolAddress& operator=(ProtocolAddress&& other) noexcept;
  ~ProtocolAddress() = default;

  // Appends "." and the decimal device id and records the suffix length.
  void append_device_suffix();
  // Empties the name and appends the suffix.
  void reset();
  // This buffer's name becomes `other`'s name followed by "_status", then this buffer's suffix.
  void assign_status_of(const ProtocolAddress& other);
  // Replaces the name by `name` and appends the suffix.
  void assign_name(std::string_view name);
  // Replaces the name by the address text of `jid` (user, ":" and the device number when not 0, "@" and the
  // legacy server name) and appends the suffix.
  void assign_jid(const binary::Jid& jid);

  // Raw writers of the name buffer, for the address writers of other modules: clear, then append pieces,
  // then `append_device_suffix`.
  void clear_text() noexcept;
  void append_text(std::string_view piece);

  // The name and suffix.
  [[nodiscard]] std::string_view full_text() const noexcept { return {data(), len_}; }
  // The full text without its suffix.
  [[nodiscard]] std::string_view name() const noexcept { return {data(), len_ - suffix_len_}; }
  [[nodiscard]] std::uint32_t device_id() const noexcept { return device_id_; }
  [[nodiscard]] std::uint8_t suffix_len() const noexcept { return suffix_len_; }
  [[nodiscard]] bool is_inline() const noexcept { return !on_heap_; }

  friend bool operator==(const ProtocolAddress& a, const ProtocolAddress& b) noexcept {
    return a.full_text() == b.full_text();
  }

 private:
  [[nodiscard]] const char* data() const noexcept { return on_heap_ ? heap_.data() : inline_.data(); }

  std::array<char, kInlineCapacity> inline_{};
  std::string heap_;
  std::size_t len_ = 0;
  bool on_heap_ = false;
  std::uint8_t suffix_len_ = 0;
  std::uint32_t device_id_ = 0;
};

// Writes the address text of `jid` into the name buffer (after what it already holds).
void write_jid_legacy_server(const binary::Jid& jid, ProtocolAddress& out);

// Hosted servers as callers that look up primary identities see them: Hosted as Pn, HostedLid as Lid.
[[nodiscard]] constexpr binary::JidServer unhosted_server(binary::JidServer server) noexcept {
  if (server == binary::JidServer::Hosted) return binary::JidServer::Pn;
  if (server == binary::JidServer::HostedLid) return binary::JidServer::Lid;
  return server;
}

// The "status" companion of an address; none for addresses on the hosted servers.
[[nodiscard]] std::optional<ProtocolAddress> status_address_of(const ProtocolAddress& address);

}  // namespace zadazi::keys
