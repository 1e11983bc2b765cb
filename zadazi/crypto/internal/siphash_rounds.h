// SipHash with a chosen number of rounds; SipHash-1-3 is the one in use, SipHash-2-4 checks the word
// handling against the reference vectors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "zadazi/crypto/siphash.h"

namespace zadazi::crypto_internal {

using zadazi::crypto::SipKey;

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Streams bytes as SipHash words so a suffix can be appended without copying the input.
template <int kCompress, int kFinal>
class Stream {
 public:
  explicit Stream(SipKey key) noexcept
      : s_{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
           key.k1 ^ 0x7465646279746573ULL} {}

  void feed(const std::uint8_t* p, std::size_t n) noexcept {
    total_ += n;
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * filled_);
      if (++filled_ == 8) {
        absorb(tail_);
        tail_ = 0;
        filled_ = 0;
      }
    }
  }

  std::uint64_t finish() noexcept {
    absorb(tail_ | (static_cast<std::uint64_t>(total_ & 0xff) << 56));
    s_.v2 ^= 0xff;
    for (int i = 0; i < kFinal; ++i) s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  void absorb(std::uint64_t m) noexcept {
    s_.v3 ^= m;
    for (int i = 0; i < kCompress; ++i) s_.round();
    s_.v0 ^= m;
  }

  State s_;
  std::uint64_t tail_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace zadazi::crypto_internal
