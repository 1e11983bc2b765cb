// Private-key generation shared by every key the engine makes.
#include "internal/prim.h"

namespace zadazi::libsignal::prim_internal {

bool generate_private(RandomSource& rng, Secret32& out) {
  if (!rng.fill(out.span())) {
    out.wipe();
    return false;
  }
  out.data()[0] &= 0xF8;
  out.data()[31] &= 0x3F;
  out.data()[31] |= 0x40;
  return true;
}

}  // namespace zadazi::libsignal::prim_internal
