#include "orvalis/voip/call_audio_codec.h"

#include <opus/opus.h>

#include <algorithm>

#include "platform/log/log.h"

namespace orvalis::voip {
namespace {

constexpr int kChannels = 1;

struct DecoderDeleter {
  void operator()(OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }
};
struct EncoderDeleter {
  void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
};
using Decoder = std::unique_ptr<OpusDecoder, DecoderDeleter>;
using Encoder = std::unique_ptr<OpusEncoder, EncoderDeleter>;

[[gnu::cold]] zadazi::base::DynError init_failure(std::string_view what, std::string_view function, int code) {
  return zadazi::base::make_error("{} init: {}: {}", what, function, opus_strerror(code));
}

std::expected<Decoder, zadazi::base::DynError> new_decoder() {
  int code = OPUS_OK;
  Decoder d(opus_decoder_create(kCallSampleRate, kChannels, &code));
  if (code != OPUS_OK || !d) return std::unexpected(init_failure("opus decoder", "opus_decoder_create", code));
  return d;
}

class OpusCallCodec final : public CallAudioCodec {
 public:
  OpusCallCodec(Decoder decoder, Encoder encoder)
      : decoder_(std::move(decoder)), encoder_(std::move(encoder)), scratch_(kCallScratchSamples, 0) {
    packet_.reserve(kMaxOpusPacket);
  }

  std::expected<void, CallCodecFailure> decode(std::span<const std::uint8_t> packet,
                                               std::vector<std::int16_t>& out) override {
    scratch_.resize(kCallScratchSamples);
    const unsigned char* data = packet.empty() ? nullptr : packet.data();
    int n = opus_decode(decoder_.get(), data, static_cast<opus_int32>(packet.size()), scratch_.data(),
                        static_cast<int>(kCallScratchSamples / kChannels), 0);
    if (n < 0) return std::unexpected(CallCodecFailure::Decode);
    if (static_cast<std::size_t>(n) < scratch_.size()) scratch_.resize(static_cast<std::size_t>(n));
    out.insert(out.end(), scratch_.begin(), scratch_.end());
    return {};
  }

  std::expected<void, CallCodecFailure> encode(std::span<const std::int16_t> samples,
                                               std::vector<std::uint8_t>& out) override {
    if (!encoder_ || samples.size() != kCallFrameSamples) return std::unexpected(CallCodecFailure::Encode);
    packet_.resize(kMaxOpusPacket);
    opus_int32 n = opus_encode(encoder_.get(), samples.data(), static_cast<int>(kCallFrameSamples / kChannels),
                               packet_.data(), static_cast<opus_int32>(kMaxOpusPacket));
    if (n < 0) return std::unexpected(CallCodecFailure::Encode);
    out.insert(out.end(), packet_.begin(), packet_.begin() + n);
    return {};
  }

  void push_silence(std::size_t count, std::vector<std::int16_t>& out) override { out.resize(out.size() + count, 0); }

 private:
  Decoder decoder_;
  Encoder encoder_;  // none for a participant's decoder
  std::vector<std::uint8_t> packet_;
  std::vector<std::int16_t> scratch_;
};

}  // namespace

std::expected<std::unique_ptr<CallAudioCodec>, zadazi::base::DynError> make_call_opus_codec(
    const CallEncoderSettings& settings) {
  auto decoder = new_decoder();
  if (!decoder) return std::unexpected(std::move(decoder).error());
  int code = OPUS_OK;
  Encoder encoder(opus_encoder_create(kCallSampleRate, kChannels, OPUS_APPLICATION_VOIP, &code));
  if (code != OPUS_OK || !encoder) return std::unexpected(init_failure("opus encoder", "opus_encoder_create", code));
  opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(settings.bitrate));
  opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(settings.complexity));
  opus_encoder_ctl(encoder.get(), OPUS_SET_DTX(settings.dtx ? 1 : 0));
  return std::make_unique<OpusCallCodec>(std::move(*decoder), std::move(encoder));
}

std::unique_ptr<CallAudioCodec> participant_opus_decoder() {
  auto decoder = new_decoder();
  if (!decoder) {
    platform::log::warn("orvalis::voip::audio", "voip: libopus unavailable for a group participant: {}",
                        decoder.error().message());
    return nullptr;
  }
  return std::make_unique<OpusCallCodec>(std::move(*decoder), Encoder());
}

}  // namespace orvalis::voip
