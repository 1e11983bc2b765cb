// A call participant's nine SSRCs: the six derived ones as they are, the last three replaced by random
// values that are neither 0 nor already used, so that no two streams of the call share one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace orvalis::voip {

// The media engine's status when a participant's SSRCs cannot be allocated.
inline constexpr int kSsrcAllocationFailed = 5;
inline constexpr int kSsrcDrawsPerValue = 64;

using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// `derived`: the participant's nine SSRCs as the key derivation gives them; `reserved`: the one the caller
// derived separately (participant index 6). Each random value has at most 64 draws of four big-endian bytes.
[[nodiscard]] std::expected<std::array<std::uint32_t, 9>, int> allocate_participant_ssrcs(
    const std::array<std::uint32_t, 9>& derived, std::uint32_t reserved, const RandomFill& random);

}  // namespace orvalis::voip
