// Byte types of the Signal engine: plain byte strings, fixed keys, and the crypto library's secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zadazi/crypto/secret.h"

namespace zadazi::libsignal {

using Bytes = std::vector<std::uint8_t>;
using ByteView = crypto::ByteView;
using Key32 = std::array<std::uint8_t, 32>;

using crypto::constant_time_equal;
using crypto::Secret;
using crypto::Secret32;
using crypto::secure_wipe;
using crypto::WipingBytes;

// An immutable shared byte string whose storage is wiped when the last holder lets go (stored
// encodings of states hold keys).
[[nodiscard]] std::shared_ptr<const Bytes> make_wiping_shared(Bytes bytes);

// Source of cryptographically secure random bytes; fill reports false on failure.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator.
[[nodiscard]] RandomSource& os_random();

}  // namespace zadazi::libsignal
