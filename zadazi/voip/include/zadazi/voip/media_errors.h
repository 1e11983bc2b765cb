// Failures of the call's audio path: codec switches mid-call, Opus frames carried inside MLOW packets,
// frames handed to a codec, MLOW multiframe envelopes and redundant-audio packets. Each has one fixed
// English message per variant and no cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zadazi::voip {

enum class CodecSwitchError : std::uint8_t { NoMediaPlane, IncompatibleCodecs, Latched };
[[nodiscard]] std::string_view message(CodecSwitchError e) noexcept;
[[nodiscard]] std::string_view debug_string(CodecSwitchError e) noexcept;

struct CeltEscapeError {
  enum class Kind : std::uint8_t { EmptyPacket, NotCeltOnly, InvalidFramePacking, NotCeltEscape };
  Kind kind = Kind::EmptyPacket;
  std::uint8_t config = 0;  // NotCeltOnly: the Opus configuration number

  [[nodiscard]] static CeltEscapeError not_celt_only(std::uint8_t config) { return {Kind::NotCeltOnly, config}; }
  // "Opus config 3 is not CELT-only", ...
  [[nodiscard]] std::string message() const;
  // NotCeltOnly(3), EmptyPacket, ...
  [[nodiscard]] std::string debug_string() const;
};

enum class CodecFrameError : std::uint8_t { InvalidPayload, UnsupportedFrameSize };
[[nodiscard]] std::string_view message(CodecFrameError e) noexcept;
[[nodiscard]] std::string_view debug_string(CodecFrameError e) noexcept;

struct MultiframeError {
  enum class Kind : std::uint8_t { TruncatedHeader, FrameCount, FrameOverrun, EmptySubFrame };
  Kind kind = Kind::TruncatedHeader;
  std::size_t count = 0;  // FrameCount: the declared count

  [[nodiscard]] static MultiframeError frame_count(std::size_t count) { return {Kind::FrameCount, count}; }
  // "frame count 19 is outside 1..=18", ...
  [[nodiscard]] std::string message() const;
  // FrameCount(19), TruncatedHeader, ...
  [[nodiscard]] std::string debug_string() const;
};

// The variant names are also the messages.
enum class RedPacketError : std::uint8_t { PktSizeZero, HeaderTooShort, RedundantTooShort, MainTooShort };
[[nodiscard]] std::string_view message(RedPacketError e) noexcept;
[[nodiscard]] std::string_view debug_string(RedPacketError e) noexcept;

}  // namespace zadazi::voip
