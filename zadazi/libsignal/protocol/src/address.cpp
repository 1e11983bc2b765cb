#include "zadazi/libsignal/protocol/address.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace zadazi::libsignal::core {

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
  const std::size_t len = text().size();
  const std::size_t need = len + s.size();
  if (!heap_ && need <= kInlineCapacity) {
    std::memcpy(inline_ + len, s.data(), s.size());
    inline_len_ = static_cast<std::uint8_t>(need);
    return;
  }
  if (!heap_ || need > heap_cap_) {
    // Grown text moves to the heap with room to spare, so a few appends cost one allocation.
    const std::size_t cap = std::max<std::size_t>(64, need);
    auto buf = std::make_unique<char[]>(cap);
    std::memcpy(buf.get(), text().data(), len);
    heap_ = std::move(buf);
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

void ProtocolAddress::set_text(std::string_view text, std::uint32_t device_id, std::uint8_t suffix_len) {
  heap_.reset();
  heap_cap_ = heap_len_ = 0;
  inline_len_ = 0;
  append(text);
  device_id_ = device_id;
  suffix_len_ = suffix_len;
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

}  // namespace zadazi::libsignal::core
