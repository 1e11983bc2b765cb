// The key types' curve operations, served by the engine's curve library.
#include "zadazi/keys/curve.h"

#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::keys::curve {

void clamp(std::span<std::uint8_t, 32> scalar) noexcept { libsignal::curve::clamp(scalar); }

std::array<std::uint8_t, 32> public_from_private(std::span<const std::uint8_t, 32> private_key) noexcept {
  // The curve's private key clamps a copy on use and wipes it on release.
  return libsignal::curve::PrivateKey(private_key).public_key().bytes();
}

}  // namespace zadazi::keys::curve
