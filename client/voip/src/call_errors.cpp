#include "orvalis/voip/call_errors.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace orvalis::voip {

namespace base = zadazi::base;

std::string VoipError::message() const {
  switch (kind_) {
    case Kind::CallKeyTooShort:
      return "callKey too short for E2E keys (need 32 bytes)";
    case Kind::InvalidRelayEndpoint:
      return "relay endpoint is not a valid IPv4 address";
    case Kind::ZeroAudioFormat:
      return "audio format contains a zero timing or channel value";
    case Kind::UnsupportedPcmFormat:
      return "PCM audio is supported only for mono 16 kHz / 60 ms MLOW or standard Opus";
    case Kind::PcmMlowNeedsBuiltinCodec:
      return "PCM MLOW audio requires the built-in codec";
    case Kind::RelaySetup:
      return "relay setup failed: " + text_;
    case Kind::RelayConnect:
      return "relay transport connect failed: " + text_;
    case Kind::MediaSessionSetup:
      return "media session setup failed: " + text_;
    case Kind::NoMediaBackend:
      return "no VoIP media backend is installed for this client";
  }
  return {};
}

CallError::CallError(client::ClientError e) : kind_(Kind::Send), payload_(std::move(e)) {}
CallError CallError::of(Kind kind) { return CallError(kind, std::monostate{}); }
CallError CallError::audio_format_not_offered(std::uint32_t rate) {
  return CallError(Kind::AudioFormatNotOffered, rate);
}
CallError CallError::encoded_audio_codec_not_negotiated(AudioCodec configured, AudioCodec selected) {
  return CallError(Kind::EncodedAudioCodecNotNegotiated, Codecs{configured, selected});
}
CallError CallError::decrypt(std::string text) { return CallError(Kind::Decrypt, std::move(text)); }
CallError CallError::setup(std::string text) { return CallError(Kind::Setup, std::move(text)); }
CallError CallError::connect(std::string text) { return CallError(Kind::Connect, std::move(text)); }
CallError CallError::media(base::StaticText why) { return CallError(Kind::Media, why); }
CallError CallError::response(std::string text) { return CallError(Kind::Response, std::move(text)); }

namespace {

struct KindText {
  std::string_view name;
  std::string_view message;  // the fixed message, or what precedes the payload
};

constexpr KindText kKinds[] = {
    {"Send", ""},
    {"EmptyCallId", "call_id cannot be empty"},
    {"NotAnOffer", "not an incoming call offer"},
    {"MissingAudio", "accept() requires audio(...) or encoded_audio(...) before start()"},
    {"AudioFormatNotOffered", "incoming offer does not advertise the selected audio rate "},
    {"EncodedAudioCodecNotNegotiated", ""},
    {"VideoNotOffered", "incoming offer did not advertise video; use start_video() after answering"},
    {"CallEndedDuringSetup", "call ended during answer setup"},
    {"Decrypt", "callKey decrypt failed: "},
    {"Setup", "call setup failed: "},
    {"Connect", "relay connect failed: "},
    {"Media", "media offer error: "},
    {"VideoUpgradeExpired", "video upgrade request is no longer current"},
    {"NoDevices", "peer has no resolvable devices"},
    {"MissingDeviceIdentity", "offer pkmsg requires <device-identity> (account is None)"},
    {"Response", "call service response failed: "},
    {"ResponseTimeout", "call service request timed out"},
};

}  // namespace

std::string CallError::message() const {
  const KindText& k = kKinds[static_cast<std::size_t>(kind_)];
  if (const auto* e = std::get_if<client::ClientError>(&payload_)) return e->message();
  if (const auto* rate = std::get_if<std::uint32_t>(&payload_)) return fmt::format("{}{}", k.message, *rate);
  if (const auto* c = std::get_if<Codecs>(&payload_)) {
    return fmt::format("encoded audio is fixed at {} but the peer's capability selects {}", name(c->configured),
                       name(c->selected));
  }
  if (const auto* text = std::get_if<std::string>(&payload_)) return std::string(k.message) + *text;
  if (const auto* why = std::get_if<base::StaticText>(&payload_)) return std::string(k.message).append(why->view());
  return std::string(k.message);
}

std::string CallError::debug_string() const {
  const std::string_view name = kKinds[static_cast<std::size_t>(kind_)].name;
  std::string out;
  if (const auto* e = std::get_if<client::ClientError>(&payload_)) {
    base::append_debug_tuple(out, name, e->debug_string());
  } else if (const auto* rate = std::get_if<std::uint32_t>(&payload_)) {
    base::append_debug_tuple(out, name, std::to_string(*rate));
  } else if (const auto* c = std::get_if<Codecs>(&payload_)) {
    base::DebugStruct(out, name)
        .field("configured", voip::name(c->configured))
        .field("selected", voip::name(c->selected))
        .finish();
  } else if (const auto* text = std::get_if<std::string>(&payload_)) {
    base::append_debug_tuple(out, name, base::quoted(*text));
  } else if (const auto* why = std::get_if<base::StaticText>(&payload_)) {
    base::append_debug_tuple(out, name, base::quoted(why->view()));
  } else {
    out = name;
  }
  return out;
}

base::ErrorRef CallError::source() const noexcept {
  if (const auto* e = std::get_if<client::ClientError>(&payload_)) return base::ErrorRef::of(*e);
  return {};
}

}  // namespace orvalis::voip
