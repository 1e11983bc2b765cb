// SHA-1, for the one check that still uses it: the digest of the pre-keys the server holds for this device,
// compared with one computed locally. Not for anything that must resist collisions.
#pragma once

#include <array>
#include <cstdint>

#include "zadazi/crypto/secret.h"

namespace zadazi::crypto {

using Digest20 = std::array<std::uint8_t, 20>;

// Incremental SHA-1.
class Sha1 {
 public:
  Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  ~Sha1();

  void update(ByteView data) noexcept;
  // Digest of everything fed since construction or the last digest; the object then starts over.
  [[nodiscard]] Digest20 finalize() noexcept;

 private:
  void* ctx_;  // the library's digest context
};

[[nodiscard]] Digest20 sha1(ByteView data) noexcept;

}  // namespace zadazi::crypto
