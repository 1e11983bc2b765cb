// Signature verification and key decoding on arbitrary bytes: never crash, and the four-lane and serial
// double-scalar paths always give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zadazi/libsignal/curve/edwards.h"
#include "zadazi/libsignal/curve/keys.h"

using namespace zadazi::libsignal::curve;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)PublicKey::decode(input.first(size < 40 ? size : 40));
  if (size < 96) return 0;
  const PublicKey key(input.first<32>());
  const std::span<const std::uint8_t, 64> signature = input.subspan<32, 64>();
  const std::span<const std::uint8_t> message = input.subspan(96);
  const bool vector = key.verify_signature(message, signature);
  set_vector_path_allowed(false);
  const bool serial = key.verify_signature(message, signature);
  set_vector_path_allowed(true);
  if (vector != serial) std::abort();
  return 0;
}
