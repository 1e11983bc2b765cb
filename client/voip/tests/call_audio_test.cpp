#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "orvalis/voip/call_audio_codec.h"
#include "orvalis/voip/relay_counters.h"
#include "orvalis/voip/ssrc_allocation.h"
#include "platform/log/testing.h"

namespace orvalis::voip {
namespace {

std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / 16000.0));
  return s;
}

TEST(CallAudioCodecTest, EncodesAndDecodesOneFrame) {
  auto codec = make_call_opus_codec();
  ASSERT_TRUE(codec.has_value()) << codec.error().message();
  std::vector<std::uint8_t> packet;
  ASSERT_TRUE((*codec)->encode(tone(kCallFrameSamples), packet).has_value());
  ASSERT_FALSE(packet.empty());
  EXPECT_LE(packet.size(), kMaxOpusPacket);

  std::vector<std::int16_t> pcm = {7};  // output is appended to, never replaced
  ASSERT_TRUE((*codec)->decode(packet, pcm).has_value());
  EXPECT_EQ(pcm.size(), 1 + kCallFrameSamples);
  EXPECT_EQ(pcm[0], 7);

  // A lost packet is concealed: one frame of samples, not a failure.
  std::vector<std::int16_t> concealed;
  ASSERT_TRUE((*codec)->decode({}, concealed).has_value());
  EXPECT_GT(concealed.size(), 0u);
  EXPECT_LE(concealed.size(), kCallScratchSamples);
}

TEST(CallAudioCodecTest, RefusedPacketsAndFramesLeaveTheOutputAlone) {
  auto codec = make_call_opus_codec();
  ASSERT_TRUE(codec.has_value());
  std::vector<std::int16_t> pcm = {1, 2};
  const std::uint8_t broken[] = {0x03};  // a code-3 packet without its frame count
  EXPECT_EQ((*codec)->decode(broken, pcm), std::unexpected(CallCodecFailure::Decode));
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{1, 2}));

  std::vector<std::uint8_t> out = {9};
  for (std::size_t n : {std::size_t{0}, kCallFrameSamples - 1, kCallFrameSamples + 1}) {
    EXPECT_EQ((*codec)->encode(tone(n), out), std::unexpected(CallCodecFailure::Encode)) << n;
  }
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9}));

  auto participant = participant_opus_decoder();
  ASSERT_NE(participant, nullptr);
  EXPECT_EQ(participant->encode(tone(kCallFrameSamples), out), std::unexpected(CallCodecFailure::Encode));
  std::vector<std::uint8_t> packet;
  ASSERT_TRUE((*codec)->encode(tone(kCallFrameSamples), packet).has_value());
  std::vector<std::int16_t> decoded;
  EXPECT_TRUE(participant->decode(packet, decoded).has_value());
  EXPECT_EQ(decoded.size(), kCallFrameSamples);
}

TEST(CallAudioCodecTest, Silence) {
  auto codec = participant_opus_decoder();
  std::vector<std::int16_t> pcm = {5};
  codec->push_silence(0, pcm);
  EXPECT_EQ(pcm.size(), 1u);
  codec->push_silence(320, pcm);
  ASSERT_EQ(pcm.size(), 321u);
  EXPECT_EQ(std::count(pcm.begin() + 1, pcm.end(), 0), 320);
}

// A random source that hands out the given 32-bit values in order, then repeats the last one.
RandomFill values(std::deque<std::uint32_t> v) {
  auto q = std::make_shared<std::deque<std::uint32_t>>(std::move(v));
  return [q](std::span<std::uint8_t> out) {
    std::uint32_t x = q->front();
    if (q->size() > 1) q->pop_front();
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
  };
}

TEST(SsrcAllocationTest, LastThreeAreFreshRandomValues) {
  const std::array<std::uint32_t, 9> derived = {11, 12, 13, 14, 15, 16, 17, 18, 19};
  struct Case {
    const char* name;
    std::deque<std::uint32_t> draws;
    std::expected<std::array<std::uint32_t, 9>, int> want;
  } cases[] = {
      {"fresh draws",
       {0x01020304, 0x0A0B0C0D, 77},
       std::array<std::uint32_t, 9>{11, 12, 13, 14, 15, 16, 0x01020304, 0x0A0B0C0D, 77}},
      // 0, a derived value, the reserved value and a repeat of an earlier draw are all drawn again.
      {"retries",
       {0, 12, 99, 500, 500, 16, 600, 700},
       std::array<std::uint32_t, 9>{11, 12, 13, 14, 15, 16, 500, 600, 700}},
      {"no fresh value", {0}, std::unexpected(kSsrcAllocationFailed)},
      {"runs out on the third", {40, 41, 41}, std::unexpected(kSsrcAllocationFailed)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allocate_participant_ssrcs(derived, 99, values(c.draws)), c.want);
  }
  // Exactly 64 draws per value: the 64th may still succeed.
  std::deque<std::uint32_t> late(63, 0);
  late.push_back(1000);
  late.push_back(1001);
  late.push_back(1002);
  EXPECT_TRUE(allocate_participant_ssrcs(derived, 99, values(late)).has_value());
  std::deque<std::uint32_t> too_late(64, 0);
  too_late.push_back(1000);
  EXPECT_EQ(allocate_participant_ssrcs(derived, 99, values(too_late)), std::unexpected(kSsrcAllocationFailed));
}

TEST(RelayCountersTest, ReportedWhenDropped) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Debug);
  { RelayPacketCounters counters; }
  {
    RelayPacketCounters counters(parse_socket_address("192.0.2.7", 3478));
    counters.count_rtp();
    counters.count_rtp();
    counters.count_rtcp();
    counters.count_stun();
    counters.count_other();
  }
  auto records = sink.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "orvalis::voip::transport::native");
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);
  EXPECT_EQ(records[0].message,
            "voip: relay channel received 0 RTP, 0 RTCP, 0 STUN and 0 other packets before decryption");
  EXPECT_EQ(
      records[1].message,
      "voip: relay channel on 192.0.2.7:3478 received 2 RTP, 1 RTCP, 1 STUN and 1 other packets before decryption");

  log_relay_channel_end({RelayChannelEnd::Kind::ClosedByRelay, "bye"});
  log_relay_channel_end({RelayChannelEnd::Kind::Failed, ""});
  records = sink.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "voip: relay media channel ended: relay closed the media channel: bye");
  EXPECT_EQ(records[1].message, "voip: relay media channel ended: ");
  EXPECT_EQ(name(AudioCodec::Opus), "Opus");
  EXPECT_EQ(name(AudioCodec::Mlow), "Mlow");
}

}  // namespace
}  // namespace orvalis::voip

#include "orvalis/voip/call_failures.h"

namespace orvalis::voip {
namespace {

TEST(CallFailuresTest, Texts) {
  using zadazi::base::DynError;
  DynError socket = zadazi::base::add_context(kBindUdp, zadazi::base::IoError::from_os(98));
  const zadazi::base::IoError attr_failure(zadazi::base::IoErrorKind::InvalidData);
  const auto attr = zadazi::base::ErrorRef::of(attr_failure);
  struct Case {
    DynError error;
    std::string text;
  } cases[] = {
      {call_key_unpad_failed(zadazi::base::make_error("bad padding")), "message unpad failed: bad padding"},
      {datagram_dialer_failed(socket), "datagram dialer: bind udp: Address already in use (os error 98)"},
      {relay_connect_failed(zadazi::base::make_error("timed out"), "192.0.2.1:3478, 192.0.2.2:3478"),
       "relay connect: timed out; tried 192.0.2.1:3478, 192.0.2.2:3478"},
      {two_failures(zadazi::base::make_error("a"), zadazi::base::make_error("b")), "a; b"},
      {call_key_decrypt_failed(
           zadazi::base::ErrorRef::of(zadazi::base::IoError(zadazi::base::IoErrorKind::InvalidData))),
       "Signal decrypt failed: invalid data"},
      {dtls_connect_failed("handshake timeout"), "dtls connect: handshake timeout"},
      {call_id_missing("offer", attr), "<offer> missing 'call-id': invalid data"},
      {call_creator_missing("terminate"), "<terminate> missing 'call-creator'"},
      {call_attrs_failed("relaylatency", attr), "<relaylatency> attrs: invalid data"},
      {call_audio_enc_missing(attr), "<audio> missing 'enc': invalid data"},
      {dtls_config_failed("no ciphers"), "dtls config: no ciphers"},
      {dtls_certificate_failed("no key"), "dtls self-signed cert: no key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_FALSE(c.error.view().source());
  }
  EXPECT_EQ(socket.message(), "bind udp");
  EXPECT_EQ(zadazi::base::add_context(kConnectUdpToRelay, zadazi::base::IoError::from_os(111)).alternate(),
            "connect udp to relay: Connection refused (os error 111)");
  EXPECT_EQ(zadazi::base::add_context(kLocalUdpAddr, zadazi::base::IoError::from_os(22)).message(), "local udp addr");
}

}  // namespace
}  // namespace orvalis::voip
