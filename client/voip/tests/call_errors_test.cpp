#include "orvalis/voip/call_errors.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"
#include "zadazi/base/dyn_error.h"

namespace orvalis::voip {
namespace {

using K = CallError::Kind;

TEST(CallErrors, EveryKindWithItsTextAndDebugForm) {
  struct Row {
    CallError error;
    std::string message;
    std::string debug;
  };
  const Row rows[] = {
      {client::ClientError::not_connected(), "client is not connected", "Send(NotConnected)"},
      {CallError::of(K::EmptyCallId), "call_id cannot be empty", "EmptyCallId"},
      {CallError::of(K::NotAnOffer), "not an incoming call offer", "NotAnOffer"},
      {CallError::of(K::MissingAudio), "accept() requires audio(...) or encoded_audio(...) before start()",
       "MissingAudio"},
      {CallError::audio_format_not_offered(16000), "incoming offer does not advertise the selected audio rate 16000",
       "AudioFormatNotOffered(16000)"},
      {CallError::encoded_audio_codec_not_negotiated(AudioCodec::Opus, AudioCodec::Mlow),
       "encoded audio is fixed at Opus but the peer's capability selects Mlow",
       "EncodedAudioCodecNotNegotiated { configured: Opus, selected: Mlow }"},
      {CallError::of(K::VideoNotOffered), "incoming offer did not advertise video; use start_video() after answering",
       "VideoNotOffered"},
      {CallError::of(K::CallEndedDuringSetup), "call ended during answer setup", "CallEndedDuringSetup"},
      {CallError::decrypt("bad mac"), "callKey decrypt failed: bad mac", "Decrypt(\"bad mac\")"},
      {CallError::setup("no codec"), "call setup failed: no codec", "Setup(\"no codec\")"},
      {CallError::connect("timed out"), "relay connect failed: timed out", "Connect(\"timed out\")"},
      {CallError::media("no audio section"), "media offer error: no audio section", "Media(\"no audio section\")"},
      {CallError::of(K::VideoUpgradeExpired), "video upgrade request is no longer current", "VideoUpgradeExpired"},
      {CallError::of(K::NoDevices), "peer has no resolvable devices", "NoDevices"},
      {CallError::of(K::MissingDeviceIdentity), "offer pkmsg requires <device-identity> (account is None)",
       "MissingDeviceIdentity"},
      {CallError::response("406"), "call service response failed: 406", "Response(\"406\")"},
      {CallError::of(K::ResponseTimeout), "call service request timed out", "ResponseTimeout"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.debug_string(), row.debug);
    EXPECT_EQ(static_cast<bool>(row.error.source()), row.error.kind() == K::Send) << row.debug;
  }
}

TEST(CallErrors, SendIsTheClientErrorAndItsNextLink) {
  CallError send = client::ClientError::iq(client::IqError::timeout());
  EXPECT_EQ(send.message(), "IQ request failed: IQ request timed out");
  ASSERT_TRUE(send.source().is<client::ClientError>());
  EXPECT_EQ(send.source().message(), send.message());
  zadazi::base::DynError dyn = std::move(send);
  EXPECT_EQ(fmt::format("{:#}", dyn),
            "IQ request failed: IQ request timed out: IQ request failed: IQ request timed out: IQ request timed out");
}

TEST(CallErrors, TheCoreFailuresByMessageAndAsCallSetup) {
  using V = VoipError::Kind;
  struct Row {
    VoipError error;
    std::string message;
  };
  const Row rows[] = {
      {VoipError(V::CallKeyTooShort), "callKey too short for E2E keys (need 32 bytes)"},
      {VoipError(V::InvalidRelayEndpoint), "relay endpoint is not a valid IPv4 address"},
      {VoipError(V::ZeroAudioFormat), "audio format contains a zero timing or channel value"},
      {VoipError(V::UnsupportedPcmFormat), "PCM audio is supported only for mono 16 kHz / 60 ms MLOW or standard Opus"},
      {VoipError(V::PcmMlowNeedsBuiltinCodec), "PCM MLOW audio requires the built-in codec"},
      {VoipError(V::RelaySetup, "no relays"), "relay setup failed: no relays"},
      {VoipError(V::RelayConnect, "refused"), "relay transport connect failed: refused"},
      {VoipError(V::MediaSessionSetup, "no port"), "media session setup failed: no port"},
      {VoipError(V::NoMediaBackend), "no VoIP media backend is installed for this client"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error.message(), row.message);
  EXPECT_EQ(CallError::setup(VoipError(V::RelayConnect, "refused")).message(),
            "call setup failed: relay transport connect failed: refused");
}

TEST(CallErrors, TheRelayChannelEndIsLoggedByItsMessage) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Debug);
  log_relay_channel_end(RelayChannelEnd(RelayChannelEnd::Kind::ClosedByRelay, "idle"));
  log_relay_channel_end(RelayChannelEnd(RelayChannelEnd::Kind::Failed, ""));
  auto records = logger.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, kNativeTransportLogTarget);
  EXPECT_EQ(records[0].message, "voip: relay media channel ended: relay closed the media channel: idle");
  EXPECT_EQ(records[1].message, "voip: relay media channel ended: ");
}

}  // namespace
}  // namespace orvalis::voip
