// What the client's call interface reports (CallError), the core's call media set-up failures (VoipError,
// reported by message only). The negotiated audio codec and the relay channel's end are in relay_counters.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "orvalis/core/client_error.h"
#include "orvalis/voip/relay_counters.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/base/error.h"

namespace orvalis::voip {

class VoipError {
 public:
  enum class Kind : std::uint8_t {
    CallKeyTooShort,
    InvalidRelayEndpoint,
    ZeroAudioFormat,
    UnsupportedPcmFormat,
    PcmMlowNeedsBuiltinCodec,
    RelaySetup,
    RelayConnect,
    MediaSessionSetup,
    NoMediaBackend,
  };
  explicit VoipError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string text_;  // RelaySetup, RelayConnect, MediaSessionSetup
};

class CallError {
 public:
  enum class Kind : std::uint8_t {
    Send,
    EmptyCallId,
    NotAnOffer,
    MissingAudio,
    AudioFormatNotOffered,
    EncodedAudioCodecNotNegotiated,
    VideoNotOffered,
    CallEndedDuringSetup,
    Decrypt,
    Setup,
    Connect,
    Media,
    VideoUpgradeExpired,
    NoDevices,
    MissingDeviceIdentity,
    Response,
    ResponseTimeout,
  };

  CallError(client::ClientError e);  // NOLINT: the error model's conversion (Send)
  // The kinds without a payload.
  [[nodiscard]] static CallError of(Kind kind);
  [[nodiscard]] static CallError audio_format_not_offered(std::uint32_t rate);
  [[nodiscard]] static CallError encoded_audio_codec_not_negotiated(AudioCodec configured, AudioCodec selected);
  [[nodiscard]] static CallError decrypt(std::string text);
  [[nodiscard]] static CallError setup(std::string text);
  // Setup with the core's failure: its message.
  [[nodiscard]] static CallError setup(const VoipError& e) { return setup(e.message()); }
  [[nodiscard]] static CallError connect(std::string text);
  [[nodiscard]] static CallError media(zadazi::base::StaticText why);
  [[nodiscard]] static CallError response(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug_string() const;
  // The ClientError of Send; no other kind has a source.
  [[nodiscard]] zadazi::base::ErrorRef source() const noexcept;

 private:
  struct Codecs {
    AudioCodec configured;
    AudioCodec selected;
  };
  template <class P>
  CallError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, client::ClientError, std::uint32_t, Codecs, std::string, zadazi::base::StaticText>
      payload_;
};

}  // namespace orvalis::voip
