// Minimal protobuf wire reader and writer for the handshake and certificate messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zadazi::noise_internal {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

struct Field {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t value = 0;
  std::span<const uint8_t> bytes;
};

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}
  [[nodiscard]] bool done() const { return pos_ >= data_.size(); }
  // Reads the next field, or the decoder's error text.
  [[nodiscard]] std::expected<Field, std::string> next();

 private:
  [[nodiscard]] std::optional<uint64_t> varint();
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class WireWriter {
 public:
  void bytes(uint32_t number, std::span<const uint8_t> value);
  void varint(uint32_t number, uint64_t value);
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(out_); }
  [[nodiscard]] const std::vector<uint8_t>& view() const { return out_; }

 private:
  void raw_varint(uint64_t v);
  std::vector<uint8_t> out_;
};

// Fails when a known field arrives with another wire type than its own.
[[nodiscard]] inline std::expected<void, std::string> expect_type(const Field& f, WireType t) {
  if (f.type == t) return {};
  return std::unexpected("invalid wire type " + std::to_string(static_cast<int>(f.type)) + " for field " +
                         std::to_string(f.number));
}

}  // namespace zadazi::noise_internal
