#include "platform/gui/core/id.h"

namespace platform::gui {

// A 64-bit multiply-xorshift mixer: cheap, stable across platforms and well spread for map keys.
void Id::mix_u64(uint64_t& h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 31;
}

void Id::mix_bytes(uint64_t& h, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size >= 8) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    mix_u64(h, v);
    p += 8;
    size -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < size; ++i) tail |= uint64_t(p[i]) << (8 * i);
  mix_u64(h, tail ^ (uint64_t(size) << 56));
}

uint64_t Id::finish(uint64_t h) {
  h ^= h >> 30;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 27;
  return h == 0 ? 1 : h;  // 0 is reserved for the null id
}

}  // namespace platform::gui
