// Frames of the chat connection: a 3-byte big-endian length and an opaque payload, the connection
// header (with the optional edge-routing pre-intro) and the receive buffer that cuts frames off the
// incoming byte stream without copying their payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zadazi/base/bytes.h"

namespace zadazi::noise {

inline constexpr size_t kFrameSizeLimit = size_t{1} << 24;  // a payload this long or longer cannot be framed
inline constexpr uint8_t kConnectionHeader[4] = {0x57, 0x41, 0x06, 0x03};

struct FramingError {
  size_t limit = kFrameSizeLimit;
  size_t got = 0;
  [[nodiscard]] std::string message() const;
  friend bool operator==(const FramingError&, const FramingError&) = default;
};

struct ConnectionHeader {
  std::vector<uint8_t> bytes;
  bool routing_info_used = false;
};

// The pre-intro plus the header when routing info is given and shorter than the frame limit;
// otherwise the four header bytes alone.
[[nodiscard]] ConnectionHeader build_connection_header(std::optional<std::span<const uint8_t>> routing_info);

// header (when given) || 3-byte length || payload, in one buffer of exactly that size.
[[nodiscard]] std::expected<std::vector<uint8_t>, FramingError> encode_noise_frame(
    std::span<const uint8_t> payload, std::optional<std::span<const uint8_t>> header = std::nullopt);

// Receive buffer of one connection, owned by its single reader.
class FrameBuffer {
 public:
  static constexpr size_t kInitialCapacity = 1024;
  static constexpr size_t kOversizedThreshold = 65536;

  FrameBuffer();

  // Adds a received chunk at the end; a uniquely held chunk of 1 KiB or more arriving into an empty
  // buffer is adopted without a copy.
  void append(base::Bytes chunk);
  // The receive loop's entry: like append, but an empty buffer first drops its storage, and a small
  // chunk then becomes an exact-size copy.
  void push(base::Bytes chunk);

  [[nodiscard]] size_t size() const;
  [[nodiscard]] size_t capacity() const;
  [[nodiscard]] bool oversized() const { return oversized_; }

 private:
  friend std::optional<base::BytesMut> read_noise_frame_mut(FrameBuffer& buffer);
  void reserve_more(size_t additional);
  void note_capacity();

  base::BytesMut unread_;  // its storage is shared with frames already taken off it
  bool oversized_ = false;
};

// Takes the next complete frame payload off the front of the buffer, or nothing when no complete
// frame is buffered. Call until it returns nothing.
[[nodiscard]] std::optional<base::Bytes> read_noise_frame(FrameBuffer& buffer);
// As read_noise_frame, the payload as the one writer of its bytes, so that it can be opened in place.
[[nodiscard]] std::optional<base::BytesMut> read_noise_frame_mut(FrameBuffer& buffer);

}  // namespace zadazi::noise
