// HashState: the hash state of one app-state collection, as the patch processor keeps it and the store
// saves it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zadazi::appstate {

struct HashState {
  std::uint64_t version = 0;
  std::array<std::uint8_t, 128> hash{};
  // Index MAC (as text key) to value MAC.
  std::map<std::string, std::vector<std::uint8_t>> index_value_map;
  bool mac_mismatch_fatal = false;
  bool bootstrapped = false;

  // HashState { version: 3, hash: <hex>, index_value_map: 2 entries, mac_mismatch_fatal: false, ... }
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const HashState&, const HashState&) = default;
};

}  // namespace zadazi::appstate
