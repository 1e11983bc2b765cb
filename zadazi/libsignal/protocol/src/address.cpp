#include "zadazi/libsignal/protocol/address.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace zadazi::libsignal::core {

ProtocolAddress::ProtocolAddress(std::uint32_t device_id) : device_id_(device_id) { append_device_suffix(); }

ProtocolAddress::ProtocolAddress(std::string_view name, std::uint32_t device_id) : device_id_(device_id) {
  append(name);
  append_device_suffix();
}

ProtocolAddress::ProtocolAddress(const ProtocolAddress& o) : device_id_(o.device_id_), suffix_len_(o.suffix_len_) {
  append(o.text());
}

ProtocolAddress& ProtocolAddress::operator=(const ProtocolAddress& o) {
  if (this != &o) {
    ProtocolAddress copy(o);
    *this = std::move(copy);
  }
  return *this;
}

std::string_view ProtocolAddress::text() const noexcept {
  if (heap_) return {heap_.get(), heap_len_};
  return {inline_, inline_len_};
}

void ProtocolAddress::append(std::string_view s) {
  if (s.empty()) return;
  const std::size_t len = text().size();
  const std::size_t need = len + s.size();
  if (!heap_ && need <= kInlineCapacity) {
    std::memcpy(inline_ + len, s.data(), s.size());
    inline_len_ = static_cast<std::uint8_t>(need);
    return;
  }
  std::unique_ptr<char[]> old;  // kept until the copy is done: `s` may point into it
  if (!heap_ || need > heap_cap_) {
    // Grown text moves to the heap with room to spare, so a few appends cost one allocation.
    const std::size_t cap = std::max<std::size_t>(64, need);
    auto buf = std::make_unique<char[]>(cap);
    std::memcpy(buf.get(), text().data(), len);
    old = std::exchange(heap_, std::move(buf));
    heap_cap_ = cap;
  }
  std::memcpy(heap_.get() + len, s.data(), s.size());
  heap_len_ = need;
}

void ProtocolAddress::append_device_suffix() {
  char digits[12];
  digits[0] = '.';
  auto [end, ec] = std::to_chars(digits + 1, digits + sizeof digits, device_id_);
  (void)ec;
  const auto n = static_cast<std::size_t>(end - digits);
  append(std::string_view(digits, n));
  suffix_len_ = static_cast<std::uint8_t>(n);
}

void ProtocolAddress::clear_text() noexcept {
  heap_.reset();
  heap_cap_ = heap_len_ = 0;
  inline_len_ = 0;
  suffix_len_ = 0;
}

void ProtocolAddress::set_text(std::string_view text, std::uint32_t device_id, std::uint8_t suffix_len) {
  clear_text();
  append(text);
  device_id_ = device_id;
  suffix_len_ = suffix_len;
}

void ProtocolAddress::assign_name(std::string_view name) {
  const std::string_view own = text();
  const std::less_equal<const char*> le;
  if (!name.empty() && le(own.data(), name.data()) && le(name.data(), own.data() + own.size())) {
    const std::string copy(name);  // the name may be a view of this address
    assign_name(copy);
    return;
  }
  clear_text();
  append(name);
  append_device_suffix();
}

void ProtocolAddress::reset() {
  clear_text();
  append_device_suffix();
}

void ProtocolAddress::assign_status_of(const ProtocolAddress& other) {
  if (&other == this) {
    const ProtocolAddress copy(other);
    assign_status_of(copy);
    return;
  }
  clear_text();
  append(other.name());
  append("_status");
  append_device_suffix();
}

void append_jid_text(const binary::Jid& jid, ProtocolAddress& out) {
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
  append_jid_text(jid, *this);
  append_device_suffix();
}

std::string_view ProtocolAddress::name() const noexcept {
  const auto t = text();
  if (suffix_len_ > t.size()) std::abort();  // the suffix is always inside the text
  return t.substr(0, t.size() - suffix_len_);
}

std::string ProtocolAddress::display() const {
  std::string s(name());
  s += '.';
  s += std::to_string(device_id_);
  return s;
}

SenderKeyName::SenderKeyName(std::string_view group, std::string_view sender) : separator_(group.size()) {
  text_.reserve(group.size() + 1 + sender.size());
  text_.append(group);
  text_.push_back(':');
  text_.append(sender);
}

SenderKeyName SenderKeyName::from_group_and_address(const binary::Jid& group, const ProtocolAddress& sender) {
  return SenderKeyName(group.to_string(), sender.text());
}

SenderKeyName SenderKeyName::from_group_and_jid(const binary::Jid& group, const binary::Jid& sender) {
  ProtocolAddress address(0);
  address.assign_jid(sender);
  return SenderKeyName(group.to_string(), address.text());
}

}  // namespace zadazi::libsignal::core
