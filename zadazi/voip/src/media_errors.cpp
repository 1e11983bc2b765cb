#include "zadazi/voip/media_errors.h"

#include <fmt/format.h>

#include <array>

namespace zadazi::voip {

namespace {

template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& texts, E e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return i < N ? texts[i] : std::string_view("unknown");
}

constexpr std::array<std::string_view, 3> kSwitchMessages = {
    "the call has no media plane", "only the MLOW/Opus pair that shares one RTP timing can be swapped mid-call",
    "the codec changed too many times; the decision is latched"};
constexpr std::array<std::string_view, 3> kSwitchNames = {"NoMediaPlane", "IncompatibleCodecs", "Latched"};

constexpr std::array<std::string_view, 4> kCeltMessages = {"empty Opus packet", "", "invalid Opus frame packing",
                                                           "packet is not an MLOW CELT escape"};
constexpr std::array<std::string_view, 4> kCeltNames = {"EmptyPacket", "NotCeltOnly", "InvalidFramePacking",
                                                        "NotCeltEscape"};

constexpr std::array<std::string_view, 2> kFrameMessages = {"the payload is not valid for this codec",
                                                            "the frame size is not one this codec accepts"};
constexpr std::array<std::string_view, 2> kFrameNames = {"InvalidPayload", "UnsupportedFrameSize"};

constexpr std::array<std::string_view, 4> kMultiframeMessages = {
    "the envelope ended before its header did", "", "a declared frame length runs past the end of the envelope",
    "a sub-frame is empty"};
constexpr std::array<std::string_view, 4> kMultiframeNames = {"TruncatedHeader", "FrameCount", "FrameOverrun",
                                                              "EmptySubFrame"};

constexpr std::array<std::string_view, 4> kRedNames = {"PktSizeZero", "HeaderTooShort", "RedundantTooShort",
                                                       "MainTooShort"};

}  // namespace

std::string_view message(CodecSwitchError e) noexcept { return pick(kSwitchMessages, e); }
std::string_view debug_string(CodecSwitchError e) noexcept { return pick(kSwitchNames, e); }

std::string CeltEscapeError::message() const {
  if (kind == Kind::NotCeltOnly) return fmt::format("Opus config {} is not CELT-only", config);
  return std::string(pick(kCeltMessages, kind));
}

std::string CeltEscapeError::debug_string() const {
  if (kind == Kind::NotCeltOnly) return fmt::format("NotCeltOnly({})", config);
  return std::string(pick(kCeltNames, kind));
}

std::string_view message(CodecFrameError e) noexcept { return pick(kFrameMessages, e); }
std::string_view debug_string(CodecFrameError e) noexcept { return pick(kFrameNames, e); }

std::string MultiframeError::message() const {
  if (kind == Kind::FrameCount) return fmt::format("frame count {} is outside 1..=18", count);
  return std::string(pick(kMultiframeMessages, kind));
}

std::string MultiframeError::debug_string() const {
  if (kind == Kind::FrameCount) return fmt::format("FrameCount({})", count);
  return std::string(pick(kMultiframeNames, kind));
}

std::string_view message(RedPacketError e) noexcept { return pick(kRedNames, e); }
std::string_view debug_string(RedPacketError e) noexcept { return pick(kRedNames, e); }

}  // namespace zadazi::voip
