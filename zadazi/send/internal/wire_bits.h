// Small helpers the fan-out files share: Jid list membership and the protobuf length prefixes they write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zadazi/binary/jid.h"

namespace zadazi::send_internal {

inline bool contains_jid(std::span<const binary::Jid> list, const binary::Jid& jid) {
  return std::any_of(list.begin(), list.end(), [&](const binary::Jid& j) { return binary::JidEqual{}(j, jid); });
}

inline std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

// One length-delimited field with a one-byte key.
inline void append_bytes_field(std::vector<std::uint8_t>& out, std::uint8_t key, std::span<const std::uint8_t> bytes) {
  out.push_back(key);
  append_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace zadazi::send_internal
