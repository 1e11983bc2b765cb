// Hand-built protobuf bytes for the scanner tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zadazi::history_sync::test_bytes {

using Bytes = std::vector<std::uint8_t>;

inline void put_varint(Bytes& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
inline Bytes field(std::uint32_t number, const Bytes& body) {
  Bytes out;
  put_varint(out, std::uint64_t{number} << 3 | 2);
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline Bytes varint_field(std::uint32_t number, std::uint64_t value) {
  Bytes out;
  put_varint(out, std::uint64_t{number} << 3);
  put_varint(out, value);
  return out;
}

// zlib at its fastest level, as the phone's chunks come.
inline Bytes deflate(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_SPEED) != Z_OK) return {};
  out.resize(size);
  return out;
}

}  // namespace zadazi::history_sync::test_bytes
