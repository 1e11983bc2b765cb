// Feeds arbitrary bytes, cut into chunks by the first byte, through the frame buffer.
#include <cstddef>
#include <cstdint>

#include "zadazi/noise/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] * 7;
  zadazi::noise::FrameBuffer buffer;
  size_t total = 0;
  for (size_t pos = 1; pos < size; pos += step) {
    const size_t n = std::min(step, size - pos);
    zadazi::base::Bytes chunk = zadazi::base::Bytes::copy_from(std::span<const uint8_t>(data + pos, n));
    if (data[0] & 1)
      buffer.push(std::move(chunk));
    else
      buffer.append(std::move(chunk));
    while (auto frame = zadazi::noise::read_noise_frame(buffer)) total += frame->size();
  }
  return total > size ? 1 : 0;
}
