#include "zadazi/crypto/sidecar.h"

#include <algorithm>
#include <cstring>

namespace zadazi::crypto {

SidecarBuilder::SidecarBuilder(std::span<const std::uint8_t> mac_key) : chunk_mac_(Hmac::sha256(mac_key)) {}

void SidecarBuilder::remember(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() >= kOverlap) {
    std::memcpy(window_.data(), bytes.data() + bytes.size() - kOverlap, kOverlap);
    window_len_ = kOverlap;
    return;
  }
  const std::size_t keep = std::min<std::size_t>(window_len_, kOverlap - bytes.size());
  std::memmove(window_.data(), window_.data() + window_len_ - keep, keep);
  std::memcpy(window_.data() + keep, bytes.data(), bytes.size());
  window_len_ = keep + bytes.size();
}

void SidecarBuilder::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::uint64_t room = chunk_start_ + kChunk + kOverlap - fed_;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    const auto part = bytes.first(take);
    chunk_mac_.update(part);
    remember(part);
    fed_ += take;
    bytes = bytes.subspan(take);
    if (fed_ == chunk_start_ + kChunk + kOverlap) finish_chunk();
  }
}

void SidecarBuilder::finish_chunk() {
  if (chunk_start_ >= fed_) return;
  const Digest32 mac = chunk_mac_.finalize();
  sidecar_.insert(sidecar_.end(), mac.begin(), mac.begin() + kEntry);
  chunk_start_ += kChunk;
  if (fed_ > chunk_start_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kOverlap, fed_ - chunk_start_));
    const std::size_t have = std::min(n, window_len_);
    chunk_mac_.update(std::span<const std::uint8_t>(window_.data() + window_len_ - have, have));
  }
}

std::vector<std::uint8_t> SidecarBuilder::finish() && {
  finish_chunk();
  return std::move(sidecar_);
}

}  // namespace zadazi::crypto
