// The pairwise session record as the cache holds it. The engine owns its contents; the cache moves it
// between entries and callers, and reads only its urgent mark.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zadazi::store {

using InstanceId = std::array<std::uint8_t, 16>;

struct SessionRecord {
  // The engine's serialised session state.
  std::vector<std::uint8_t> state;
  // Set by the engine when the session must reach the backend soon; cleared by the cache on store.
  bool urgent = false;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Decodes a stored session row; the instance identifier lets the decoder tell rows written by this cache.
// Fails with the decoder's error text.
using SessionRowDecoder = std::expected<SessionRecord, std::string> (*)(std::span<const std::uint8_t> row,
                                                                        const InstanceId& instance);

// The decoder used until the engine's own is installed: the row is the serialised state; an empty row is
// unreadable.
[[nodiscard]] std::expected<SessionRecord, std::string> decode_plain_session_row(std::span<const std::uint8_t> row,
                                                                                 const InstanceId& instance);

}  // namespace zadazi::store
