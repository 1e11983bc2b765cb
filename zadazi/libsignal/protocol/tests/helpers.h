// Small helpers shared by the engine's tests.
#pragma once

#include <string>
#include <string_view>

#include "zadazi/libsignal/protocol/bytes.h"

namespace zadazi::libsignal::test {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Key32 key_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

inline Bytes bytes_of(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

}  // namespace zadazi::libsignal::test
