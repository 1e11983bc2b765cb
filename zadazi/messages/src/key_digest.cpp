#include "zadazi/messages/key_digest.h"

#include <algorithm>

#include "zadazi/pairing/key_index_list.h"

namespace zadazi::messages {

bool key_index_accepted(std::uint32_t enabled, std::uint32_t key_index, const pairing::KeyIndexList& list) noexcept {
  return enabled == 1 && list.accepts(key_index);
}

crypto::Digest20 key_digest(KeyBytes first, KeyBytes second, KeyBytes third,
                            std::span<const std::vector<std::uint8_t>> rest) {
  crypto::Sha1 h;
  h.update(first);
  h.update(second);
  h.update(third);
  for (const auto& key : rest) h.update(key);
  return h.finalize();
}

std::optional<std::pair<std::uint64_t, std::size_t>> read_strict_varint(KeyBytes bytes) noexcept {
  std::uint64_t value = 0;
  const std::size_t limit = std::min<std::size_t>(bytes.size(), 10);
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t b = bytes[i];
    if (i == 9 && b > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

std::optional<KeyBytes> pre_key_public_from_record(KeyBytes record) noexcept {
  std::optional<KeyBytes> public_key;
  std::size_t pos = 0;
  const auto skip = [&](std::uint64_t n) {
    if (n > record.size() - pos) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  };
  while (pos < record.size()) {
    const auto key = read_strict_varint(record.subspan(pos));
    if (!key) return std::nullopt;
    pos += key->second;
    switch (key->first & 7) {
      case 0: {
        const auto v = read_strict_varint(record.subspan(pos));
        if (!v) return std::nullopt;
        pos += v->second;
        break;
      }
      case 1:
        if (!skip(8)) return std::nullopt;
        break;
      case 5:
        if (!skip(4)) return std::nullopt;
        break;
      case 2: {
        const auto length = read_strict_varint(record.subspan(pos));
        if (!length) return std::nullopt;
        pos += length->second;
        const std::size_t start = pos;
        if (!skip(length->first)) return std::nullopt;
        if ((key->first >> 3) == 2) public_key = record.subspan(start, pos - start);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return public_key;
}

}  // namespace zadazi::messages
