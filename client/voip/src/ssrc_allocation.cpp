#include "orvalis/voip/ssrc_allocation.h"

#include <algorithm>
#include <vector>

namespace orvalis::voip {

std::expected<std::array<std::uint32_t, 9>, int> allocate_participant_ssrcs(const std::array<std::uint32_t, 9>& derived,
                                                                            std::uint32_t reserved,
                                                                            const RandomFill& random) {
  std::array<std::uint32_t, 9> out = derived;
  std::vector<std::uint32_t> used(derived.begin(), derived.begin() + 6);
  used.push_back(reserved);
  for (std::size_t slot = 6; slot < 9; ++slot) {
    bool found = false;
    for (int draw = 0; draw < kSsrcDrawsPerValue && !found; ++draw) {
      std::array<std::uint8_t, 4> bytes{};
      random(bytes);
      std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
      if (value == 0 || std::find(used.begin(), used.end(), value) != used.end()) continue;
      used.push_back(value);
      out[slot] = value;
      found = true;
    }
    if (!found) return std::unexpected(kSsrcAllocationFailed);
  }
  return out;
}

}  // namespace orvalis::voip
