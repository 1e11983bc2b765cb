// The call audio codec object: decodes and encodes call audio through libopus (16 kHz mono). The call's
// own object has an encoder (60 ms frames of 960 samples); a group call's remote participants each get a
// decode-only one. A failed packet never ends the call: the caller sees the failure and its output stays
// as it was. An object belongs to one media thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zadazi/base/dyn_error.h"

namespace orvalis::voip {

enum class CallCodecFailure : std::uint8_t { Decode, Encode };

class CallAudioCodec {
 public:
  virtual ~CallAudioCodec() = default;
  // Decodes one packet and appends its samples; an empty packet conceals one lost packet.
  [[nodiscard]] virtual std::expected<void, CallCodecFailure> decode(std::span<const std::uint8_t> packet,
                                                                     std::vector<std::int16_t>& out) = 0;
  // Encodes exactly one frame and appends the packet.
  [[nodiscard]] virtual std::expected<void, CallCodecFailure> encode(std::span<const std::int16_t> samples,
                                                                     std::vector<std::uint8_t>& out) = 0;
  // Appends `count` zero samples.
  virtual void push_silence(std::size_t count, std::vector<std::int16_t>& out) = 0;
};

inline constexpr int kCallSampleRate = 16'000;
inline constexpr std::size_t kCallFrameSamples = 960;     // 60 ms at 16 kHz
inline constexpr std::size_t kCallScratchSamples = 1920;  // 120 ms, the longest packet
inline constexpr std::size_t kMaxOpusPacket = 1275;

struct CallEncoderSettings {
  int bitrate = 24'000;
  int complexity = 5;
  bool dtx = true;
};

// The call's own codec: a decoder and an encoder in the VoIP application mode with these settings.
// Fails with "opus decoder init: opus_decoder_create: {}" or "opus encoder init: ..." and libopus's text.
[[nodiscard]] std::expected<std::unique_ptr<CallAudioCodec>, zadazi::base::DynError> make_call_opus_codec(
    const CallEncoderSettings& settings = {});
// A decode-only codec for one remote participant of a group call; none (after one warning) when libopus
// cannot make a decoder, and that participant's audio is then not decoded.
[[nodiscard]] std::unique_ptr<CallAudioCodec> participant_opus_decoder();

}  // namespace orvalis::voip
