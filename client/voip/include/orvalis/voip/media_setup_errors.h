// The call media engine's small outcomes turned into the media-session setup error of the relay connect
// step: the codec decision's code, and the group media key's result. The connect step applies the group
// media key first and the codec decision second, and stops at the first failure. Also the size error of a
// group call start.
#pragma once

#include <cstdint>
#include <expected>

#include "orvalis/voip/call_errors.h"

namespace orvalis::voip {

inline constexpr std::uint8_t kCodecDecided = 255;

// 255: decided. 0 no media plane, 1 a swap outside the MLOW/Opus pair of one RTP timing, 2 the decision is
// latched after too many changes.
[[nodiscard]] std::expected<void, VoipError> codec_decision_error(std::uint8_t code);

// The key's value passes unchanged; failure kinds 0 to 5 each have their text.
[[nodiscard]] std::expected<std::uint8_t, VoipError> group_media_error(
    std::expected<std::uint8_t, std::uint8_t> result);

inline constexpr std::uint32_t kGroupCallMaxRemoteUsers = 31;
// A group call start with too few or too many remote users: "{group|group-bound} call requires N..=31
// remote users" as a setup error; the bound kind 255 is a plain group call.
[[nodiscard]] CallError group_call_size_error(std::uint8_t bound_kind, std::uint32_t minimum);

}  // namespace orvalis::voip
