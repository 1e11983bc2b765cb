#include "internal/wire.h"

namespace zadazi::noise_internal {

std::optional<uint64_t> WireReader::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ >= data_.size()) return std::nullopt;
    const uint8_t b = data_[pos_++];
    if (shift == 63 && b > 1) return std::nullopt;
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

std::expected<Field, std::string> WireReader::next() {
  auto tag = varint();
  if (!tag) return std::unexpected(std::string("truncated varint"));
  Field f;
  const uint64_t number = *tag >> 3;
  if (number == 0 || number > 536870911) return std::unexpected(std::string("invalid field number"));
  f.number = static_cast<uint32_t>(number);
  switch (*tag & 7) {
    case 0: {
      auto v = varint();
      if (!v) return std::unexpected(std::string("truncated varint"));
      f.type = WireType::Varint;
      f.value = *v;
      return f;
    }
    case 1:
      if (data_.size() - pos_ < 8) return std::unexpected(std::string("truncated field"));
      f.type = WireType::Fixed64;
      pos_ += 8;
      return f;
    case 2: {
      auto len = varint();
      if (!len) return std::unexpected(std::string("truncated varint"));
      if (*len > data_.size() - pos_) return std::unexpected(std::string("truncated field"));
      f.type = WireType::Bytes;
      f.bytes = data_.subspan(pos_, static_cast<size_t>(*len));
      pos_ += static_cast<size_t>(*len);
      return f;
    }
    case 5:
      if (data_.size() - pos_ < 4) return std::unexpected(std::string("truncated field"));
      f.type = WireType::Fixed32;
      pos_ += 4;
      return f;
    default:
      return std::unexpected("unsupported wire type " + std::to_string(*tag & 7));
  }
}

void WireWriter::raw_varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void WireWriter::bytes(uint32_t number, std::span<const uint8_t> value) {
  raw_varint((uint64_t{number} << 3) | 2);
  raw_varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void WireWriter::varint(uint32_t number, uint64_t value) {
  raw_varint(uint64_t{number} << 3);
  raw_varint(value);
}

}  // namespace zadazi::noise_internal
