// The walking rules shared by the raw record scanners: keys and varints over a payload in memory, unused
// fields skipped by wire type, groups handed to the full decoder, unknown wire types refused with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/log/log.h"
#include "zadazi/binary/error.h"
#include "zadazi/history_sync/secret_scan.h"

namespace zadazi::history_sync_internal {

using history_sync::Payload;
using history_sync::ScanStop;

inline constexpr std::string_view kTarget = "zadazi::history_sync";

class RawWalk {
 public:
  explicit RawWalk(Payload bytes, std::size_t pos = 0) noexcept : bytes_(bytes), pos_(pos) {}

  [[nodiscard]] bool done() const noexcept { return pos_ >= bytes_.size(); }
  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }

  [[nodiscard]] std::optional<std::uint64_t> varint() noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 10 && pos_ + i < bytes_.size(); ++i) {
      const std::uint8_t b = bytes_[pos_ + i];
      if (i == 9 && b > 1) return std::nullopt;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        pos_ += i + 1;
        return value;
      }
    }
    return std::nullopt;
  }

  struct Key {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
  };
  // Strict keys: complete, at most 32 bits, field number not 0.
  [[nodiscard]] std::optional<Key> key() noexcept {
    const auto k = varint();
    if (!k || *k > 0xFFFFFFFFull || (*k >> 3) == 0) return std::nullopt;
    return Key{static_cast<std::uint32_t>(*k >> 3), static_cast<std::uint32_t>(*k & 7)};
  }
  // Lenient keys: any field number, taken from the low 32 bits after the shift.
  [[nodiscard]] std::optional<Key> any_key() noexcept {
    const auto k = varint();
    if (!k) return std::nullopt;
    return Key{static_cast<std::uint32_t>(*k >> 3), static_cast<std::uint32_t>(*k & 7)};
  }

  [[nodiscard]] std::optional<Payload> bytes() noexcept {
    const std::size_t at = pos_;
    const auto length = varint();
    if (!length || *length > bytes_.size() - pos_) {
      pos_ = at;
      return std::nullopt;
    }
    const Payload body = bytes_.subspan(pos_, static_cast<std::size_t>(*length));
    pos_ += body.size();
    return body;
  }

  // Skips one value; none when skipped.
  [[nodiscard]] std::optional<ScanStop> skip(std::uint32_t wire) noexcept {
    switch (wire) {
      case 0:
        return varint() ? std::nullopt : std::optional(ScanStop::Skip);
      case 1:
      case 5: {
        const std::size_t width = wire == 1 ? 8 : 4;
        if (bytes_.size() - pos_ < width) return ScanStop::Skip;
        pos_ += width;
        return std::nullopt;
      }
      case 2:
        return bytes() ? std::nullopt : std::optional(ScanStop::Skip);
      case 3:
      case 4:
        return ScanStop::FullDecode;
      default:
        platform::log::warn(kTarget, "Unknown wire type {} in history sync, cannot skip", wire);
        return ScanStop::Skip;
    }
  }

 private:
  Payload bytes_;
  std::size_t pos_ = 0;
};

[[nodiscard]] inline std::string_view as_text(Payload p) noexcept {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}
[[nodiscard]] inline bool valid_utf8(Payload p) noexcept { return !binary::validate_utf8(as_text(p)).has_value(); }

}  // namespace zadazi::history_sync_internal
