// The streaming sidecar of an encrypted upload: the stream is cut into chunks of 65,536 bytes that each
// reach 16 bytes into the next chunk, and the sidecar holds the first 10 bytes of each chunk's HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zadazi/crypto/digest.h"

namespace zadazi::crypto {

class SidecarBuilder {
 public:
  static constexpr std::uint64_t kChunk = 65536;
  static constexpr std::uint64_t kOverlap = 16;
  static constexpr std::size_t kEntry = 10;

  explicit SidecarBuilder(std::span<const std::uint8_t> mac_key);

  // Feeds stream bytes, closing each chunk as soon as it holds its 65,552 bytes.
  void feed(std::span<const std::uint8_t> bytes);
  // Closes the current chunk when it holds bytes not yet covered; does nothing otherwise.
  void finish_chunk();
  // Closes the last chunk and hands out the sidecar.
  [[nodiscard]] std::vector<std::uint8_t> finish() &&;

  [[nodiscard]] const std::vector<std::uint8_t>& sidecar() const noexcept { return sidecar_; }
  [[nodiscard]] std::uint64_t fed() const noexcept { return fed_; }
  [[nodiscard]] std::uint64_t chunk_start() const noexcept { return chunk_start_; }

 private:
  void remember(std::span<const std::uint8_t> bytes) noexcept;

  std::vector<std::uint8_t> sidecar_;
  Hmac chunk_mac_;
  std::array<std::uint8_t, kOverlap> window_{};
  std::size_t window_len_ = 0;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t fed_ = 0;
};

}  // namespace zadazi::crypto
