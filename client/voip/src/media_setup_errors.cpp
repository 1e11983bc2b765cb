#include "orvalis/voip/media_setup_errors.h"

#include <array>
#include <string>
#include <string_view>

namespace orvalis::voip {

namespace {

VoipError setup_failed(std::string text) { return VoipError(VoipError::Kind::MediaSessionSetup, std::move(text)); }

}  // namespace

std::expected<void, VoipError> codec_decision_error(std::uint8_t code) {
  static constexpr std::array<std::string_view, 3> kTexts{
      "the call has no media plane",
      "only the MLOW/Opus pair that shares one RTP timing can be swapped mid-call",
      "the codec changed too many times; the decision is latched",
  };
  if (code == kCodecDecided) return {};
  if (code < kTexts.size()) return std::unexpected(setup_failed(std::string(kTexts[code])));
  return std::unexpected(setup_failed("codec decision failed with code " + std::to_string(code)));
}

std::expected<std::uint8_t, VoipError> group_media_error(std::expected<std::uint8_t, std::uint8_t> result) {
  static constexpr std::array<std::string_view, 6> kTexts{
      "group media call identity mismatch",
      "group media snapshot is invalid",
      "group media epoch must contain exactly 32 bytes",
      "group media epoch conflicts with an existing transaction",
      "the local participant is no longer connected to the group call",
      "group media pipeline could not be constructed",
  };
  if (result) return *result;
  const std::uint8_t kind = result.error();
  if (kind < kTexts.size()) return std::unexpected(setup_failed(std::string(kTexts[kind])));
  return std::unexpected(setup_failed("group media key failed with kind " + std::to_string(kind)));
}

CallError group_call_size_error(std::uint8_t bound_kind, std::uint32_t minimum) {
  return CallError::setup(std::string(bound_kind == 255 ? "group" : "group-bound") + " call requires " +
                          std::to_string(minimum) + "..=" + std::to_string(kGroupCallMaxRemoteUsers) + " remote users");
}

}  // namespace orvalis::voip
