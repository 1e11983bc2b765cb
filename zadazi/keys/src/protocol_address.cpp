#include "zadazi/keys/protocol_address.h"

#include <charconv>
#include <cstring>

namespace zadazi::keys {

ProtocolAddress::ProtocolAddress(std::uint32_t device_id) : device_id_(device_id) { append_device_suffix(); }

ProtocolAddress::ProtocolAddress(std::string_view name, std::uint32_t device_id) : device_id_(device_id) {
  assign_name(name);
}

ProtocolAddress::ProtocolAddress(const ProtocolAddress& other)
    : inline_(other.inline_),
      heap_(other.heap_),
      len_(other.len_),
      on_heap_(other.on_heap_),
      suffix_len_(other.suffix_len_),
      device_id_(other.device_id_) {}

ProtocolAddress& ProtocolAddress::operator=(const ProtocolAddress& other) {
  if (this != &other) {
    inline_ = other.inline_;
    heap_ = other.heap_;
    len_ = other.len_;
    on_heap_ = other.on_heap_;
    suffix_len_ = other.suffix_len_;
    device_id_ = other.device_id_;
  }
  return *this;
}

ProtocolAddress::ProtocolAddress(ProtocolAddress&& other) noexcept
    : inline_(other.inline_),
      heap_(std::move(other.heap_)),
      len_(other.len_),
      on_heap_(other.on_heap_),
      suffix_len_(other.suffix_len_),
      device_id_(other.device_id_) {
  other.on_heap_ = false;
  other.len_ = 0;
  other.suffix_len_ = 0;
}

ProtocolAddress& ProtocolAddress::operator=(ProtocolAddress&& other) noexcept {
  if (this != &other) {
    inline_ = other.inline_;
    heap_ = std::move(other.heap_);
    len_ = other.len_;
    on_heap_ = other.on_heap_;
    suffix_len_ = other.suffix_len_;
    device_id_ = other.device_id_;
    other.on_heap_ = false;
    other.len_ = 0;
    other.suffix_len_ = 0;
  }
  return *this;
}

void ProtocolAddress::clear_text() noexcept {
  // Keep the heap text's storage for reuse, but start inline again.
  heap_.clear();
  on_heap_ = false;
  len_ = 0;
  suffix_len_ = 0;
}

void ProtocolAddress::append_text(std::string_view piece) {
  if (!on_heap_ && len_ + piece.size() <= kInlineCapacity) {
    if (!piece.empty()) std::memcpy(inline_.data() + len_, piece.data(), piece.size());
    len_ += piece.size();
    return;
  }
  if (!on_heap_) {
    heap_.assign(inline_.data(), len_);
    on_heap_ = true;
  }
  heap_.append(piece);
  len_ = heap_.size();
}

void ProtocolAddress::append_device_suffix() {
  char digits[12];
  digits[0] = '.';
  const auto res = std::to_chars(digits + 1, digits + sizeof digits, device_id_);
  const std::size_t n = static_cast<std::size_t>(res.ptr - digits);
  append_text(std::string_view(digits, n));
  suffix_len_ = static_cast<std::uint8_t>(n);
}

void ProtocolAddress::reset() {
  clear_text();
  append_device_suffix();
}

void ProtocolAddress::assign_name(std::string_view name) {
  clear_text();
  append_text(name);
  append_device_suffix();
}

void write_jid_legacy_server(const binary::Jid& jid, ProtocolAddress& out) {
  out.append_text(jid.user.view());
  if (jid.device != 0) {
    char digits[8];
    digits[0] = ':';
    const auto res = std::to_chars(digits + 1, digits + sizeof digits, jid.device);
    out.append_text(std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)));
  }
  out.append_text("@");
  out.append_text(binary::jid_server_legacy_name(jid.server));
}

void ProtocolAddress::assign_jid(const binary::Jid& jid) {
  clear_text();
  write_jid_legacy_server(jid, *this);
  append_device_suffix();
}

void ProtocolAddress::assign_status_of(const ProtocolAddress& other) {
  if (&other == this) {
    const ProtocolAddress copy(other);
    assign_status_of(copy);
    return;
  }
  clear_text();
  append_text(other.name());
  append_text("_status");
  append_device_suffix();
}

std::optional<ProtocolAddress> status_address_of(const ProtocolAddress& address) {
  const std::string_view name = address.name();
  if (name.ends_with("@hosted") || name.ends_with("@hosted.lid")) return std::nullopt;
  ProtocolAddress status(address.device_id());
  status.assign_status_of(address);
  return status;
}

}  // namespace zadazi::keys
